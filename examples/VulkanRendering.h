#pragma once

// What a small Vulkan renderer outside the library is made of, shared by the
// examples, the tests and the benchmarks: where it submits (the library's
// shared queue, or a device of its own), its commands on that queue (a clear,
// the barriers around a copy), and an image and a buffer of its own. Every
// Vulkan object has an owner that destroys it. The calls go through volk,
// which the caller loads: from the handle on the shared device
// (loadEntryPoints), and for a device of its own once it is made.

#include <volk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"

namespace rendering {

/// Whether the texture of this image is in copy mode: an optimal image that
/// the library copies to and from the pixel buffer, with no host pointer.
inline bool inCopyMode(const LunvarisVulkanImage& image) { return image.tiling == VK_IMAGE_TILING_OPTIMAL; }

/// volk's table from the handle alone, as a renderer fills it: the loader's
/// entry point, the instance and the device.
void loadEntryPoints(const LunvarisVulkanImage& image);

/// True on VK_SUCCESS; else `error` names the call and its VkResult.
bool succeeded(VkResult result, const char* what, std::string& error);

/// One object of a device, destroyed by `kDestroy` (a vkDestroy... call or
/// vkFreeMemory) when its owner ends.
template <typename Handle, auto& kDestroy>
class DeviceObject {
 public:
  DeviceObject() = default;
  ~DeviceObject() {
    if (handle_ != VK_NULL_HANDLE) kDestroy(device_, handle_, nullptr);
  }
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  /// Makes the object, once, with `create` (a vkCreate... or vkAllocate...
  /// call) on `device` and `arguments`; after a failure there is none.
  template <typename Create, typename... Arguments>
  VkResult make(Create create, VkDevice device, const Arguments&... arguments) {
    device_ = device;
    const VkResult result = create(device, arguments..., nullptr, &handle_);
    if (result != VK_SUCCESS) handle_ = VK_NULL_HANDLE;
    return result;
  }
  Handle get() const { return handle_; }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  Handle handle_ = VK_NULL_HANDLE;
};

/// Where a renderer submits: a device, one of its queues, and the lock that
/// every submission to that queue is made under: the library's on its shared
/// queue, none on a queue of the renderer's own.
struct Queue {
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  void* lock = nullptr;
  void (*lockQueue)(void*) = [](void*) {};
  void (*unlockQueue)(void*) = [](void*) {};

  /// The library's shared device, queue and lock, as the handle names them.
  static Queue ofTheLibrary(const LunvarisVulkanImage& image);

  /// What `body` returns, run with the lock held.
  template <typename Body>
  auto locked(Body&& body) const {
    lockQueue(lock);
    const auto result = body();
    unlockQueue(lock);
    return result;
  }
};

/// A VkDevice of the renderer's own on `physicalDevice`, with one queue of
/// `family` and the device extensions named. It waits for its work before it
/// ends; whatever was made on it must have ended first.
class OwnDevice {
 public:
  OwnDevice(VkPhysicalDevice physicalDevice, std::uint32_t family,
            const std::vector<const char*>& extensions);
  ~OwnDevice();
  OwnDevice(const OwnDevice&) = delete;
  OwnDevice& operator=(const OwnDevice&) = delete;

  /// Empty once the device is made; else why it is not.
  const std::string& error() const { return error_; }
  const Queue& queue() const { return queue_; }

 private:
  Queue queue_;
  std::string error_;
};

/// A renderer's commands on one queue: buffers recorded from a pool of its
/// own, and their submissions. The buffers go with the pool, which waits for
/// the queue (under its lock) before it ends.
class Commands {
 public:
  explicit Commands(const Queue& queue);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  /// Empty while every step has succeeded; else the latest failure.
  const std::string& error() const { return error_; }
  const Queue& queue() const { return queue_; }

  /// A buffer recorded by `body`, begun with the flags `usage`, kept for as
  /// long as the pool lives; null after a failure.
  VkCommandBuffer record(const std::function<void(VkCommandBuffer)>& body,
                         VkCommandBufferUsageFlags usage = 0);
  /// Submits `commands` with the waits and signals of `with` (its pNext
  /// too). The caller holds the queue's lock.
  VkResult submit(VkCommandBuffer commands, VkSubmitInfo with = {}) const;
  /// A clear of the handle's whole image to the bytes B, G, R, A = `bgra`,
  /// then a barrier that makes its writes available to the host, recorded
  /// and submitted as submit() does. The caller holds the queue's lock.
  VkResult submitClear(const LunvarisVulkanImage& image, const std::uint8_t (&bgra)[4],
                       VkSubmitInfo with = {});
  /// Submits `commands` under the lock, marked on the image's semaphore with
  /// a value of its own: that value, or 0 if they were not submitted.
  std::uint64_t submitMarked(const LunvarisVulkanImage& image, VkCommandBuffer commands) const;
  /// Records `body` for one submission, submits it under the lock and waits
  /// for it with a fence, outside the lock; error() names a failed step.
  VkResult run(const std::function<void(VkCommandBuffer)>& body);
  /// Waits, under the lock, for all work on the queue.
  VkResult waitIdle() const;

 private:
  Queue queue_;
  std::string error_;
  DeviceObject<VkCommandPool, vkDestroyCommandPool> pool_;
};

/// An optimally tiled 2D image of `format` and `extent` on the queue's
/// device, in device-local memory of its own, moved to the general layout
/// (where the library keeps its images) on that queue before it is handed
/// out. Work that uses it has finished before it ends.
class ImageOfItsOwn {
 public:
  ImageOfItsOwn(const Queue& queue, VkFormat format, VkExtent3D extent, VkImageUsageFlags usage);

  /// Empty once the image is made; else why it is not.
  const std::string& error() const { return error_; }
  VkImage get() const { return image_.get(); }

 private:
  std::string error_;
  // Before the image, so that it goes after it.
  DeviceObject<VkDeviceMemory, vkFreeMemory> memory_;
  DeviceObject<VkImage, vkDestroyImage> image_;
};

/// A buffer of `size` bytes on the queue's device, in host-visible, coherent
/// memory that stays mapped for its life.
class HostBuffer {
 public:
  HostBuffer(const Queue& queue, VkDeviceSize size, VkBufferUsageFlags usage);

  /// Empty once the buffer is made and mapped; else why it is not.
  const std::string& error() const { return error_; }
  VkBuffer get() const { return buffer_.get(); }
  void* mapping() const { return mapping_; }

 private:
  std::string error_;
  DeviceObject<VkDeviceMemory, vkFreeMemory> memory_;
  DeviceObject<VkBuffer, vkDestroyBuffer> buffer_;
  void* mapping_ = nullptr;
};

/// Level 0 of a colour image, its only one here.
inline constexpr VkImageSubresourceRange kColourLevel0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

/// The clear colour that writes the bytes B, G, R, A = `bgra` into a
/// B8G8R8A8_UNORM image.
VkClearColorValue colourOf(const std::uint8_t (&bgra)[4]);

/// A clear of the whole of `image`, in `layout`, to `colour`.
void recordClear(VkCommandBuffer commands, VkImage image, VkImageLayout layout,
                 const VkClearColorValue& colour);

/// A barrier: what the stages `before` wrote with `written` is available
/// to what the stages `after` do with `next`.
void recordMemoryBarrier(VkCommandBuffer commands, VkPipelineStageFlags before, VkAccessFlags written,
                         VkPipelineStageFlags after, VkAccessFlags next);

/// The same for `image` alone, which also moves from `layout` to the
/// general layout.
void recordToGeneral(VkCommandBuffer commands, VkImage image, VkImageLayout layout,
                     VkPipelineStageFlags before, VkAccessFlags written, VkPipelineStageFlags after,
                     VkAccessFlags next);

}  // namespace rendering
