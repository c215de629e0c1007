/*
 * Turns the state of the process's shared Vulkan device into pairs of name and text.
 * describeVulkanDevice takes the shared context, reads the device, its driver, its instance and
 * its memory count through it, and appends the lines in the order a reader sees them. The helpers
 * before it turn enum values, packed versions and lists of names into words. Nothing is kept
 * between calls, so each call describes the device as it is then.
 */
#include "platform/devices/vulkan/VulkanInfo.h"

#include <cstdio>
#include <memory>

#include "platform/devices/vulkan/choice/VulkanContext.h"
#include "platform/devices/vulkan/workarounds/DriverWorkarounds.h"

namespace lunvaris::platform::vulkan {
namespace {

const char* typeName(VkPhysicalDeviceType type) noexcept {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "a discrete GPU";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "an integrated GPU";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "a virtual GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "a CPU device";
    // VK_PHYSICAL_DEVICE_TYPE_OTHER lands here, and so does a value a newer Vulkan adds, so the
    // caller has text to append in every case.
    default:
      return "a device of another type";
  }
}

// "1.3.230", as Vulkan encodes a version.
std::string versionText(std::uint32_t version) {
  // The major version sits from bit 22, the minor from bit 12 and the patch in the low 12 bits:
  // 0x004030E6 gives 1, 3 and 230.
  return std::to_string(VK_API_VERSION_MAJOR(version)) + "." + std::to_string(VK_API_VERSION_MINOR(version)) +
         "." + std::to_string(VK_API_VERSION_PATCH(version));
}

std::string joined(const std::vector<const char*>& names) {
  std::string text;
  // The separator depends on the text so far, so none leads or trails: "a" and "b" give "a, b". A
  // null name must not be in the list, since std::string cannot be built from one.
  for (const char* name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text.empty() ? "none" : text;
}

// Where a pixel buffer's memory comes from, and how the device sees it.
const char* pixelBufferMemory(const VulkanContext& context) noexcept {
  // Copy mode is answered before exportsMemory() is asked, because both texts after it describe a
  // single memory that buffer and image share.
  if (context.mode() == TextureMode::Copy)
    return "the process's; the library copies it to and from each image's memory of the device's own";
  return context.exportsMemory() ? "the device's own, which it exports as an opaque fd (GL and other devices "
                                   "import it)"
                                 : "the process's, which the device imports (VK_EXT_external_memory_host)";
}

// The names of the driver workarounds that are on (docs/vulkan.md says what each avoids).
std::string workaroundNames(const workarounds::DriverWorkarounds& on) {
  std::string names;
  for (const workarounds::DriverWorkaroundInfo& info : workarounds::driverWorkaroundInfo()) {
    // The enum's value is the index of its bit in the set, so the names come out in the order of
    // the table.
    if (on.test(static_cast<std::size_t>(info.workaround)))
      names += (names.empty() ? "" : ", ") + std::string(info.name);
  }
  return names.empty() ? "none" : names;
}

}  // namespace

std::vector<InfoLine> describeVulkanDevice() {
  // The shared_ptr is held to the end of the function, so the context outlives the references
  // taken through it.
  const std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  if (context == nullptr) return {};
  const Device& device = context->device();
  const VkPhysicalDeviceProperties& properties = device.properties();
  std::vector<InfoLine> lines;
  lines.push_back(
      {"vulkan device", std::string(properties.deviceName) + ", " + typeName(properties.deviceType)});
  // A 1.1 device reports no driver properties.
  if (device.apiVersion() >= VK_API_VERSION_1_2) {
    const VkPhysicalDeviceDriverProperties& driver = device.driver();
    const VkConformanceVersion& conformance = driver.conformanceVersion;
    lines.push_back({"vulkan driver", std::string(driver.driverName) + ", " + driver.driverInfo});
    lines.push_back({"vulkan driver id", std::to_string(driver.driverID)});
    lines.push_back({"vulkan conformance",
                     std::to_string(conformance.major) + "." + std::to_string(conformance.minor) + "." +
                         std::to_string(conformance.subminor) + "." + std::to_string(conformance.patch)});
  }
  // "0x", eight hex digits and the terminator take 11 characters, so the text of a 32-bit value
  // fits whole.
  char driverVersion[16];
  std::snprintf(driverVersion, sizeof driverVersion, "0x%08x", properties.driverVersion);
  // Each driver encodes its version its own way.
  lines.push_back({"vulkan driver version", driverVersion});
  // The two versions may differ, and only the second shows its patch: "1.2 (the device offers
  // 1.3.230)".
  lines.push_back({"vulkan version", std::to_string(VK_API_VERSION_MAJOR(device.apiVersion())) + "." +
                                         std::to_string(VK_API_VERSION_MINOR(device.apiVersion())) +
                                         " (the device offers " + versionText(properties.apiVersion) + ")"});
  lines.push_back({"workarounds", workaroundNames(device.workarounds())});
  // The parentheses matter: without them the reason would be joined to "copy: " alone, and linear
  // mode would lose it.
  lines.push_back({"texture mode",
                   (context->mode() == TextureMode::Linear ? "linear: " : "copy: ") + context->modeReason()});
  lines.push_back({"pixel buffer memory", pixelBufferMemory(*context)});
  lines.push_back({"instance extensions", joined(device.instance().extensions())});
  lines.push_back({"device extensions", joined(device.features().extensions())});
  lines.push_back({"device features", joined(device.features().enabledFeatureNames())});
  // Past maxMemoryAllocationCount the driver may refuse further allocations, so this line shows
  // how near the process is to that.
  lines.push_back({"device memory allocations", std::to_string(device.memoryCount().live()) + " of " +
                                                    std::to_string(device.memoryCount().limit()) +
                                                    " (maxMemoryAllocationCount)"});
  return lines;
}

}  // namespace lunvaris::platform::vulkan
