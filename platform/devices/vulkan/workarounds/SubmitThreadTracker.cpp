/*
 * Follows timeline semaphores from creation through each submission to destruction, so that a
 * destroy can wait until the driver has let go of them. A submission that uses a tracked semaphore
 * first gets the next number of its queue, which is noted against that semaphore, and then goes
 * down with one more batch that signals the queue's progress semaphore with that number.
 * Destroying a semaphore takes its notes out and waits for the noted numbers before the real
 * destroy. A number that no batch will signal must be signalled from the host, or a later wait for
 * it would not end. The two maps and the counters in them are shared under one mutex, which the
 * destroy's waits do not hold.
 */
#include "platform/devices/vulkan/workarounds/SubmitThreadTracker.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <new>
#include <span>
#include <string>

namespace lunvaris::platform::vulkan::workarounds {
namespace {

// The cast changes nothing about a failed lookup: an absent entry point stays null, which
// lookUpEither and the callers of the vkQueueSubmit2 pair test for.
template <typename Function>
Function lookUp(PFN_vkGetDeviceProcAddr getDeviceProcAddr, VkDevice device, const char* name) noexcept {
  return reinterpret_cast<Function>(getDeviceProcAddr(device, name));
}

// Under the core name, or else the extension's.
template <typename Function>
Function lookUpEither(PFN_vkGetDeviceProcAddr getDeviceProcAddr, VkDevice device, const char* name) noexcept {
  // A device that offers the call under both names gets the core one, and the KHR lookup is then
  // not made.
  if (const auto core = lookUp<Function>(getDeviceProcAddr, device, name)) return core;
  return lookUp<Function>(getDeviceProcAddr, device, (std::string(name) + "KHR").c_str());
}

// The type of a semaphore is given in an optional structure on the pNext chain, so the chain is
// walked by sType until that structure turns up. Without it Vulkan makes a binary semaphore, hence
// the false at the end.
bool isTimeline(const VkSemaphoreCreateInfo& info) noexcept {
  for (auto* next = static_cast<const VkBaseInStructure*>(info.pNext); next != nullptr; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO)
      return reinterpret_cast<const VkSemaphoreTypeCreateInfo*>(next)->semaphoreType ==
             VK_SEMAPHORE_TYPE_TIMELINE;
  }
  return false;
}

// Calls `each` with every semaphore that the batches wait for or signal.
template <typename Each>
void forEachSemaphore(std::uint32_t count, const VkSubmitInfo* submits, Each each) {
  for (const VkSubmitInfo& submit : std::span(submits, count)) {
    // std::for_each_n takes `each` by value, so a caller's lambda has to keep its results through
    // references, as `tracked` in noteUses does; state held in the lambda itself would be lost
    // with the copy.
    std::for_each_n(submit.pWaitSemaphores, submit.waitSemaphoreCount, each);
    std::for_each_n(submit.pSignalSemaphores, submit.signalSemaphoreCount, each);
  }
}

// The same walk for the newer submit structure, whose semaphores sit inside info structures.
// Having both as overloads lets noteUses be written once for either kind of batch.
template <typename Each>
void forEachSemaphore(std::uint32_t count, const VkSubmitInfo2* submits, Each each) {
  const auto ofInfo = [&each](const VkSemaphoreSubmitInfo& info) { each(info.semaphore); };
  for (const VkSubmitInfo2& submit : std::span(submits, count)) {
    std::for_each_n(submit.pWaitSemaphoreInfos, submit.waitSemaphoreInfoCount, ofInfo);
    std::for_each_n(submit.pSignalSemaphoreInfos, submit.signalSemaphoreInfoCount, ofInfo);
  }
}

}  // namespace

TrackedDeviceFunctions TrackedDeviceFunctions::load(PFN_vkGetDeviceProcAddr getDeviceProcAddr,
                                                    VkDevice device) noexcept {
  // Both names of vkQueueSubmit2 are looked up on their own, without falling back on each other,
  // because each has its own wrapper that must pass the call to the entry point of the same name.
  return {
      .vkCreateSemaphore = lookUp<PFN_vkCreateSemaphore>(getDeviceProcAddr, device, "vkCreateSemaphore"),
      .vkDestroySemaphore = lookUp<PFN_vkDestroySemaphore>(getDeviceProcAddr, device, "vkDestroySemaphore"),
      .vkQueueSubmit = lookUp<PFN_vkQueueSubmit>(getDeviceProcAddr, device, "vkQueueSubmit"),
      .vkQueueSubmit2 = lookUp<PFN_vkQueueSubmit2>(getDeviceProcAddr, device, "vkQueueSubmit2"),
      .vkQueueSubmit2KHR = lookUp<PFN_vkQueueSubmit2>(getDeviceProcAddr, device, "vkQueueSubmit2KHR"),
      .vkWaitSemaphores = lookUpEither<PFN_vkWaitSemaphores>(getDeviceProcAddr, device, "vkWaitSemaphores"),
      .vkSignalSemaphore =
          lookUpEither<PFN_vkSignalSemaphore>(getDeviceProcAddr, device, "vkSignalSemaphore"),
  };
}

// Takes no lock, so no other call on the tracker may overlap it. Waiting for the last number of a
// queue covers the earlier ones too, since a timeline only rises: with 9 submitted, reaching 9
// means 1 to 8 are over. The progress semaphore may be destroyed only after that, as the driver
// could still be signalling it.
SubmitThreadTracker::~SubmitThreadTracker() {
  for (const auto& [handle, queue] : queues_) {
    if (queue->submitted != 0) {
      const VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                     .semaphoreCount = 1,
                                     .pSemaphores = &queue->progress,
                                     .pValues = &queue->submitted};
      vk_.vkWaitSemaphores(device_, &wait, UINT64_MAX);
    }
    vk_.vkDestroySemaphore(device_, queue->progress, nullptr);
  }
}

VkResult SubmitThreadTracker::createSemaphore(const VkSemaphoreCreateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkSemaphore* semaphore) noexcept {
  const VkResult result = vk_.vkCreateSemaphore(device_, info, allocator, semaphore);
  // Binary semaphores are handed back without an entry, so later submissions and destroys find
  // nothing for them and do no waiting.
  if (result != VK_SUCCESS || !isTimeline(*info)) return result;
  try {
    std::lock_guard lock(mutex_);
    // Afresh: a handle may come again after a destroy that went past the wrapper.
    timelines_.insert_or_assign(*semaphore, std::vector<Use>{});
  } catch (const std::bad_alloc&) {
    // A timeline semaphore without an entry would be destroyed with no wait, so the creation is
    // undone and reported as out of memory instead.
    vk_.vkDestroySemaphore(device_, *semaphore, allocator);
    *semaphore = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  return result;
}

void SubmitThreadTracker::destroySemaphore(VkSemaphore semaphore,
                                           const VkAllocationCallbacks* allocator) noexcept {
  // The uses are moved out and the entry erased under the lock, while the waits below run without
  // it, so that other threads can go on creating and submitting meanwhile.
  std::vector<Use> uses;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = timelines_.find(semaphore); found != timelines_.end()) {
      uses = std::move(found->second);
      timelines_.erase(found);
    }
  }
  // One use per queue that had it, and a device has a handful of queues. A
  // lost device gives up the wait: its work is over, one way or another.
  for (const Use& use : uses) {
    std::atomic<std::uint64_t>& reached = use.queue->reached;
    // An earlier destroy may already have seen this number or a higher one. If `reached` is 8, a
    // use with value 5 needs no call into the driver.
    if (use.value <= reached.load(std::memory_order_acquire)) continue;
    const VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                   .semaphoreCount = 1,
                                   .pSemaphores = &use.queue->progress,
                                   .pValues = &use.value};
    // The wait has no time limit; a result other than success leaves `reached` as it was, since
    // nothing was learned about the progress.
    if (vk_.vkWaitSemaphores(device_, &wait, UINT64_MAX) != VK_SUCCESS) continue;
    std::uint64_t known = reached.load(std::memory_order_relaxed);
    // Raises `reached` but never lowers it. If one thread waited for 5 and another has stored 8 in
    // the meantime, the failed exchange reloads `known` as 8 and the loop ends with 8 kept.
    while (known < use.value && !reached.compare_exchange_weak(known, use.value, std::memory_order_release)) {
    }
  }
  vk_.vkDestroySemaphore(device_, semaphore, allocator);
}

// The pointer returned stays good for the tracker's whole life: records are held by unique_ptr, so
// a rehash of the map does not move them, and none is erased before the tracker goes. The pointers
// kept in Use rely on that.
SubmitThreadTracker::Queue* SubmitThreadTracker::queueLocked(VkQueue handle) noexcept {
  if (const auto found = queues_.find(handle); found != queues_.end()) return found->second.get();
  const VkSemaphoreTypeCreateInfo type{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                       .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE};
  const VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &type};
  VkSemaphore progress = VK_NULL_HANDLE;
  // Made through the function below the tracker, so the progress semaphore does not itself become
  // a tracked one. Its initial value is left at 0, one below the first number that noteUses gives
  // out.
  if (vk_.vkCreateSemaphore(device_, &info, nullptr, &progress) != VK_SUCCESS) return nullptr;
  try {
    auto queue = std::make_unique<Queue>();
    queue->progress = progress;
    return queues_.emplace(handle, std::move(queue)).first->second.get();
  } catch (const std::bad_alloc&) {
    // No record owns the semaphore yet at this point, so the destructor would not find it.
    vk_.vkDestroySemaphore(device_, progress, nullptr);
    return nullptr;
  }
}

template <typename Batch>
std::uint64_t SubmitThreadTracker::noteUses(VkQueue handle, std::uint32_t count, const Batch* submits,
                                            VkSemaphore& progress) noexcept {
  std::lock_guard lock(mutex_);
  bool tracked = false;
  // A first pass that only asks whether a tracked semaphore is used at all, so that other
  // submissions neither take a number nor carry an extra batch.
  forEachSemaphore(count, submits,
                   [&](VkSemaphore semaphore) { tracked = tracked || timelines_.contains(semaphore); });
  if (!tracked) return 0;
  Queue* queue = queueLocked(handle);
  if (queue == nullptr) return 0;
  // Counting starts at 1, which leaves 0 free to mean that the call is not tracked.
  const std::uint64_t value = ++queue->submitted;
  try {
    forEachSemaphore(count, submits, [&](VkSemaphore semaphore) {
      const auto found = timelines_.find(semaphore);
      if (found == timelines_.end()) return;
      std::vector<Use>& uses = found->second;
      const auto onQueue =
          std::find_if(uses.begin(), uses.end(), [queue](const Use& use) { return use.queue == queue; });
      if (onQueue != uses.end()) {
        // The newer number replaces the older one, as reaching it implies the older. A semaphore
        // used by submissions 5 and 7 of a queue keeps just 7, and one named twice in the same
        // call still has a single use for that queue.
        onQueue->value = value;
      } else {
        uses.push_back({queue, value});
      }
    });
  } catch (const std::bad_alloc&) {
    // Some semaphores may already carry this number when memory runs out. The host signals it so
    // that their destroys do not wait forever, and the 0 returned sends the call down without a
    // progress batch.
    abandon(queue->progress, value);
    return 0;
  }
  progress = queue->progress;
  return value;
}

void SubmitThreadTracker::abandon(VkSemaphore progress, std::uint64_t value) noexcept {
  // A host signal must stay below the queue's pending one, of the value before.
  const std::uint64_t before = value - 1;
  const VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                 .semaphoreCount = 1,
                                 .pSemaphores = &progress,
                                 .pValues = &before};
  // For value 6 this waits until the queue has signalled 5 and then signals 6 from the host;
  // signalling 6 first would make the pending 5 a step backwards, which a timeline does not allow.
  // For value 1 there is nothing before it to wait for.
  if (before != 0 && vk_.vkWaitSemaphores(device_, &wait, UINT64_MAX) != VK_SUCCESS) return;
  const VkSemaphoreSignalInfo signal{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, .semaphore = progress, .value = value};
  vk_.vkSignalSemaphore(device_, &signal);
}

template <typename Batch, typename Submit>
VkResult SubmitThreadTracker::submitTracked(Submit next, VkQueue queue, std::uint32_t count,
                                            const Batch* submits, VkFence fence, const Batch& progressBatch,
                                            std::uint64_t value, VkSemaphore progress) noexcept {
  std::vector<Batch> batches;
  try {
    // Room for all batches is reserved up front, so the assign and push_back further down cannot
    // run out of memory after this point.
    batches.reserve(count + 1);
  } catch (const std::bad_alloc&) {
    // The number must be settled here because the call below goes out with the caller's own
    // batches alone.
    abandon(progress, value);
    return next(queue, count, submits, fence);
  }
  batches.assign(submits, submits + count);
  batches.push_back(progressBatch);
  // One call carries the caller's batches and the progress batch, with the latter at the end, so
  // the fence still covers the whole and a single result tells whether the number will be
  // signalled by the queue.
  const VkResult result = next(queue, count + 1, batches.data(), fence);
  if (result != VK_SUCCESS) abandon(progress, value);
  return result;
}

VkResult SubmitThreadTracker::submit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                     VkFence fence) noexcept {
  VkSemaphore progress = VK_NULL_HANDLE;
  const std::uint64_t value = noteUses(queue, count, submits, progress);
  // Untracked calls pass through with their arguments unchanged.
  if (value == 0) return vk_.vkQueueSubmit(queue, count, submits, fence);
  // The value travels in a structure chained to the batch, by pointer to the local `value`; both
  // live until submitTracked has returned.
  const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                               .signalSemaphoreValueCount = 1,
                                               .pSignalSemaphoreValues = &value};
  const VkSubmitInfo signal{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                            .pNext = &timeline,
                            .signalSemaphoreCount = 1,
                            .pSignalSemaphores = &progress};
  return submitTracked(vk_.vkQueueSubmit, queue, count, submits, fence, signal, value, progress);
}

VkResult SubmitThreadTracker::submit2(PFN_vkQueueSubmit2 next, VkQueue queue, std::uint32_t count,
                                      const VkSubmitInfo2* submits, VkFence fence) noexcept {
  VkSemaphore progress = VK_NULL_HANDLE;
  const std::uint64_t value = noteUses(queue, count, submits, progress);
  if (value == 0) return next(queue, count, submits, fence);
  // Here the value sits in the semaphore's own info, so no chained structure is needed. `next` is
  // used for the tracked and the untracked path alike, so a KHR call stays a KHR call.
  const VkSemaphoreSubmitInfo semaphore{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
                                        .semaphore = progress,
                                        .value = value,
                                        .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT};
  const VkSubmitInfo2 signal{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
                             .signalSemaphoreInfoCount = 1,
                             .pSignalSemaphoreInfos = &semaphore};
  return submitTracked(next, queue, count, submits, fence, signal, value, progress);
}

std::size_t SubmitThreadTracker::trackedSemaphoreCountForTesting() const {
  std::lock_guard lock(mutex_);
  return timelines_.size();
}

}  // namespace lunvaris::platform::vulkan::workarounds
