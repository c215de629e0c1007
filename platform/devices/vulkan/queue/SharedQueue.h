#pragma once

// The device's one queue, shared by the library and the renderers that take
// the device over: its lock, the library's own submissions (layout moves of
// new images, the copy mode's copies, the barrier that makes renderers' work
// visible to the CPU) in bounded batches, and the waits a CPU access makes
// for the work on an image.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/device/Device.h"
#include "platform/devices/vulkan/queue/ImageWork.h"
#include "platform/devices/vulkan/queue/PendingImages.h"

namespace lunvaris::platform::vulkan {

class SharedQueue;

// A timeline semaphore at a value; none where `semaphore` is null.
struct SemaphoreValue {
  VkSemaphore semaphore = VK_NULL_HANDLE;
  std::uint64_t value = 0;
};

// The lock of the shared queue, taken by the library and, through the image
// handle, by renderers. It is recursive, so that a library call made by the
// thread that holds it works; and taking it never waits for earlier work.
class QueueLock {
 public:
  explicit QueueLock(SharedQueue& queue) noexcept : queue_(queue) {}
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // What the image handle gives renderers. Layout moves still to make are
  // submitted first, so that the renderer's work comes after them in queue order.
  static void lockForRenderer(void* lock) noexcept;
  static void unlockForRenderer(void* lock) noexcept;

 private:
  SharedQueue& queue_;
  std::recursive_mutex mutex_;
};

class SharedQueue {
 public:
  explicit SharedQueue(const Device& device) noexcept : device_(device) {}
  /// Waits until the device is idle, then frees what the queue made.
  ~SharedQueue();
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  /// The queue and what the library submits to it; false, with the reason in
  /// `why`, where the device cannot make them.
  bool open(std::string& why) noexcept;
  const Device& device() const noexcept { return device_; }
  /// The queue part of the process's device description.
  void describe(LunvarisVulkanDevice& description) noexcept;

  /// Moves a new image from the undefined to the general layout before the
  /// queue or the CPU next uses it (in copy mode, and fills it from the CPU's
  /// memory).
  void moveToGeneralLayout(ImageWork& image) noexcept;
  /// Copy mode: the CPU wrote the image's memory, so the image is filled from
  /// it before the next renderer work.
  void noteCpuWrite(ImageWork& image) noexcept;
  /// Forgets an image that is about to go, and returns once the queue no
  /// longer uses it.
  void release(ImageWork& image) noexcept;
  /// Returns once the work that touches the image is done and its writes are
  /// visible to the CPU: the renderer work the image's semaphore marks, or,
  /// for an image whose renderer marks none, all renderer work on the queue;
  /// in copy mode, the copy of the image into the CPU's memory that comes
  /// after that work, where a renderer may have drawn since the last, which
  /// sets `copiedIn`. False if the device could not run that: lost (see
  /// DeviceLoss.h), or not this process's.
  bool finish(ImageWork& image, bool* copiedIn = nullptr) noexcept;
  /// The next value for a renderer to signal the image's semaphore with. The
  /// CPU waits for it from the next time a renderer lets go of the lock.
  std::uint64_t takeWorkValue(ImageWork& image) noexcept;
  /// A renderer's access of the image (the handle's beginAccess and endAccess):
  /// the library's own work on the image reaches it through the image's
  /// semaphore, and at the end one submission of the library's moves the
  /// image back to the general layout, makes the writes visible to the CPU
  /// (in copy mode, copies them into the CPU's memory) and signals the value
  /// the CPU then waits for.
  VkResult beginAccess(ImageWork& image, LunvarisVulkanAccess& access) noexcept;
  VkResult endAccess(ImageWork& image, VkImageLayout layout, std::uint64_t signalled) noexcept;

 private:
  friend class QueueLock;
  // Command buffers of the library's own work: layout moves and copies.
  struct Batch {
    VkCommandBuffer commands;
    std::uint64_t value;  // of the timeline once the batch has run
  };

  bool recordHostBarrier() noexcept;
  // A renderer takes the lock, or lets go of it.
  void rendererTookLock() noexcept;
  void rendererLetGo() noexcept;

  // With the lock held. Submits the layout moves and uploads still to make,
  // in batches of a bounded size; false if the device could not take them.
  bool submitPendingLocked() noexcept;
  // Copy mode: submits the copy of the image into the CPU's memory after the
  // renderer work on it; false if the device could not take it.
  bool submitDownloadLocked(ImageWork& image) noexcept;
  // Copy mode: the copy of the image into the CPU's memory, and the barrier
  // that makes it visible there.
  void recordDownload(VkCommandBuffer commands, ImageWork& image) noexcept;
  // Records one batch with `record` and submits it, waiting on the GPU for
  // `wait` and signalling `signal` too where they are given; the timeline
  // value once run.
  template <typename Record>
  bool submitBatchLocked(Record record, std::uint64_t& value, SemaphoreValue wait = {},
                         SemaphoreValue signal = {}) noexcept;
  // Submits the barrier that makes renderers' work so far visible to the CPU,
  // if they did any since the last; the timeline value to wait for.
  std::uint64_t submitHostBarrierLocked() noexcept;
  VkCommandBuffer freeBatchLocked() noexcept;
  // Makes the values taken since the last call the ones the CPU waits for
  // (in copy mode, queues the copies that follow them).
  void publishWorkValuesLocked() noexcept;

  // Every submit and wait of the library goes through these two. A submit
  // signals the library's timeline, and `signal` where given, and waits for
  // `wait` where given; `commands` may be null.
  VkResult submitLocked(VkCommandBuffer commands, std::uint64_t& value, SemaphoreValue wait = {},
                        SemaphoreValue signal = {}) noexcept;
  VkResult waitFor(VkSemaphore semaphore, std::uint64_t value) noexcept;

  const Device& device_;
  VkQueue queue_ = VK_NULL_HANDLE;
  QueueLock lock_{*this};
  // The library's own timeline, signalled by each of its submits.
  VkSemaphore timeline_ = VK_NULL_HANDLE;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  // Guarded by lock_: the images with a layout move or an upload still to
  // submit, the images with work values taken since a renderer last let go of
  // the lock, the command buffers, the last timeline value submitted and the
  // one of the last host barrier, whether renderers held the lock since that
  // barrier, and how often they took it.
  PendingImages pending_;
  std::vector<ImageWork*> takenWorkValues_;
  VkCommandBuffer hostBarrier_ = VK_NULL_HANDLE;
  std::vector<Batch> batches_;
  std::uint64_t submittedValue_ = 0;
  std::uint64_t hostBarrierValue_ = 0;
  bool rendererHeld_ = false;
  std::uint64_t rendererHolds_ = 0;
};

}  // namespace lunvaris::platform::vulkan
