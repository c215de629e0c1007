#pragma once

// The process's one Vulkan instance and device with its shared queue: what the
// Vulkan device and its textures run on. Made once, at the first Vulkan device
// object; it lives until the process ends, so that what renderers make on it
// stays valid across targets.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "LunvarisTexture/platform/Metal.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/DeviceFeatures.h"
#include "platform/devices/vulkan/DeviceMemoryCount.h"
#include "platform/devices/vulkan/TextureMode.h"
#include "platform/devices/vulkan/VulkanFunctions.h"

namespace lunvaris::platform::vulkan {

class ImageWork;
class VulkanContext;

// The lock of the shared queue, taken by the library and, through the image
// handle, by renderers. It is recursive, so that a library call made by the
// thread that holds it works; and taking it never waits for earlier work.
class QueueLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // What the image handle gives renderers. Layout moves still to make are
  // submitted first, so that the renderer's work comes after them in queue order.
  static void lockForRenderer(void* lock) noexcept;
  static void unlockForRenderer(void* lock) noexcept;

 private:
  friend class VulkanContext;
  explicit QueueLock(VulkanContext& context) noexcept : context_(context) {}

  VulkanContext& context_;
  std::recursive_mutex mutex_;
};

class VulkanContext {
 public:
  /// The process's context, made at the first call: the best physical device
  /// that renders into BGRA8 images over host memory, in one of the two modes
  /// (TextureMode.h): chosen from its format features and memory, proved by a
  /// real import. Null where there is none, from then on, and in a child of
  /// fork() whose parent had made one. Prints nothing.
  static std::shared_ptr<VulkanContext> shared() noexcept;
  /// Whether this process is a child of fork() whose parent had made the
  /// context: the driver's threads stayed with the parent, so nothing may wait
  /// on or destroy what is the parent's, and the child has no Vulkan device.
  static bool inheritedThroughFork() noexcept;
  /// Ends the process's context if nothing holds it but the process, so that
  /// the next device is chosen afresh; false if something still holds it. For
  /// tests, between tests.
  static bool endUnheld() noexcept;
  ~VulkanContext();
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;

  const VulkanFunctions& vk() const noexcept { return vk_; }
  VkDevice device() const noexcept { return device_; }
  NSUInteger maxImageSide() const noexcept { return maxImageSide_; }
  VkDeviceSize importAlignment() const noexcept { return importAlignment_; }
  /// The library's allocations on the device, against its maxMemoryAllocationCount.
  DeviceMemoryCount& memoryCount() noexcept { return memoryCount_; }
  /// False in a child process that inherited the context through fork.
  bool ownedByThisProcess() const noexcept { return getpid() == ownerProcess_; }

  /// The mode every texture on the device takes.
  TextureMode mode() const noexcept { return mode_; }
  /// Whether a linear 2D image of this format, usage and size can be made over
  /// memory of `handleType`: host memory it imports, or memory the device
  /// allocates exportable as an opaque fd (with no dedicated allocation).
  bool canBind(VkFormat format, VkImageUsageFlags usage, std::uint32_t width, std::uint32_t height,
               VkExternalMemoryHandleTypeFlagBits handleType) const noexcept;
  /// Whether an optimal 2D image of this format, usage and size can be made.
  bool canMakeOptimal(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                      std::uint32_t height) const noexcept;
  /// A memory type of `typeBits` that the CPU and the device see coherently,
  /// in a heap that can hold `bytes`.
  bool importableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes, std::uint32_t& type) const noexcept;
  /// The same for memory the device allocates, cached for the CPU where it can
  /// be: the CPU reads it back.
  bool exportableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes, std::uint32_t& type) const noexcept;
  /// A memory type of `typeBits` local to the device, in a heap that can hold
  /// `bytes`: an image's own memory in copy mode.
  bool deviceLocalMemoryType(std::uint32_t typeBits, VkDeviceSize bytes, std::uint32_t& type) const noexcept;
  /// Whether the device's memory is the CPU's (a CPU device, an integrated GPU).
  bool memoryIsTheCpus() const noexcept { return memoryIsTheCpus_; }
  /// Whether memory of this type can be mapped for the CPU.
  bool hostVisible(std::uint32_t type) const noexcept {
    return (memoryProperties_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
  }
  /// Whether pixel buffers get memory of the device's own (DeviceMemory):
  /// where it exports memory as opaque fds, proved when the device was made.
  bool exportsMemory() const noexcept { return exportsMemory_; }
  /// What OpenGL and other devices compare to know that they run on this one.
  const std::uint8_t* deviceUUID() const noexcept { return idProperties_.deviceUUID; }
  const std::uint8_t* driverUUID() const noexcept { return idProperties_.driverUUID; }
  /// The device part of an image's handle.
  void describe(LunvarisVulkanImage& handle) noexcept;

  /// Moves a new image from the undefined to the general layout before the
  /// queue or the CPU next uses it (in copy mode, and fills it from the CPU's
  /// memory).
  void moveToGeneralLayout(ImageWork& image) noexcept;
  /// Copy mode: the CPU wrote the image's memory, so the image is filled from
  /// it before the next renderer work. Nothing in linear mode.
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

 private:
  friend class QueueLock;
  // Command buffers of the library's own work: layout moves and copies.
  struct Batch {
    VkCommandBuffer commands;
    std::uint64_t value;  // of the timeline once the batch has run
  };

  struct Shared {
    std::shared_ptr<VulkanContext> context;
    bool chosen;
  };

  VulkanContext() noexcept = default;
  static Shared& sharedState() noexcept;
  static std::shared_ptr<VulkanContext> make() noexcept;
  bool createInstance() noexcept;
  bool openDevice(VkPhysicalDevice physicalDevice, std::uint32_t queueFamily,
                  std::uint32_t apiVersion) noexcept;
  void closeDevice() noexcept;
  bool recordHostBarrier() noexcept;
  bool memoryType(std::uint32_t typeBits, VkDeviceSize bytes, VkMemoryPropertyFlags wanted,
                  std::uint32_t& type) const noexcept;
  // Whether an image as `info` says can be `width` by `height`; what the
  // device says of it is in `properties` and its chain.
  bool imageFits(const VkPhysicalDeviceImageFormatInfo2& info, std::uint32_t width, std::uint32_t height,
                 VkImageFormatProperties2& properties) const noexcept;
  // The mode the opened device takes, proved by a real import; false for none.
  bool chooseMode(const std::shared_ptr<VulkanContext>& self) noexcept;

  // With the queue lock held. Submits the layout moves and uploads still to
  // make, in batches of a bounded size; false if the device could not take them.
  bool submitPendingLocked() noexcept;
  void addPendingLocked(ImageWork& image) noexcept;
  void removePendingLocked(ImageWork& image) noexcept;
  // Copy mode: submits the copy of the image into the CPU's memory after the
  // renderer work on it; false if the device could not take it.
  bool submitDownloadLocked(ImageWork& image) noexcept;
  // Records one batch with `record` and submits it, waiting on the GPU for
  // `waitSemaphore` at `waitValue` where one is given; the timeline value once run.
  template <typename Record>
  bool submitBatchLocked(Record record, std::uint64_t& value, VkSemaphore waitSemaphore = VK_NULL_HANDLE,
                         std::uint64_t waitValue = 0) noexcept;
  // Submits the barrier that makes renderers' work so far visible to the CPU,
  // if they did any since the last; the timeline value to wait for.
  std::uint64_t submitHostBarrierLocked() noexcept;
  VkCommandBuffer freeBatchLocked() noexcept;
  // Makes the values taken since the last call the ones the CPU waits for
  // (in copy mode, queues the copies that follow them).
  void publishWorkValuesLocked() noexcept;

  // Every submit and wait of the library goes through these two.
  VkResult submitLocked(VkCommandBuffer commands, std::uint64_t& value,
                        VkSemaphore waitSemaphore = VK_NULL_HANDLE, std::uint64_t waitValue = 0) noexcept;
  VkResult waitFor(VkSemaphore semaphore, std::uint64_t value) noexcept;

  pid_t ownerProcess_ = getpid();
  VulkanFunctions vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  std::uint32_t apiVersion_ = 0;
  std::vector<const char*> instanceExtensions_;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memoryProperties_{};
  NSUInteger maxImageSide_ = 0;
  VkDeviceSize importAlignment_ = 0;
  DeviceMemoryCount memoryCount_;
  VkPhysicalDeviceIDProperties idProperties_{};
  bool exportsMemory_ = false;
  bool memoryIsTheCpus_ = false;
  bool separateMemory_ = false;
  TextureMode mode_ = TextureMode::Linear;
  std::uint32_t queueFamily_ = 0;
  DeviceFeatures features_;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  QueueLock queueLock_{*this};
  // The library's own timeline, signalled by each of its submits.
  VkSemaphore timeline_ = VK_NULL_HANDLE;
  // Guarded by queueLock_: the images with a layout move or an upload still
  // to submit (a list through the images), the images with work values taken
  // since a renderer last let go of the lock, the command buffers, the last
  // timeline value submitted and the one of the last host barrier, whether
  // renderers held the lock since that barrier, and how often they took it.
  ImageWork* pendingFirst_ = nullptr;
  ImageWork* pendingLast_ = nullptr;
  std::vector<ImageWork*> takenWorkValues_;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer hostBarrier_ = VK_NULL_HANDLE;
  std::vector<Batch> batches_;
  std::uint64_t submittedValue_ = 0;
  std::uint64_t hostBarrierValue_ = 0;
  bool rendererHeld_ = false;
  std::uint64_t rendererHolds_ = 0;
};

}  // namespace lunvaris::platform::vulkan
