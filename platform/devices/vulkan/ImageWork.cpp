#include "platform/devices/vulkan/ImageWork.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::platform::vulkan {

ImageWork::~ImageWork() {
  if (semaphore_ != VK_NULL_HANDLE)
    context_->vk().vkDestroySemaphore(context_->device(), semaphore_, nullptr);
}

bool ImageWork::createSemaphore() noexcept {
  const VkSemaphoreTypeCreateInfo type{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
      .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
  };
  const VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &type};
  if (context_->vk().vkCreateSemaphore(context_->device(), &info, nullptr, &semaphore_) != VK_SUCCESS) {
    semaphore_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

std::uint64_t ImageWork::takeWorkValue(void* work) noexcept {
  auto& image = *static_cast<ImageWork*>(work);
  return image.context_->takeWorkValue(image);
}

}  // namespace lunvaris::platform::vulkan
