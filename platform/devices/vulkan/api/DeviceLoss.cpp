#include "platform/devices/vulkan/api/DeviceLoss.h"

#include <atomic>
#include <cstdio>

namespace lunvaris::platform::vulkan {
namespace {

std::atomic<bool> lost{false};

}  // namespace

bool noticeDeviceLoss(VkResult result) noexcept {
  if (result != VK_ERROR_DEVICE_LOST) return false;
  if (!lost.exchange(true)) {
    // One line, flushed at once, as the library's other lines are.
    std::puts("Vulkan device lost: new textures use the software device");
    std::fflush(stdout);
  }
  return true;
}

bool deviceLost() noexcept { return lost.load(); }

}  // namespace lunvaris::platform::vulkan
