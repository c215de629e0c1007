/*
 * Opens one logical Vulkan device on a chosen physical device and answers what images and memory
 * it can offer. The open step queries properties and memory tables first, then settles features,
 * creates the device, loads its entry points and last adopts driver workarounds. The tiling, image
 * and memory type queries need those stored tables but not the logical device, as they ask the
 * physical device or read what was kept. Image checks meet in one size check and memory type
 * searches in one scan, so each public variant differs only in what it asks for. Describing the
 * device comes after a successful open.
 */
#include "platform/devices/vulkan/device/Device.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>

#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/workarounds/WrappedProcAddr.h"

namespace lunvaris::platform::vulkan {
namespace {

// Coherent memory needs no explicit flush or invalidate around CPU access, so both bits are
// required together.
constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

}  // namespace

// Also cleans up after an open that failed once the device existed, for instance when an entry
// point was missing.
Device::~Device() {
  // Once the process has begun to end the device, only its teardown ends it.
  const DeviceUse use;
  // The handle is null where open was never called, or failed before or in vkCreateDevice; there
  // is then nothing to destroy.
  if (device_ == VK_NULL_HANDLE || !use || !ownedByThisProcess()) return;
  // Forgotten while the handle still names this device: after vkDestroyDevice the driver may give
  // the same handle value to a new one.
  workarounds::forgetDevice(device_);
  vk_.vkDestroyDevice(device_, nullptr);
}

// Fills the members in dependency order and stops at the first failure. What was stored before a
// failure stays, so a false return leaves the object fit only for destruction.
bool Device::open(const Instance::Candidate& candidate, std::string& why) noexcept {
  physicalDevice_ = candidate.device;
  queueFamily_ = candidate.queueFamily;
  queueFlags_ = candidate.queueFlags;
  apiVersion_ = candidate.apiVersion;
  idProperties_ = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  // The driver's name and version are core from Vulkan 1.2.
  driver_ = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  // The link points at a member of this object, which holds because a Device can be neither copied
  // nor assigned. Below 1.2 the driver structure stays zero apart from its type, so its name reads
  // as empty.
  if (apiVersion_ >= VK_API_VERSION_1_2) idProperties_.pNext = &driver_;
  // One query fills the whole chain: the core properties, then the host import alignment, the
  // device IDs and, where linked, the driver's identity. This structure is local, so its one
  // useful value is copied out below.
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostMemory{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT,
      .pNext = &idProperties_};
  VkPhysicalDeviceProperties2 properties{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                         .pNext = &hostMemory};
  vk_.vkGetPhysicalDeviceProperties2(physicalDevice_, &properties);
  properties_ = properties.properties;
  vk_.vkGetPhysicalDeviceMemoryProperties(physicalDevice_, &memoryProperties_);
  memoryCount_.setLimit(properties_.limits.maxMemoryAllocationCount);
  // A driver that does not know the host memory structure leaves the alignment at 0; raising it to
  // 1 keeps it usable as a divisor or a rounding step. A reported 4096 stays 4096.
  importAlignment_ = std::max<VkDeviceSize>(hostMemory.minImportedHostPointerAlignment, 1);
  // Runs before the create info is built, because that reads the chain and the extension list
  // settled here.
  if (!features_.choose(vk_, physicalDevice_, apiVersion_)) {
    why = "no timeline semaphores";
    return false;
  }

  const float priority = 1.0f;
  const VkDeviceQueueCreateInfo queueInfo{
      .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
      .queueFamilyIndex = queueFamily_,
      .queueCount = 1,
      .pQueuePriorities = &priority,
  };
  // pEnabledFeatures stays null: features are passed through the pNext chain alone.
  const VkDeviceCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
      .pNext = features_.chain(),
      .queueCreateInfoCount = 1,
      .pQueueCreateInfos = &queueInfo,
      .enabledExtensionCount = static_cast<std::uint32_t>(features_.extensions().size()),
      .ppEnabledExtensionNames = features_.extensions().data(),
  };
  if (const VkResult result = vk_.vkCreateDevice(physicalDevice_, &info, nullptr, &device_);
      result != VK_SUCCESS) {
    // The output handle is not to be relied on after a failure, and the destructor decides by null
    // whether there is a device to destroy.
    device_ = VK_NULL_HANDLE;
    why = std::string("vkCreateDevice: ") + resultName(result);
    return false;
  }
  // Possible only now, since device entry points are looked up with the device's handle. They go
  // into this object's own function table, not the instance's.
  if (!vk_.loadDevice(device_)) {
    why = std::string("the device has no ") + vk_.missing;
    return false;
  }
  workarounds_ = workarounds::adoptDevice(instance_.handle(), physicalDevice_, device_);
  rendererGetInstanceProcAddr_ = workarounds_.any()
                                     ? workarounds::wrapInstanceProcAddr(vk_.vkGetInstanceProcAddr)
                                     : vk_.vkGetInstanceProcAddr;
  return true;
}

// Decided by the reported device type alone, without looking at heaps. Virtual GPUs and devices of
// type "other" give false and are told apart by their heaps in hasSeparateMemory.
bool Device::memoryIsTheCpus() const noexcept {
  return properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ||
         properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

bool Device::hasSeparateMemory() const noexcept {
  if (properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return true;
  if (memoryIsTheCpus()) return false;
  // Reached only by virtual GPUs and devices of type "other". With a device-local heap holding
  // type 0, which is not host-visible, and type 1, which is, type 0 settles it as separate; if
  // both were host-visible, the answer would be false.
  for (std::uint32_t heap = 0; heap < memoryProperties_.memoryHeapCount; ++heap) {
    if ((memoryProperties_.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i) {
      if (memoryProperties_.memoryTypes[i].heapIndex == heap && !hostVisible(i)) return true;
    }
  }
  return false;
}

RenderTilings Device::renderTilings(VkFormat format) const noexcept {
  const bool hasFlags2 = features_.enabled(VK_KHR_FORMAT_FEATURE_FLAGS_2_EXTENSION_NAME);
  // Chained only where the extension is enabled. Otherwise it stays zero and must not be read, or
  // every format would look unsupported.
  VkFormatProperties3 features2{.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  VkFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2,
                                 .pNext = hasFlags2 ? &features2 : nullptr};
  vk_.vkGetPhysicalDeviceFormatProperties2(physicalDevice_, format, &properties);
  // The older 32-bit flags widen without translation, as their bits have the same values in the
  // 64-bit set. The linear colour attachment bit lies above bit 31, so only the newer structure
  // can report it.
  VkFormatFeatureFlags2 linear = properties.formatProperties.linearTilingFeatures;
  VkFormatFeatureFlags2 optimal = properties.formatProperties.optimalTilingFeatures;
  if (hasFlags2) {
    linear = features2.linearTilingFeatures;
    optimal = features2.optimalTilingFeatures;
  }
  // Drawn into, sampled, and copied both ways, as every texture's image is.
  constexpr VkFormatFeatureFlags2 kUses = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT |
                                          VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT |
                                          VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;
  const bool linearDrawn = (linear & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) != 0 ||
                           (features_.linearColorAttachment() &&
                            (linear & VK_FORMAT_FEATURE_2_LINEAR_COLOR_ATTACHMENT_BIT_NV) != 0);
  return {
      .linear = linearDrawn && (linear & kUses) == kUses,
      .optimal = (optimal & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) != 0 && (optimal & kUses) == kUses,
  };
}

// The handle type is part of the question, so a format that works as a plain linear image can
// still be refused here.
bool Device::canBind(VkFormat format, VkImageUsageFlags usage, std::uint32_t width, std::uint32_t height,
                     VkExternalMemoryHandleTypeFlagBits handleType) const noexcept {
  const VkPhysicalDeviceExternalImageFormatInfo external{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
      .handleType = handleType,
  };
  const VkPhysicalDeviceImageFormatInfo2 info{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
      .pNext = &external,
      .format = format,
      .type = VK_IMAGE_TYPE_2D,
      .tiling = VK_IMAGE_TILING_LINEAR,
      .usage = usage,
  };
  VkExternalImageFormatProperties externalProperties{.sType =
                                                         VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
                                      .pNext = &externalProperties};
  // This call also fills externalProperties through the chain, so the feature flags below mean
  // something only once it has returned true.
  if (!imageFits(info, width, height, properties)) return false;
  const VkExternalMemoryFeatureFlags features =
      externalProperties.externalMemoryProperties.externalMemoryFeatures;
  // Images of one pixel buffer share its memory: none may need it to itself.
  return handleType == VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT
             ? (features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) != 0 &&
                   (features & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT) == 0
             : (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

bool Device::canMakeOptimal(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                            std::uint32_t height) const noexcept {
  const VkPhysicalDeviceImageFormatInfo2 info{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
      .format = format,
      .type = VK_IMAGE_TYPE_2D,
      .tiling = VK_IMAGE_TILING_OPTIMAL,
      .usage = usage,
  };
  VkImageFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  return imageFits(info, width, height, properties);
}

// Any error counts as "cannot", including the ordinary answer that the format is not supported.
// The limits are inclusive: with a largest extent of 16384 by 16384, a width of 16384 passes and
// 16385 does not.
bool Device::imageFits(const VkPhysicalDeviceImageFormatInfo2& info, std::uint32_t width,
                       std::uint32_t height, VkImageFormatProperties2& properties) const noexcept {
  if (vk_.vkGetPhysicalDeviceImageFormatProperties2(physicalDevice_, &info, &properties) != VK_SUCCESS) {
    return false;
  }
  const VkExtent3D& largest = properties.imageFormatProperties.maxExtent;
  return width <= largest.width && height <= largest.height;
}

bool Device::importableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                  std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, kHostCoherent, type);
}

// Cached memory is tried first because uncached CPU reads are slow; the second search accepts
// plain coherent memory. A failed first search leaves `type` untouched.
bool Device::exportableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                  std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, kHostCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, type) ||
         memoryType(typeBits, bytes, kHostCoherent, type);
}

// The fallback wants no flags, so it takes the first allowed type whose heap is large enough,
// device-local or not.
bool Device::deviceLocalMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                   std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, type) ||
         memoryType(typeBits, bytes, 0, type);
}

bool Device::hostVisible(std::uint32_t type) const noexcept {
  return (memoryFlags(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
}

// The index is not checked: it must be below memoryTypeCount, as the indexes memoryType gives out
// are.
VkMemoryPropertyFlags Device::memoryFlags(std::uint32_t type) const noexcept {
  return memoryProperties_.memoryTypes[type].propertyFlags;
}

// Takes the lowest index that meets all three conditions, and writes `type` only on success. With
// typeBits 0b0110, type 0 is passed over and type 1 is the first considered. The size test is
// against the heap's total, not what is free, so an allocation can still fail afterwards.
bool Device::memoryType(std::uint32_t typeBits, VkDeviceSize bytes, VkMemoryPropertyFlags wanted,
                        std::uint32_t& type) const noexcept {
  for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i) {
    const VkMemoryType& memoryType = memoryProperties_.memoryTypes[i];
    if ((typeBits & (1u << i)) != 0 && (memoryType.propertyFlags & wanted) == wanted &&
        bytes <= memoryProperties_.memoryHeaps[memoryType.heapIndex].size) {
      type = i;
      return true;
    }
  }
  return false;
}

// The extension names and the feature chain are handed over as pointers, not copies, so the
// description must not outlive what they point to. The memory type fields are not touched:
// VulkanContext::takeMode sets them later.
void Device::describe(LunvarisVulkanDevice& description) const noexcept {
  description.apiVersion = apiVersion_;
  description.getInstanceProcAddr = rendererGetInstanceProcAddr_;
  description.instance = instance_.handle();
  description.physicalDevice = physicalDevice_;
  description.device = device_;
  description.queueFamilyIndex = queueFamily_;
  description.queueFlags = queueFlags_;
  description.enabledInstanceExtensionCount = static_cast<std::uint32_t>(instance_.extensions().size());
  description.enabledInstanceExtensions = instance_.extensions().data();
  description.enabledDeviceExtensionCount = static_cast<std::uint32_t>(features_.extensions().size());
  description.enabledDeviceExtensions = features_.extensions().data();
  description.enabledFeatures = features_.chain();
}

}  // namespace lunvaris::platform::vulkan
