#pragma once

// The process's VkDevice on one physical device of the instance, and what it
// can do: its limits, memory types and image capabilities. Fixed once made
// (but for the count of the library's allocations on it); the shared queue
// and the images are made on it.

#include <cstdint>
#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/api/VulkanFunctions.h"
#include "platform/devices/vulkan/device/DeviceFeatures.h"
#include "platform/devices/vulkan/device/DeviceMemoryCount.h"
#include "platform/devices/vulkan/device/Instance.h"
#include "platform/devices/vulkan/workarounds/DriverWorkarounds.h"

namespace lunvaris::platform::vulkan {

/// Whether the device renders into images of a format in each tiling, with
/// the uses a texture's image has.
struct RenderTilings {
  bool linear;
  bool optimal;
};

class Device {
 public:
  explicit Device(const Instance& instance) noexcept : instance_(instance), vk_(instance.vk()) {}
  /// Destroys the device; whatever was made on it has gone (the shared queue
  /// first). A parent's device in a child of fork() is left alone.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  /// Opens the candidate's device, with one queue of its graphics family and
  /// the features and extensions of DeviceFeatures. False, with the reason in
  /// `why`, where it cannot be had.
  bool open(const Instance::Candidate& candidate, std::string& why) noexcept;

  const Instance& instance() const noexcept { return instance_; }
  /// Every entry point, the device's included.
  const VulkanFunctions& vk() const noexcept { return vk_; }
  VkDevice handle() const noexcept { return device_; }
  VkPhysicalDevice physicalDevice() const noexcept { return physicalDevice_; }
  const VkPhysicalDeviceProperties& properties() const noexcept { return properties_; }
  const VkPhysicalDeviceDriverProperties& driver() const noexcept { return driver_; }
  std::uint32_t apiVersion() const noexcept { return apiVersion_; }
  std::uint32_t queueFamily() const noexcept { return queueFamily_; }
  VkQueueFlags queueFlags() const noexcept { return queueFlags_; }
  const DeviceFeatures& features() const noexcept { return features_; }
  /// The workarounds the device's driver needs, which renderers get through
  /// the handle's vkGetInstanceProcAddr.
  workarounds::DriverWorkarounds workarounds() const noexcept { return workarounds_; }
  bool ownedByThisProcess() const noexcept { return instance_.ownedByThisProcess(); }

  std::uint32_t maxImageSide() const noexcept { return properties_.limits.maxImageDimension2D; }
  VkDeviceSize importAlignment() const noexcept { return importAlignment_; }
  /// The library's allocations on the device, against its maxMemoryAllocationCount.
  DeviceMemoryCount& memoryCount() const noexcept { return memoryCount_; }
  /// Whether the device's memory is the CPU's (a CPU device, an integrated GPU).
  bool memoryIsTheCpus() const noexcept;
  /// Whether the device has memory of its own across a bus from the CPU's: a
  /// discrete GPU (even where a resizable BAR makes its memory host-visible,
  /// linear images would be in the CPU's memory, across the bus), or a device
  /// of another kind with a device-local heap holding a type the CPU cannot
  /// map. Never an integrated GPU or a CPU device: their memory is the CPU's.
  bool hasSeparateMemory() const noexcept;
  /// What OpenGL and other devices compare to know that they run on this one.
  const std::uint8_t* deviceUUID() const noexcept { return idProperties_.deviceUUID; }
  const std::uint8_t* driverUUID() const noexcept { return idProperties_.driverUUID; }

  /// Whether the device renders into images of `format` in each tiling, with
  /// the uses every texture's image has, from its format features
  /// (VkFormatProperties3 where the device has it; VK_NV_linear_color_attachment's
  /// bit counts for linear images where that is enabled).
  RenderTilings renderTilings(VkFormat format) const noexcept;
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
  /// Whether memory of this type can be mapped for the CPU.
  bool hostVisible(std::uint32_t type) const noexcept;
  VkMemoryPropertyFlags memoryFlags(std::uint32_t type) const noexcept;

  /// The instance and device part of the process's device description.
  void describe(LunvarisVulkanDevice& description) const noexcept;

 private:
  bool memoryType(std::uint32_t typeBits, VkDeviceSize bytes, VkMemoryPropertyFlags wanted,
                  std::uint32_t& type) const noexcept;
  // Whether an image as `info` says can be `width` by `height`; what the
  // device says of it is in `properties` and its chain.
  bool imageFits(const VkPhysicalDeviceImageFormatInfo2& info, std::uint32_t width, std::uint32_t height,
                 VkImageFormatProperties2& properties) const noexcept;

  const Instance& instance_;
  VulkanFunctions vk_;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties_{};
  VkPhysicalDeviceDriverProperties driver_{};
  VkPhysicalDeviceIDProperties idProperties_{};
  VkPhysicalDeviceMemoryProperties memoryProperties_{};
  VkDeviceSize importAlignment_ = 0;
  std::uint32_t apiVersion_ = 0;
  std::uint32_t queueFamily_ = 0;
  VkQueueFlags queueFlags_ = 0;
  DeviceFeatures features_;
  workarounds::DriverWorkarounds workarounds_;
  // What the handle hands out: the loader's, or, where a workaround is on,
  // the wrapper of it that applies the workarounds.
  PFN_vkGetInstanceProcAddr rendererGetInstanceProcAddr_ = nullptr;
  mutable DeviceMemoryCount memoryCount_;
  VkDevice device_ = VK_NULL_HANDLE;
};

}  // namespace lunvaris::platform::vulkan
