/*
 * Decides which extensions and features the Vulkan device is created with, from what the physical
 * device reports. The extension list is settled first, because it determines which feature structs
 * may be chained. Two chains of the same shape are then linked, one on the stack for the driver to
 * fill and one in the object's members, and only the features named in the macro lists are copied
 * across. Those same lists later drive the reporting of enabled names, so the choice and the
 * report stay in step.
 */
#include "platform/devices/vulkan/device/DeviceFeatures.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstring>
#include <new>

namespace lunvaris::platform::vulkan {
namespace {

struct OptionalExtension {
  const char* name;
  const char* needs;        // an extension it needs enabled too, or null
  bool onlyBeforeVulkan12;  // part of Vulkan 1.2 itself
};

// In an order where each comes after what it needs. A portability-subset
// device must have its extension enabled.
constexpr OptionalExtension kOptionalExtensions[] = {
    {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, nullptr, false},
    {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, nullptr, false},
    {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, nullptr, false},
    {VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, false},
    {VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME, nullptr, false},
    {VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME, nullptr, true},
    {VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME, VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME, false},
    {VK_EXT_PCI_BUS_INFO_EXTENSION_NAME, nullptr, false},
    {VK_KHR_FORMAT_FEATURE_FLAGS_2_EXTENSION_NAME, nullptr, false},
    // Rendering into linear images, on NVIDIA's driver.
    {VK_NV_LINEAR_COLOR_ATTACHMENT_EXTENSION_NAME, nullptr, false},
    {"VK_KHR_portability_subset", nullptr, false},
};

// What the libraries' shaders and copies use, by the struct that has them;
// each is enabled only where supported.
#define LUNVARIS_CORE_FEATURES(X)         \
  X(shaderImageGatherExtended)            \
  X(shaderStorageImageReadWithoutFormat)  \
  X(shaderStorageImageWriteWithoutFormat) \
  X(fragmentStoresAndAtomics)             \
  X(vertexPipelineStoresAndAtomics)       \
  X(shaderInt64)                          \
  X(shaderInt16)                          \
  X(shaderFloat64)
// Read only for a 1.2 device, since the struct that holds them is not chained for 1.1. Each name
// must be a member of VkPhysicalDeviceVulkan11Features, and adding one here both enables and
// reports it.
#define LUNVARIS_VULKAN11_FEATURES(X)   \
  X(samplerYcbcrConversion)             \
  X(storageBuffer16BitAccess)           \
  X(uniformAndStorageBuffer16BitAccess) \
  X(storagePushConstant16)
#define LUNVARIS_VULKAN12_FEATURES(X)  \
  X(timelineSemaphore)                 \
  X(hostQueryReset)                    \
  X(storageBuffer8BitAccess)           \
  X(uniformAndStorageBuffer8BitAccess) \
  X(storagePushConstant8)              \
  X(shaderFloat16)                     \
  X(shaderInt8)                        \
  X(shaderBufferInt64Atomics)          \
  X(shaderSharedInt64Atomics)          \
  X(scalarBlockLayout)                 \
  X(bufferDeviceAddress)               \
  X(vulkanMemoryModel)                 \
  X(vulkanMemoryModelDeviceScope)

bool listed(const std::vector<const char*>& names, const char* name) noexcept {
  // Compares the text, since equal string literals need not share an address.
  return std::any_of(names.begin(), names.end(), [name](const char* n) { return std::strcmp(n, name) == 0; });
}

}  // namespace

// Builds the chain from its tail to its head, so each struct is assigned once with its pNext
// already known. With both optional structs on 1.2 the order is head, vulkan11, vulkan12,
// synchronization2, linearColorAttachment; on 1.1 it is head, timeline, synchronization2,
// linearColorAttachment. Each assignment also zeroes the struct's features. Structs that are not
// linked are left untouched, and a null pointer leaves its struct out.
void DeviceFeatures::link(VkPhysicalDeviceFeatures2& head, VkPhysicalDeviceVulkan11Features& vulkan11,
                          VkPhysicalDeviceVulkan12Features& vulkan12,
                          VkPhysicalDeviceTimelineSemaphoreFeatures& timeline,
                          VkPhysicalDeviceSynchronization2Features* synchronization2,
                          VkPhysicalDeviceLinearColorAttachmentFeaturesNV* linearColorAttachment,
                          std::uint32_t apiVersion) noexcept {
  void* rest = nullptr;
  if (linearColorAttachment != nullptr) {
    *linearColorAttachment = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINEAR_COLOR_ATTACHMENT_FEATURES_NV};
    rest = linearColorAttachment;
  }
  if (synchronization2 != nullptr) {
    *synchronization2 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
                         .pNext = rest};
    rest = synchronization2;
  }
  if (apiVersion >= VK_API_VERSION_1_2) {
    vulkan12 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, .pNext = rest};
    vulkan11 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, .pNext = &vulkan12};
    head = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, .pNext = &vulkan11};
  } else {
    // Used for 1.1 alone: Vulkan forbids this struct in one chain with
    // VkPhysicalDeviceVulkan12Features, which has the same feature.
    timeline = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES, .pNext = rest};
    head = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, .pNext = &timeline};
  }
}

bool DeviceFeatures::choose(const VulkanFunctions& vk, VkPhysicalDevice physicalDevice,
                            std::uint32_t apiVersion) noexcept {
  // The function is noexcept, so an allocation failure in the vectors would end the process if it
  // were not caught here.
  try {
    std::uint32_t count = 0;
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr) != VK_SUCCESS)
      return false;
    std::vector<VkExtensionProperties> available(count);
    // A list that grew since the count was taken gives VK_INCOMPLETE, which counts as failure too.
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, available.data()) !=
        VK_SUCCESS) {
      return false;
    }
    // The second call may have written fewer entries than the first announced; the empty tail is
    // dropped.
    available.resize(count);
    const auto has = [&available](const char* name) {
      return std::any_of(available.begin(), available.end(), [name](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
      });
    };
    const bool vulkan12 = apiVersion >= VK_API_VERSION_1_2;
    // Added without asking `has`, so the physical device must offer it; Instance::candidates
    // passes over those that do not. The assignment also discards the list of an earlier call.
    extensions_ = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    if (!vulkan12) {
      if (!has(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME)) return false;
      extensions_.push_back(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    }
    for (const OptionalExtension& extension : kOptionalExtensions) {
      // For example, on 1.2 the image format list extension is skipped here, yet the DRM modifier
      // extension that needs it still passes below. On 1.1 the modifier extension passes only if
      // the format list was added before it.
      if ((extension.onlyBeforeVulkan12 && vulkan12) || !has(extension.name)) continue;
      // What Vulkan 1.2 has in its core needs no extension of its own.
      const bool requirementMet =
          extension.needs == nullptr || listed(extensions_, extension.needs) ||
          (vulkan12 && std::strcmp(extension.needs, VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME) == 0);
      // The pointer stored is the table's literal, not the name in `available`, which ends with
      // this function.
      if (requirementMet) extensions_.push_back(extension.name);
    }
    const bool hasSynchronization2 = listed(extensions_, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    const bool hasLinearColorAttachment = listed(extensions_, VK_NV_LINEAR_COLOR_ATTACHMENT_EXTENSION_NAME);

    VkPhysicalDeviceFeatures2 supported;
    VkPhysicalDeviceVulkan11Features supported11;
    VkPhysicalDeviceVulkan12Features supported12;
    VkPhysicalDeviceTimelineSemaphoreFeatures supportedTimeline;
    // Zeroed because it is read below even when it was not linked, and then has to read as
    // unsupported. The structs above are read only where `link` has set them.
    VkPhysicalDeviceSynchronization2Features supportedSynchronization2{};
    VkPhysicalDeviceLinearColorAttachmentFeaturesNV supportedLinearColorAttachment{};
    link(supported, supported11, supported12, supportedTimeline,
         hasSynchronization2 ? &supportedSynchronization2 : nullptr,
         hasLinearColorAttachment ? &supportedLinearColorAttachment : nullptr, apiVersion);
    vk.vkGetPhysicalDeviceFeatures2(physicalDevice, &supported);
    // Starts the members from zero, so a supported feature outside the macro lists stays off. The
    // chain points at the members themselves and remains valid as long as the object does.
    link(features_, vulkan11_, vulkan12_, timeline_, hasSynchronization2 ? &synchronization2_ : nullptr,
         hasLinearColorAttachment ? &linearColorAttachment_ : nullptr, apiVersion);

#define LUNVARIS_TAKE_CORE(name) features_.features.name = supported.features.name;
#define LUNVARIS_TAKE_VULKAN11(name) vulkan11_.name = supported11.name;
#define LUNVARIS_TAKE_VULKAN12(name) vulkan12_.name = supported12.name;
    LUNVARIS_CORE_FEATURES(LUNVARIS_TAKE_CORE)
    if (vulkan12) {
      LUNVARIS_VULKAN11_FEATURES(LUNVARIS_TAKE_VULKAN11)
      LUNVARIS_VULKAN12_FEATURES(LUNVARIS_TAKE_VULKAN12)
      if (vulkan12_.timelineSemaphore != VK_TRUE) return false;
    } else {
      // The one feature taken for 1.1 beyond the core ones and those of extensions.
      timeline_.timelineSemaphore = supportedTimeline.timelineSemaphore;
      if (timeline_.timelineSemaphore != VK_TRUE) return false;
    }
    synchronization2_.synchronization2 = supportedSynchronization2.synchronization2;
    linearColorAttachment_.linearColorAttachment = supportedLinearColorAttachment.linearColorAttachment;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DeviceFeatures::enabled(const char* extension) const noexcept { return listed(extensions_, extension); }

std::vector<const char*> DeviceFeatures::enabledFeatureNames() const {
  std::vector<const char*> names;
#define LUNVARIS_NAME_ENABLED(structure, name) \
  if (structure.name == VK_TRUE) names.push_back(#name);
#define LUNVARIS_NAME_CORE(name) LUNVARIS_NAME_ENABLED(features_.features, name)
#define LUNVARIS_NAME_VULKAN11(name) LUNVARIS_NAME_ENABLED(vulkan11_, name)
#define LUNVARIS_NAME_VULKAN12(name) LUNVARIS_NAME_ENABLED(vulkan12_, name)
  LUNVARIS_CORE_FEATURES(LUNVARIS_NAME_CORE)
  LUNVARIS_VULKAN11_FEATURES(LUNVARIS_NAME_VULKAN11)
  LUNVARIS_VULKAN12_FEATURES(LUNVARIS_NAME_VULKAN12)
  // Of a 1.1 device, and of extensions; each is off where it was not chained.
  LUNVARIS_NAME_ENABLED(timeline_, timelineSemaphore)
  LUNVARIS_NAME_ENABLED(synchronization2_, synchronization2)
  LUNVARIS_NAME_ENABLED(linearColorAttachment_, linearColorAttachment)
  return names;
}

}  // namespace lunvaris::platform::vulkan
