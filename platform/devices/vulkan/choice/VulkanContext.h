#pragma once

// The process's Vulkan context: the instance, the device, its shared queue and
// the mode every texture on it takes. Chosen once (DeviceChoice.h) and kept
// until the process ends, so that what renderers make on it stays valid
// across targets; a child of fork() never uses its parent's.

#include <cstdint>
#include <memory>
#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/device/Device.h"
#include "platform/devices/vulkan/device/Instance.h"
#include "platform/devices/vulkan/device/TextureMode.h"
#include "platform/devices/vulkan/queue/SharedQueue.h"

namespace lunvaris::platform::vulkan {

class VulkanContext : public std::enable_shared_from_this<VulkanContext> {
 public:
  /// The process's context, chosen at the first call; null where there is
  /// none, from then on, and in a child of fork() whose parent had made one.
  /// Prints nothing.
  static std::shared_ptr<VulkanContext> shared() noexcept;
  /// Whether this process is a child of fork() whose parent had made the
  /// context: the driver's threads stayed with the parent, so nothing may wait
  /// on or destroy what is the parent's, and the child has no Vulkan device.
  static bool inheritedThroughFork() noexcept;
  /// Ends the process's context if nothing holds it but the process, so that
  /// the next device is chosen afresh; false if something still holds it. For
  /// tests, between tests.
  static bool endUnheld() noexcept;

  /// A context on the instance, with its device and queue still to open.
  explicit VulkanContext(std::shared_ptr<const Instance> instance) noexcept
      : instance_(std::move(instance)), device_(*instance_), queue_(device_) {
    description_.version = LUNVARIS_VULKAN_DEVICE_VERSION;
  }
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;

  /// Opens the candidate's device and its queue, and describes them; false,
  /// with the reason in `why`.
  bool open(const Instance::Candidate& candidate, std::string& why) noexcept {
    if (!device_.open(candidate, why) || !queue_.open(why)) return false;
    device_.describe(description_);
    queue_.describe(description_);
    return true;
  }
  /// The mode the textures take, whether pixel buffers get memory of the
  /// device's own (DeviceMemory), and the memory type the textures' memory is
  /// of: all proved by the choice; `why` in words.
  void takeMode(TextureMode mode, bool exportsMemory, std::uint32_t memoryType, std::string why) noexcept {
    mode_ = mode;
    exportsMemory_ = exportsMemory;
    description_.memoryTypeIndex = memoryType;
    description_.memoryPropertyFlags = device_.memoryFlags(memoryType);
    modeReason_ = std::move(why);
  }

  const Device& device() const noexcept { return device_; }
  /// The shared queue; holding it holds the whole context.
  std::shared_ptr<SharedQueue> queue() noexcept { return {shared_from_this(), &queue_}; }
  TextureMode mode() const noexcept { return mode_; }
  bool exportsMemory() const noexcept { return exportsMemory_; }
  const std::string& modeReason() const noexcept { return modeReason_; }
  /// The device as renderers are told of it (LunvarisGetVulkanDevice); its
  /// memory type once the mode is taken.
  const LunvarisVulkanDevice& description() const noexcept { return description_; }

 private:
  // Ended in reverse: the queue waits for the device to be idle, the device
  // goes, then the instance, once no other context holds it.
  std::shared_ptr<const Instance> instance_;
  Device device_;
  SharedQueue queue_;
  TextureMode mode_ = TextureMode::Linear;
  bool exportsMemory_ = false;
  std::string modeReason_;
  LunvarisVulkanDevice description_{};
};

}  // namespace lunvaris::platform::vulkan
