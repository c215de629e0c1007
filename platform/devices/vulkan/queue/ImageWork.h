#pragma once

// What the shared queue may still be doing with one image: what the CPU waits
// for before it touches the image's memory, and what a renderer tells the
// library through the image's timeline semaphore (frames in flight). In copy
// mode also which of the image and the CPU's memory holds the latest pixels.
// Its state changes only through its own methods; the shared queue calls
// them with its lock held.

#include <vulkan/vulkan.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/device/TextureMode.h"
#include "platform/devices/vulkan/queue/PendingImages.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class SharedQueue;

class ImageWork final : public DeviceWork {
 public:
  ImageWork(std::shared_ptr<SharedQueue> queue, TextureMode mode, VkImage image) noexcept
      : queue_(std::move(queue)), mode_(mode), image_(image) {}
  ~ImageWork();
  ImageWork(const ImageWork&) = delete;
  ImageWork& operator=(const ImageWork&) = delete;

  /// The image's timeline semaphore; false if the device cannot make one.
  bool createSemaphore() noexcept;
  VkSemaphore semaphore() const noexcept { return semaphore_; }
  VkImage image() const noexcept { return image_; }
  TextureMode mode() const noexcept { return mode_; }
  /// Copy mode: the image's pixels are copied to and from `buffer`, over the
  /// CPU's memory, as `region` says.
  void copyThrough(VkBuffer buffer, const VkBufferImageCopy& region) noexcept {
    buffer_ = buffer;
    region_ = region;
  }
  VkBuffer buffer() const noexcept { return buffer_; }
  const VkBufferImageCopy& region() const noexcept { return region_; }

  /// The handle's takeWorkValue: the value a renderer signals the semaphore
  /// with once its work on the image is done (see SharedQueue::takeWorkValue).
  static std::uint64_t takeWorkValue(void* work) noexcept;
  /// The handle's beginAccess and endAccess (see SharedQueue).
  static VkResult beginAccess(void* work, LunvarisVulkanAccess* access) noexcept;
  static VkResult endAccess(void* work, VkImageLayout layout, std::uint64_t value) noexcept;
  /// The value the CPU waits for; 0 while no renderer marks work on the image.
  std::uint64_t workValue() const noexcept { return publishedValue_.load(std::memory_order_acquire); }

  bool finish() noexcept override;
  void cpuWrote() noexcept override;

  // With the queue lock held.

  /// A new image: it is moved to the general layout before the queue or the
  /// CPU next uses it; in copy mode it is filled from the CPU's memory too,
  /// which may hold pixels already (a buffer made before the texture).
  void needMove() noexcept {
    moveNeeded_ = true;
    uploadNeeded_ = mode_ == TextureMode::Copy;
  }
  /// Copy mode: the CPU wrote its memory, which is copied into the image
  /// before the next renderer work.
  void needUpload() noexcept { uploadNeeded_ = true; }
  bool moveNeeded() const noexcept { return moveNeeded_; }
  bool uploadNeeded() const noexcept { return uploadNeeded_; }
  /// The library's move and upload are submitted: they have run once the
  /// queue's timeline reaches `value`; `rendererHolds` renderer holds of the
  /// queue came before, and image and CPU memory now agree.
  void libraryWorkSubmitted(std::uint64_t value, std::uint64_t rendererHolds) noexcept {
    moveNeeded_ = false;
    uploadNeeded_ = false;
    cpuCopySubmitted(value, rendererHolds, workValue());
  }
  /// Copy mode: the copy into the CPU's memory of what renderer work up to
  /// `workValue` (or before the `rendererHolds`th hold) drew is submitted, to
  /// run at `value`.
  void cpuCopySubmitted(std::uint64_t value, std::uint64_t rendererHolds, std::uint64_t workValue) noexcept {
    libraryValue_ = value;
    syncedAtHold_ = rendererHolds;
    syncedAtWork_ = workValue;
  }
  /// The timeline value at which the library's last work on the image has run.
  std::uint64_t libraryValue() const noexcept { return libraryValue_; }
  /// Copy mode: whether renderer work may have reached the image since it and
  /// the CPU's memory last held the same pixels: work marked since, for an
  /// image whose renderer marks its work, else a renderer hold of the queue
  /// since (of `rendererHolds` so far).
  bool cpuCopyStale(std::uint64_t rendererHolds) const noexcept {
    const std::uint64_t marked = workValue();
    return marked != 0 ? syncedAtWork_ != marked : syncedAtHold_ != rendererHolds;
  }

  /// Whether the last value taken is the one the CPU waits for.
  bool takenValuePublished() const noexcept { return takenValuePublished_; }
  /// The next value; the CPU waits for it once it is published.
  std::uint64_t takeValue() noexcept {
    takenValuePublished_ = false;
    return ++takenValue_;
  }
  /// The next value, published at once (where it cannot wait to be).
  std::uint64_t takeValuePublishedAtOnce() noexcept {
    publishedValue_.store(++takenValue_, std::memory_order_release);
    return takenValue_;
  }
  /// The last value taken becomes the one the CPU waits for.
  void publishTakenValue() noexcept {
    publishedValue_.store(takenValue_, std::memory_order_release);
    takenValuePublished_ = true;
  }
  /// The last value taken, or signalled by a renderer that ended an access; 0 before any.
  std::uint64_t lastValue() const noexcept { return takenValue_; }
  /// The value the library's submission at the end of an access signals:
  /// past the last taken and `signalled`, the last the renderer signalled itself.
  std::uint64_t valueAfterAccess(std::uint64_t signalled) const noexcept {
    return std::max(takenValue_, signalled) + 1;
  }
  /// That submission is made: its value is the last taken, and the CPU waits for it.
  void accessEnded(std::uint64_t value) noexcept {
    takenValue_ = value;
    publishTakenValue();
  }

  /// Its place in the queue's list of pending images.
  PendingImages::Place& pendingPlace() noexcept { return pendingPlace_; }

 private:
  std::shared_ptr<SharedQueue> queue_;
  TextureMode mode_;
  VkImage image_;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkBufferImageCopy region_{};
  std::atomic<std::uint64_t> publishedValue_{0};
  // Guarded by the queue lock:
  // - which library work is still to submit;
  // - the timeline value at which the library's last work on it (a move or a
  //   copy) has run;
  // - in copy mode, the count of renderer holds of the queue and the work
  //   value at which image and buffer last held the same pixels;
  // - the last work value handed out, and whether the CPU waits for it yet.
  PendingImages::Place pendingPlace_;
  bool moveNeeded_ = false;
  bool uploadNeeded_ = false;
  std::uint64_t libraryValue_ = 0;
  std::uint64_t syncedAtHold_ = 0;
  std::uint64_t syncedAtWork_ = 0;
  std::uint64_t takenValue_ = 0;
  bool takenValuePublished_ = true;
};

}  // namespace lunvaris::platform::vulkan
