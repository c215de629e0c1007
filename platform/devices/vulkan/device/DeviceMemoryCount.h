#pragma once

// The library's live VkDeviceMemory allocations on its device, against the
// device's maxMemoryAllocationCount: an allocation past it is refused here
// rather than asked of the driver, which may fail it or worse.

#include <atomic>
#include <cstdint>

namespace lunvaris::platform::vulkan {

class DeviceMemoryCount {
 public:
  void setLimit(std::uint32_t limit) noexcept { limit_ = limit; }
  /// Counts one allocation about to be made; false, counting nothing, at the limit.
  bool take() noexcept {
    std::uint32_t live = live_.load();
    while (live < limit_) {
      if (live_.compare_exchange_weak(live, live + 1)) return true;
    }
    return false;
  }
  /// An allocation taken has gone, or was not made after all.
  void giveBack() noexcept { live_.fetch_sub(1); }
  std::uint32_t live() const noexcept { return live_.load(); }
  std::uint32_t limit() const noexcept { return limit_; }

 private:
  std::uint32_t limit_ = 0;
  std::atomic<std::uint32_t> live_{0};
};

}  // namespace lunvaris::platform::vulkan
