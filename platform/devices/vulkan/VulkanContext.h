#pragma once

// One Vulkan instance and device with its shared queue: what the Vulkan device
// and its textures run on. It lives while the device object or any of its
// textures does.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "LunvarisTexture/platform/Metal.h"
#include "platform/memory/PixelMemory.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/DeviceMemoryCount.h"
#include "platform/devices/vulkan/VulkanFunctions.h"

namespace lunvaris::platform::vulkan {

class VulkanContext;

// The lock of the shared queue, taken by the library and, through the image
// handle, by renderers. A renderer's hold marks the queue as having work the
// CPU must wait for.
class QueueLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // With the lock held: whether a renderer held it since the last call.
  bool takeRendererHeld() noexcept { return std::exchange(rendererHeld_, false); }
  bool rendererHeld() const noexcept { return rendererHeld_; }

  // What the image handle gives renderers. Layout moves still to make run
  // first, so that the renderer's work comes after them in queue order.
  static void lockForRenderer(void* lock) noexcept;
  static void unlockForRenderer(void* lock) noexcept;

 private:
  friend class VulkanContext;
  explicit QueueLock(VulkanContext& context) noexcept : context_(context) {}

  VulkanContext& context_;
  std::mutex mutex_;
  bool rendererHeld_ = false;
};

class VulkanContext final : public DeviceWork {
 public:
  /// The best physical device that can import host memory into a linear BGRA8
  /// colour-attachment image, proved by a real import; null where there is
  /// none. Prints nothing.
  static std::shared_ptr<VulkanContext> make() noexcept;
  ~VulkanContext();
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;

  const VulkanFunctions& vk() const noexcept { return vk_; }
  VkDevice device() const noexcept { return device_; }
  NSUInteger maxImageSide() const noexcept { return maxImageSide_; }
  VkDeviceSize importAlignment() const noexcept { return importAlignment_; }
  /// The library's allocations on the device, against its maxMemoryAllocationCount.
  DeviceMemoryCount& memoryCount() noexcept { return memoryCount_; }

  /// Whether a linear 2D image of this format, usage and size can be made over
  /// imported host memory.
  bool canImport(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                 std::uint32_t height) const noexcept;
  /// A memory type of `typeBits` that the CPU and the device see coherently,
  /// in a heap that can hold `bytes`.
  bool importableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes, std::uint32_t& type) const noexcept;
  /// The device part of an image's handle.
  void describe(LunvarisVulkanImage& handle) noexcept;

  /// Moves a new image from the undefined to the general layout before the
  /// queue or the CPU next uses it (see settle); false without memory for that.
  bool moveToGeneralLayout(VkImage image) noexcept;
  /// Forgets an image that is about to go, and returns once the queue no
  /// longer uses it.
  void release(VkImage image) noexcept;
  /// Runs the layout moves still to make, and waits for the work renderers
  /// submitted and makes its writes visible to the CPU; false if the device
  /// could not run that: lost (see DeviceLoss.h), or not this process's.
  bool settle() noexcept;
  /// False in a child process that inherited the device through fork: the
  /// driver's threads stayed with the parent, so nothing may wait on or
  /// destroy what is the parent's.
  bool ownedByThisProcess() const noexcept { return getpid() == ownerProcess_; }
  /// settle(), for the CPU's accesses to pixel memory.
  void finish() noexcept override { settle(); }

 private:
  friend class QueueLock;
  VulkanContext() noexcept = default;
  bool createInstance() noexcept;
  bool openDevice(VkPhysicalDevice physicalDevice, std::uint32_t queueFamily) noexcept;
  void closeDevice() noexcept;
  bool settleLocked() noexcept;

  pid_t ownerProcess_ = getpid();
  VulkanFunctions vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memoryProperties_{};
  NSUInteger maxImageSide_ = 0;
  VkDeviceSize importAlignment_ = 0;
  DeviceMemoryCount memoryCount_;
  std::uint32_t queueFamily_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  QueueLock queueLock_{*this};
  // Guarded by queueLock_: images still to move to the general layout, and
  // the library's one command buffer with its fence.
  std::vector<VkImage> undefinedImages_;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

}  // namespace lunvaris::platform::vulkan
