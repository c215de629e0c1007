#pragma once

// The workaround for a driver whose submit thread may still write a
// submission's timeline semaphores after the submission's fence is signalled
// (lavapipe: the fence is signalled by the driver's submit, and the
// semaphores' new points are installed, and the points they waited for
// released, only after it). Every submission that waits for or signals a
// timeline semaphore made through the tracker is followed, in the same call,
// by a batch of the tracker's own that signals the queue's progress semaphore;
// the driver runs a queue's batches in order, one at a time, so once that
// value is reached it is done with all of the call's batches. A destroy waits
// for the last such value of every queue that used the semaphore: nothing
// where the submission is long done, so it costs next to nothing there. Binary
// semaphores and fences are left alone: the driver is done with them by the
// time the fence is signalled.

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lunvaris::platform::vulkan::workarounds {

/// One device's entry points below the tracker.
struct TrackedDeviceFunctions {
  PFN_vkCreateSemaphore vkCreateSemaphore = nullptr;
  PFN_vkDestroySemaphore vkDestroySemaphore = nullptr;
  PFN_vkQueueSubmit vkQueueSubmit = nullptr;
  PFN_vkQueueSubmit2 vkQueueSubmit2 = nullptr;     // null where the device lacks it
  PFN_vkQueueSubmit2 vkQueueSubmit2KHR = nullptr;  // null where the device lacks it
  PFN_vkWaitSemaphores vkWaitSemaphores = nullptr;
  PFN_vkSignalSemaphore vkSignalSemaphore = nullptr;

  /// Looks each up with `getDeviceProcAddr`, the timeline calls under their
  /// core name or else their KHR one.
  static TrackedDeviceFunctions load(PFN_vkGetDeviceProcAddr getDeviceProcAddr, VkDevice device) noexcept;
};

/// Thread-safe. Holds one entry per live timeline semaphore made through it and
/// one per queue it has submitted to; nothing else.
class SubmitThreadTracker {
 public:
  SubmitThreadTracker(VkDevice device, const TrackedDeviceFunctions& vk) noexcept
      : device_(device), vk_(vk) {}
  /// Waits until the driver is done with every call made through it, and
  /// destroys the progress semaphores. Before the device is destroyed.
  ~SubmitThreadTracker();
  SubmitThreadTracker(const SubmitThreadTracker&) = delete;
  SubmitThreadTracker& operator=(const SubmitThreadTracker&) = delete;

  VkResult createSemaphore(const VkSemaphoreCreateInfo* info, const VkAllocationCallbacks* allocator,
                           VkSemaphore* semaphore) noexcept;
  void destroySemaphore(VkSemaphore semaphore, const VkAllocationCallbacks* allocator) noexcept;
  VkResult submit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits, VkFence fence) noexcept;
  /// For vkQueueSubmit2 and vkQueueSubmit2KHR: `next` is the one below.
  VkResult submit2(PFN_vkQueueSubmit2 next, VkQueue queue, std::uint32_t count, const VkSubmitInfo2* submits,
                   VkFence fence) noexcept;

  std::size_t trackedSemaphoreCountForTesting() const;

 private:
  struct Queue {
    VkSemaphore progress = VK_NULL_HANDLE;
    std::uint64_t submitted = 0;  // the last value a submission was given
    // A value the progress semaphore is known to have reached: the destroys
    // of the semaphores of one submission wait once.
    std::atomic<std::uint64_t> reached{0};
  };
  struct Use {
    Queue* queue;
    std::uint64_t value;
  };

  // The queue's record, made on its first submission; null where its
  // progress semaphore cannot be made. Under mutex_.
  Queue* queueLocked(VkQueue queue) noexcept;
  // Gives a call on `queue` of `submits` its progress value, recorded as the
  // last use there of each timeline semaphore of the tracker's that they
  // wait for or signal; 0 where they use none, or the queue has no progress
  // semaphore.
  template <typename Batch>
  std::uint64_t noteUses(VkQueue queue, std::uint32_t count, const Batch* submits,
                         VkSemaphore& progress) noexcept;
  // The call with `progressBatch` (which signals `progress` with `value`)
  // after its own batches; without it where there is no memory for the list.
  template <typename Batch, typename Submit>
  VkResult submitTracked(Submit next, VkQueue queue, std::uint32_t count, const Batch* submits, VkFence fence,
                         const Batch& progressBatch, std::uint64_t value, VkSemaphore progress) noexcept;
  // For a call that failed or went without the progress batch: the queue
  // will never signal its value, so the host does.
  void abandon(VkSemaphore progress, std::uint64_t value) noexcept;

  VkDevice device_;
  TrackedDeviceFunctions vk_;
  mutable std::mutex mutex_;
  std::unordered_map<VkQueue, std::unique_ptr<Queue>> queues_;
  // The timeline semaphores, each with its last use on each queue.
  std::unordered_map<VkSemaphore, std::vector<Use>> timelines_;
};

}  // namespace lunvaris::platform::vulkan::workarounds
