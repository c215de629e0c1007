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

bool listed(const std::vector<const char*>& names, const char* name) noexcept {
  return std::any_of(names.begin(), names.end(), [name](const char* n) { return std::strcmp(n, name) == 0; });
}

}  // namespace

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
    timeline = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES, .pNext = rest};
    head = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, .pNext = &timeline};
  }
}

bool DeviceFeatures::choose(const VulkanFunctions& vk, VkPhysicalDevice physicalDevice,
                            std::uint32_t apiVersion) noexcept {
  try {
    std::uint32_t count = 0;
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, nullptr) != VK_SUCCESS)
      return false;
    std::vector<VkExtensionProperties> available(count);
    if (vk.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &count, available.data()) !=
        VK_SUCCESS) {
      return false;
    }
    available.resize(count);
    const auto has = [&available](const char* name) {
      return std::any_of(available.begin(), available.end(), [name](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
      });
    };
    const bool vulkan12 = apiVersion >= VK_API_VERSION_1_2;
    extensions_ = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    if (!vulkan12) {
      if (!has(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME)) return false;
      extensions_.push_back(VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME);
    }
    for (const OptionalExtension& extension : kOptionalExtensions) {
      if ((extension.onlyBeforeVulkan12 && vulkan12) || !has(extension.name)) continue;
      // What Vulkan 1.2 has in its core needs no extension of its own.
      const bool requirementMet =
          extension.needs == nullptr || listed(extensions_, extension.needs) ||
          (vulkan12 && std::strcmp(extension.needs, VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME) == 0);
      if (requirementMet) extensions_.push_back(extension.name);
    }
    const bool hasSynchronization2 = listed(extensions_, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    const bool hasLinearColorAttachment = listed(extensions_, VK_NV_LINEAR_COLOR_ATTACHMENT_EXTENSION_NAME);

    VkPhysicalDeviceFeatures2 supported;
    VkPhysicalDeviceVulkan11Features supported11;
    VkPhysicalDeviceVulkan12Features supported12;
    VkPhysicalDeviceTimelineSemaphoreFeatures supportedTimeline;
    VkPhysicalDeviceSynchronization2Features supportedSynchronization2{};
    VkPhysicalDeviceLinearColorAttachmentFeaturesNV supportedLinearColorAttachment{};
    link(supported, supported11, supported12, supportedTimeline,
         hasSynchronization2 ? &supportedSynchronization2 : nullptr,
         hasLinearColorAttachment ? &supportedLinearColorAttachment : nullptr, apiVersion);
    vk.vkGetPhysicalDeviceFeatures2(physicalDevice, &supported);
    link(features_, vulkan11_, vulkan12_, timeline_, hasSynchronization2 ? &synchronization2_ : nullptr,
         hasLinearColorAttachment ? &linearColorAttachment_ : nullptr, apiVersion);

    // What the libraries' shaders and copies use; each only where supported.
    const VkPhysicalDeviceFeatures& core = supported.features;
    VkPhysicalDeviceFeatures& enabled = features_.features;
    enabled.shaderImageGatherExtended = core.shaderImageGatherExtended;
    enabled.shaderStorageImageReadWithoutFormat = core.shaderStorageImageReadWithoutFormat;
    enabled.shaderStorageImageWriteWithoutFormat = core.shaderStorageImageWriteWithoutFormat;
    enabled.fragmentStoresAndAtomics = core.fragmentStoresAndAtomics;
    enabled.vertexPipelineStoresAndAtomics = core.vertexPipelineStoresAndAtomics;
    enabled.shaderInt64 = core.shaderInt64;
    enabled.shaderInt16 = core.shaderInt16;
    enabled.shaderFloat64 = core.shaderFloat64;
    if (vulkan12) {
      vulkan11_.samplerYcbcrConversion = supported11.samplerYcbcrConversion;
      vulkan11_.storageBuffer16BitAccess = supported11.storageBuffer16BitAccess;
      vulkan11_.uniformAndStorageBuffer16BitAccess = supported11.uniformAndStorageBuffer16BitAccess;
      vulkan11_.storagePushConstant16 = supported11.storagePushConstant16;
      vulkan12_.timelineSemaphore = supported12.timelineSemaphore;
      vulkan12_.hostQueryReset = supported12.hostQueryReset;
      vulkan12_.storageBuffer8BitAccess = supported12.storageBuffer8BitAccess;
      vulkan12_.uniformAndStorageBuffer8BitAccess = supported12.uniformAndStorageBuffer8BitAccess;
      vulkan12_.storagePushConstant8 = supported12.storagePushConstant8;
      vulkan12_.shaderFloat16 = supported12.shaderFloat16;
      vulkan12_.shaderInt8 = supported12.shaderInt8;
      vulkan12_.shaderBufferInt64Atomics = supported12.shaderBufferInt64Atomics;
      vulkan12_.shaderSharedInt64Atomics = supported12.shaderSharedInt64Atomics;
      vulkan12_.scalarBlockLayout = supported12.scalarBlockLayout;
      vulkan12_.bufferDeviceAddress = supported12.bufferDeviceAddress;
      vulkan12_.vulkanMemoryModel = supported12.vulkanMemoryModel;
      vulkan12_.vulkanMemoryModelDeviceScope = supported12.vulkanMemoryModelDeviceScope;
      if (vulkan12_.timelineSemaphore != VK_TRUE) return false;
    } else {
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

}  // namespace lunvaris::platform::vulkan
