#include "platform/devices/vulkan/choice/VulkanContext.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/choice/DeviceChoice.h"

namespace lunvaris::platform::vulkan {
namespace {

struct Shared {
  std::shared_ptr<VulkanContext> context;
  bool chosen;
};

std::mutex sharedMutex;
// The process that made the process's context, 0 before; a child of fork()
// sees its parent's.
std::atomic<pid_t> contextMaker{0};

Shared& sharedState() noexcept {
  // Made by the first call, so that it ends at exit before the driver and the
  // layers it loaded (static objects end in reverse order).
  static Shared shared{chooseDevice(), true};
  return shared;
}

}  // namespace

std::shared_ptr<VulkanContext> VulkanContext::shared() noexcept {
  std::lock_guard lock(sharedMutex);
  // A parent's context in a child of fork() is left alone, never ended: the
  // driver's threads stayed with the parent, so waiting for its device would hang.
  if (inheritedThroughFork()) return nullptr;
  // Chosen once per process: where no device can be had, no later creation
  // asks again.
  Shared& state = sharedState();
  if (!state.chosen) state = {chooseDevice(), true};
  contextMaker.store(getpid());
  return state.context;
}

bool VulkanContext::inheritedThroughFork() noexcept {
  const pid_t maker = contextMaker.load();
  return maker != 0 && maker != getpid();
}

bool VulkanContext::endUnheld() noexcept {
  std::lock_guard lock(sharedMutex);
  if (contextMaker.load() != getpid()) return true;
  Shared& state = sharedState();
  if (state.context != nullptr && state.context.use_count() > 1) return false;
  state = {nullptr, false};
  contextMaker.store(0);
  forgetReason(Refusal::Device);
  return true;
}

}  // namespace lunvaris::platform::vulkan
