#include "platform/devices/vulkan/image/ImageMemory.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <new>
#include <utility>

#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/memory/MemoryLimits.h"

namespace lunvaris::platform::vulkan {

std::shared_ptr<ImageMemory> ImageMemory::make(std::shared_ptr<SharedQueue> queue, VkImage image,
                                               VkFormat format, VkExtent3D extent) noexcept {
  const Device& owner = queue->device();
  const VulkanFunctions& vk = owner.vk();
  const VkDevice device = owner.handle();
  VkMemoryDedicatedRequirements dedicated{.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 requirements{.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, .pNext = &dedicated};
  const VkImageMemoryRequirementsInfo2 info{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2,
                                            .image = image};
  vk.vkGetImageMemoryRequirements2(device, &info, &requirements);
  const VkDeviceSize bytes = requirements.memoryRequirements.size;
  std::uint32_t type = 0;
  if (!owner.deviceLocalMemoryType(requirements.memoryRequirements.memoryTypeBits, bytes, type)) {
    noteCause("no memory type of the device's holds the image's %llu bytes",
              static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  // A device whose memory is the CPU's takes it from the process: it counts
  // against the process's limits as pixel memory does, held until its pages
  // are reserved.
  const bool processMemory = owner.memoryIsTheCpus();
  const MemoryGrant grant(processMemory ? bytes : 0);
  if (!grant.granted()) {
    noteCause(
        "the process's limits (memory, address space, cgroups) leave no room for the image's %llu bytes",
        static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  if (processMemory && !holdMappingReserve()) {
    noteCause("no mappings to spare below vm.max_map_count");
    return nullptr;
  }
  // Shared by the images of one pixel buffer, unless the driver requires it
  // dedicated to one (a preference alone is not followed: sharing keeps them equal).
  const bool requiresDedicated = dedicated.requiresDedicatedAllocation == VK_TRUE;
  const VkMemoryDedicatedAllocateInfo dedicatedInfo{
      .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
      .image = image,
  };
  const VkMemoryAllocateInfo allocation{
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
      .pNext = requiresDedicated ? &dedicatedInfo : nullptr,
      .allocationSize = bytes,
      .memoryTypeIndex = type,
  };
  if (!owner.memoryCount().take()) {
    noteCause("the device's maxMemoryAllocationCount is reached");
    return nullptr;
  }
  VkDeviceMemory memory = VK_NULL_HANDLE;
  const VkResult result = vk.vkAllocateMemory(device, &allocation, nullptr, &memory);
  if (result != VK_SUCCESS) {
    noteCause("vkAllocateMemory: %s", resultName(result));
    owner.memoryCount().giveBack();
    // What is left of the process's mappings is for the live targets' work.
    if (processMemory && result == VK_ERROR_OUT_OF_HOST_MEMORY) giveUpMappingReserve();
    return nullptr;
  }
  // Such a driver's memory is the process's heap, which grants pages only as
  // they are written: written now, under the grant, the next creator's check
  // sees them.
  void* mapped = nullptr;
  if (processMemory && owner.hostVisible(type) &&
      vk.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
    std::memset(mapped, 0, bytes);
    vk.vkUnmapMemory(device, memory);
  }
  auto* made = new (std::nothrow) ImageMemory(queue, memory, type, format, extent, !requiresDedicated);
  if (made == nullptr) {
    noteCause("no memory for the image memory's own record");
    vk.vkFreeMemory(device, memory, nullptr);
    owner.memoryCount().giveBack();
    return nullptr;
  }
  try {
    return std::shared_ptr<ImageMemory>(made);
  } catch (const std::bad_alloc&) {
    // shared_ptr has deleted it, which freed the memory.
    noteCause("no memory for the image memory's own record");
    return nullptr;
  }
}

ImageMemory::~ImageMemory() {
  // In a child process the memory is the parent's, and so is the driver;
  // once the process has begun to end the device, the driver is left alone.
  const Device& device = queue_->device();
  const DeviceUse use;
  if (!use || !device.ownedByThisProcess()) return;
  // Every image in it has gone: each holds it while it lives.
  device.vk().vkFreeMemory(device.handle(), memory_, nullptr);
  device.memoryCount().giveBack();
}

bool ImageMemory::fits(const Device& device, VkFormat format, VkExtent3D extent) const noexcept {
  return shareable_ && &device == &queue_->device() && format == format_ && extent.width == extent_.width &&
         extent.height == extent_.height && extent.depth == extent_.depth;
}

}  // namespace lunvaris::platform::vulkan
