#include "platform/devices/vulkan/choice/VulkanContext.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/choice/DeviceChoice.h"
#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform::vulkan {
namespace {

struct Shared {
  std::shared_ptr<VulkanContext> context;
  bool chosen;
};

// Held while the context is chosen (the loader opened, the probes run), which
// a fork waits for: a child then sees whether its parent has a context.
ForkSafeMutex sharedMutex{LockLevel::VulkanContext};
// The process that made the process's context, 0 before; a child of fork()
// sees its parent's.
std::atomic<pid_t> contextMaker{0};

// The context kept at exit where a call did not end in time: reachable for as
// long as the process runs, so never ended, and no leak.
std::shared_ptr<VulkanContext>* keptAtExit = nullptr;

// The process's context at exit, made to end before `shared` does: once no
// call of another thread uses the device any more, the process's hold on the
// context is let go, which ends it where no texture or device object holds it
// too. Where a call does not end in time, the context is kept as it is: no
// Vulkan call of the library's is made again, and the driver is left alone.
class ExitTeardown {
 public:
  explicit ExitTeardown(Shared& shared) noexcept : shared_(shared) {}
  ~ExitTeardown() {
    if (DeviceUse::endAtExit([this] { shared_.context.reset(); })) return;
    keptAtExit = new (std::nothrow) std::shared_ptr<VulkanContext>(std::move(shared_.context));
  }
  ExitTeardown(const ExitTeardown&) = delete;
  ExitTeardown& operator=(const ExitTeardown&) = delete;

 private:
  Shared& shared_;
};

Shared& sharedState() noexcept {
  // Made by the first call, so that it ends at exit before the driver and the
  // layers it loaded (static objects end in reverse order).
  static Shared shared{chooseDevice(), true};
  static const ExitTeardown teardown(shared);
  return shared;
}

}  // namespace

std::shared_ptr<VulkanContext> VulkanContext::shared() noexcept {
  // Choosing makes Vulkan calls; a process that is ending chooses no device.
  const DeviceUse use;
  if (!use) return nullptr;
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
  const DeviceUse use;
  if (!use) return false;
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
