#pragma once

// Faults of Vulkan drivers that the library works around, each named, keyed on
// the driver and its release, and on only where that driver needs it. Needs
// the Vulkan headers alone: the entry points it calls are given to it.

#include <vulkan/vulkan.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "LunvarisTexture/platform/LunvarisExport.h"

namespace lunvaris::platform::vulkan::workarounds {

enum class DriverWorkaround : std::size_t {
  /// See WrappedProcAddr.h.
  kSemaphoreDestroyWaitsForSubmitThread,
};
inline constexpr std::size_t kDriverWorkaroundCount = 1;

/// The workarounds on for a device, by DriverWorkaround.
using DriverWorkarounds = std::bitset<kDriverWorkaroundCount>;

struct DriverWorkaroundInfo {
  DriverWorkaround workaround;
  std::string_view name;   // as lunvaris-info lists it
  std::string_view fault;  // the driver's fault that it avoids, in one line
};

/// Every workaround, in the order of DriverWorkaround.
LUNVARIS_EXPORT std::span<const DriverWorkaroundInfo> driverWorkaroundInfo() noexcept;

/// A driver as the workarounds key on it.
struct DriverIdentity {
  VkDriverId driverID{};
  /// The Mesa release of a Mesa driver, from its driverInfo ("Mesa 22.3.6 ..."):
  /// lavapipe's driverVersion is 1 and conformanceVersion is the conformance
  /// suite's. All 0 where driverInfo names no Mesa release.
  std::uint32_t mesaMajor = 0;
  std::uint32_t mesaMinor = 0;
  std::uint32_t mesaPatch = 0;
};

LUNVARIS_EXPORT DriverIdentity identifyDriver(const VkPhysicalDeviceDriverProperties& properties) noexcept;
LUNVARIS_EXPORT DriverWorkarounds workaroundsFor(const DriverIdentity& driver) noexcept;

/// The workarounds on for `physicalDevice`, whose driver properties it reads
/// with `getProperties2` (vkGetPhysicalDeviceProperties2 or its KHR form, of an
/// instance that has it). None for a device before Vulkan 1.2, whose driver
/// properties may be absent: no workaround is keyed on such a driver.
LUNVARIS_EXPORT DriverWorkarounds workaroundsOn(PFN_vkGetPhysicalDeviceProperties getProperties,
                                                PFN_vkGetPhysicalDeviceProperties2 getProperties2,
                                                VkPhysicalDevice physicalDevice) noexcept;

}  // namespace lunvaris::platform::vulkan::workarounds
