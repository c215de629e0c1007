#include "platform/devices/vulkan/workarounds/DriverWorkarounds.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <charconv>
#include <cstring>

namespace lunvaris::platform::vulkan::workarounds {
namespace {

constexpr DriverWorkaroundInfo kInfo[] = {
    {DriverWorkaround::kSemaphoreDestroyWaitsForSubmitThread, "semaphore-destroy-waits-for-submit-thread",
     "lavapipe's submit thread signals a submission's fence before it is done with the submission's "
     "timeline semaphores: one destroyed once the fence is signalled is written after it is freed"},
};
static_assert(std::size(kInfo) == kDriverWorkaroundCount);

// Reads "N." or "N" at `text`, moving past it; false where no number is there.
bool readNumber(std::string_view& text, std::uint32_t& number) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{}) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return true;
}

}  // namespace

std::span<const DriverWorkaroundInfo> driverWorkaroundInfo() noexcept { return kInfo; }

DriverIdentity identifyDriver(const VkPhysicalDeviceDriverProperties& properties) noexcept {
  DriverIdentity driver{.driverID = properties.driverID};
  std::string_view info(properties.driverInfo, strnlen(properties.driverInfo, VK_MAX_DRIVER_INFO_SIZE));
  constexpr std::string_view kMesa = "Mesa ";
  if (!info.starts_with(kMesa)) return driver;
  info.remove_prefix(kMesa.size());
  std::uint32_t major = 0, minor = 0, patch = 0;
  // A development build says "23.1.0-devel": the patch is read up to the dash.
  if (!readNumber(info, major) || !readNumber(info, minor) || !readNumber(info, patch)) return driver;
  driver.mesaMajor = major;
  driver.mesaMinor = minor;
  driver.mesaPatch = patch;
  return driver;
}

DriverWorkarounds workaroundsFor(const DriverIdentity& driver) noexcept {
  DriverWorkarounds on;
  // Mesa's history is not at hand here to name the release that signals the
  // fence last: every 22.x and 23.x release is taken to have the fault.
  if (driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE && (driver.mesaMajor == 22 || driver.mesaMajor == 23))
    on.set(static_cast<std::size_t>(DriverWorkaround::kSemaphoreDestroyWaitsForSubmitThread));
  return on;
}

DriverWorkarounds workaroundsOn(PFN_vkGetPhysicalDeviceProperties getProperties,
                                PFN_vkGetPhysicalDeviceProperties2 getProperties2,
                                VkPhysicalDevice physicalDevice) noexcept {
  if (getProperties == nullptr || getProperties2 == nullptr) return {};
  VkPhysicalDeviceProperties properties{};
  getProperties(physicalDevice, &properties);
  if (properties.apiVersion < VK_API_VERSION_1_2) return {};
  VkPhysicalDeviceDriverProperties driver{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 properties2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                          .pNext = &driver};
  getProperties2(physicalDevice, &properties2);
  return workaroundsFor(identifyDriver(driver));
}

}  // namespace lunvaris::platform::vulkan::workarounds
