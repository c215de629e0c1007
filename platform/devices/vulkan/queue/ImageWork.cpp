#include "platform/devices/vulkan/queue/ImageWork.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/queue/SharedQueue.h"

namespace lunvaris::platform::vulkan {

ImageWork::~ImageWork() {
  // In a child process the semaphore is the parent's, and so is the driver;
  // once the process has begun to end the device, the driver is left alone.
  const Device& device = queue_->device();
  const DeviceUse use;
  if (semaphore_ != VK_NULL_HANDLE && use && device.ownedByThisProcess())
    device.vk().vkDestroySemaphore(device.handle(), semaphore_, nullptr);
}

bool ImageWork::createSemaphore() noexcept {
  const Device& device = queue_->device();
  const VkSemaphoreTypeCreateInfo type{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
      .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
  };
  const VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &type};
  if (device.vk().vkCreateSemaphore(device.handle(), &info, nullptr, &semaphore_) != VK_SUCCESS) {
    semaphore_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

std::uint64_t ImageWork::takeWorkValue(void* work) noexcept {
  auto& image = *static_cast<ImageWork*>(work);
  return image.queue_->takeWorkValue(image);
}

VkResult ImageWork::beginAccess(void* work, LunvarisVulkanAccess* access) noexcept {
  auto& image = *static_cast<ImageWork*>(work);
  return image.queue_->beginAccess(image, *access);
}

VkResult ImageWork::endAccess(void* work, VkImageLayout layout, std::uint64_t value) noexcept {
  auto& image = *static_cast<ImageWork*>(work);
  return image.queue_->endAccess(image, layout, value);
}

bool ImageWork::finish() noexcept {
  bool copiedIn = false;
  queue_->finish(*this, &copiedIn);
  return copiedIn;
}

void ImageWork::cpuWrote() noexcept { queue_->noteCpuWrite(*this); }

}  // namespace lunvaris::platform::vulkan
