#pragma once

// The process's VkInstance, made through the loader that is opened at run
// time, and the physical devices it offers that could serve as the Vulkan
// device. Fixed once made.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/devices/vulkan/api/VulkanFunctions.h"

namespace lunvaris::platform::vulkan {

class Instance {
 public:
  /// A physical device that could serve: Vulkan 1.1 or later, host memory
  /// import (VK_EXT_external_memory_host) and a queue family with graphics.
  struct Candidate {
    VkPhysicalDevice device;
    VkPhysicalDeviceType type;
    std::uint32_t queueFamily;  // the first with graphics
    VkQueueFlags queueFlags;    // of that family
    std::uint32_t apiVersion;   // the device's, up to the instance's, major.minor alone
  };

  Instance() noexcept = default;
  /// Destroys the instance, unless it is a parent's that this process inherited through fork.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  /// Opens the loader and makes the instance: Vulkan 1.2 where the loader has
  /// it, else 1.1. False, with the reason in `why`, where it cannot.
  bool create(std::string& why) noexcept;
  /// The candidates, in the order the loader lists them; each device passed
  /// over is said in `passedOver` ("llvmpipe: ...; ").
  std::vector<Candidate> candidates(std::string& passedOver) const;

  /// The global and instance-level entry points.
  const VulkanFunctions& vk() const noexcept { return vk_; }
  VkInstance handle() const noexcept { return instance_; }
  std::uint32_t apiVersion() const noexcept { return apiVersion_; }
  const std::vector<const char*>& extensions() const noexcept { return extensions_; }
  /// False in a child process that inherited the instance through fork.
  bool ownedByThisProcess() const noexcept { return getpid() == ownerProcess_; }

 private:
  pid_t ownerProcess_ = getpid();
  VulkanFunctions vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  std::uint32_t apiVersion_ = 0;
  std::vector<const char*> extensions_;
};

/// The lowest Vulkan version the device takes: renderer libraries need
/// timeline semaphores, core in 1.2 and an extension of 1.1.
constexpr std::uint32_t kLowestApiVersion = VK_API_VERSION_1_1;

}  // namespace lunvaris::platform::vulkan
