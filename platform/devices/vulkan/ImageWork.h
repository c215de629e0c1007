#pragma once

// What the shared queue may still be doing with one image: what the CPU waits
// for before it touches the image's memory, and what a renderer tells the
// library through the image's timeline semaphore (frames in flight). In copy
// mode also which of the image and the CPU's memory holds the latest pixels.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/devices/vulkan/VulkanContext.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class ImageWork final : public DeviceWork {
 public:
  ImageWork(std::shared_ptr<VulkanContext> context, VkImage image) noexcept
      : context_(std::move(context)), image_(image) {}
  ~ImageWork();
  ImageWork(const ImageWork&) = delete;
  ImageWork& operator=(const ImageWork&) = delete;

  /// The image's timeline semaphore; false if the device cannot make one.
  bool createSemaphore() noexcept;
  VkSemaphore semaphore() const noexcept { return semaphore_; }
  VkImage image() const noexcept { return image_; }
  /// Copy mode: the image's pixels are copied to and from `buffer`, over the
  /// CPU's memory, as `region` says.
  void copyThrough(VkBuffer buffer, const VkBufferImageCopy& region) noexcept {
    buffer_ = buffer;
    region_ = region;
  }

  /// The value a renderer signals the semaphore with once its work on the
  /// image is done; each call hands out the next one (see VulkanContext).
  static std::uint64_t takeWorkValue(void* work) noexcept;
  /// The value the CPU waits for; 0 while no renderer marks work on the image.
  std::uint64_t workValue() const noexcept { return publishedValue_.load(std::memory_order_acquire); }

  bool finish() noexcept override {
    bool copiedIn = false;
    context_->finish(*this, &copiedIn);
    return copiedIn;
  }
  void cpuWrote() noexcept override { context_->noteCpuWrite(*this); }

 private:
  friend class VulkanContext;

  std::shared_ptr<VulkanContext> context_;
  VkImage image_;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkBufferImageCopy region_{};
  std::atomic<std::uint64_t> publishedValue_{0};
  // Guarded by the context's queue lock:
  // - its place in the context's list of images with a layout move or an
  //   upload still to submit, and which of the two;
  // - the timeline value at which the library's last work on it (a move or a
  //   copy) has run;
  // - in copy mode, the count of renderer holds of the queue and the work
  //   value at which image and buffer last held the same pixels;
  // - the last work value handed out, and whether the CPU waits for it yet.
  bool pending_ = false;
  ImageWork* pendingPrevious_ = nullptr;
  ImageWork* pendingNext_ = nullptr;
  bool moveNeeded_ = false;
  bool uploadNeeded_ = false;
  std::uint64_t libraryValue_ = 0;
  std::uint64_t syncedAtHold_ = 0;
  std::uint64_t syncedAtWork_ = 0;
  std::uint64_t takenValue_ = 0;
  bool takenValuePublished_ = true;
};

}  // namespace lunvaris::platform::vulkan
