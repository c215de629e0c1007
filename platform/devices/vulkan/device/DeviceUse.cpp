#include "platform/devices/vulkan/device/DeviceUse.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace lunvaris::platform::vulkan {
namespace {

// A use counts itself in before it looks at `closing`, and the teardown sets
// `closing` before it counts the uses: one of the two always sees the other.
std::atomic<int> uses{0};
std::atomic<bool> closing{false};
thread_local bool tearingDown = false;

constexpr auto kPatience = std::chrono::seconds(1);

}  // namespace

DeviceUse::DeviceUse() noexcept {
  if (tearingDown) {
    entered_ = true;
    return;
  }
  uses.fetch_add(1);
  if (closing.load()) {
    uses.fetch_sub(1);
    return;
  }
  entered_ = counted_ = true;
}

DeviceUse::~DeviceUse() {
  if (counted_) uses.fetch_sub(1);
}

bool DeviceUse::closed() noexcept { return closing.load(); }

bool DeviceUse::close() noexcept {
  closing.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (uses.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

DeviceUse::Teardown::Teardown() noexcept { tearingDown = true; }
DeviceUse::Teardown::~Teardown() { tearingDown = false; }

}  // namespace lunvaris::platform::vulkan
