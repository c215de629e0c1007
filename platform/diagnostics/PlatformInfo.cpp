// LunvarisPlatformInfo: what the process gets from the platform, in
// "name: value" lines, from what the rooms below keep and the kernel says.

#include "LunvarisTexture/platform/PlatformInfo.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/devices/DeviceBackend.h"
#include "platform/devices/vulkan/VulkanInfo.h"
#include "platform/memory/DescriptorBudget.h"
#include "platform/memory/MemoryLimits.h"
#include "platform/memory/PixelMemory.h"
#include "platform/objects/ObjectAccess.h"
#include "platform/objects/Refusals.h"

namespace lunvaris::platform {
namespace {

using Lines = std::vector<vulkan::InfoLine>;

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Why the software device makes the textures, where the Vulkan device could.
std::string whyNoVulkanDevice() {
#if defined(LUNVARIS_VULKAN_DEVICE)
  const std::string reason = latestReason(Refusal::Device);
  // Only a test's choice of device makes the software one without asking.
  return reason.empty() ? "not asked for: only the software device was to be made" : "not taken: " + reason;
#else
  return "not built into this library (it was built without the Vulkan headers)";
#endif
}

// What the kernel lets the process map, and what it has mapped.
std::string mappings() {
  std::uint64_t limit = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> limit;
  std::ifstream maps("/proc/self/maps");
  std::uint64_t inUse = 0;
  for (std::string line; std::getline(maps, line);) ++inUse;
  if (limit == 0 || inUse == 0) return "cannot be read (/proc/sys/vm/max_map_count, /proc/self/maps)";
  return std::to_string(inUse) + " in use of vm.max_map_count " + std::to_string(limit) + "; targets leave " +
         std::to_string(kReservedMappings) + " of them free";
}

std::string addressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return "cannot be read (RLIMIT_AS)";
  if (limit.rlim_cur == RLIM_INFINITY) return "not limited (RLIMIT_AS)";
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return "RLIMIT_AS " + mebibytes(limit.rlim_cur) + ", " +
         mebibytes(pages * static_cast<std::uint64_t>(pageSize())) + " in use; targets leave " +
         mebibytes(kReservedAddressSpace) + " of it free";
}

std::string descriptors() {
  Descriptors counted{};
  if (!countDescriptors(counted)) return "cannot be counted (/proc/self/fd)";
  return std::to_string(counted.free) + " free of RLIMIT_NOFILE " + std::to_string(counted.limit) +
         "; targets leave " + std::to_string(counted.reserve) + " of them to the host";
}

std::string memoryCgroup() {
  CgroupMemory tightest{};
  if (!tightestMemoryCgroup(tightest)) return "none limits the process below physical memory";
  return "limit " + mebibytes(tightest.limit) + ", " + mebibytes(tightest.usage) +
         " in use (of the cgroups above the process, the one that leaves it the least)";
}

Lines describe() {
  // The default device, as the first target would make it; held while it is described.
  const auto device = InternalRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  const auto* backend = dynamic_cast<const DeviceBackend*>(device.get());
  Lines lines{{"library", LUNVARIS_LIBRARY_VERSION}};
  if (backend == nullptr) {
    lines.push_back({"device", "none"});
  } else if (backend->kind() == DeviceKind::Vulkan) {
    lines.push_back({"device", "vulkan"});
#if defined(LUNVARIS_VULKAN_DEVICE)
    const Lines vulkan = vulkan::describeVulkanDevice();
    lines.insert(lines.end(), vulkan.begin(), vulkan.end());
#endif
  } else {
    lines.push_back({"device", "software"});
    lines.push_back({"vulkan device", whyNoVulkanDevice()});
    // Driver workarounds are the Vulkan device's.
    lines.push_back({"workarounds", "none"});
  }
  if (backend != nullptr) {
    const std::string side = std::to_string(backend->maxTextureSide());
    lines.push_back({"largest texture", side + " x " + side});
  }
  lines.push_back({"mappings", mappings()});
  lines.push_back({"address space", addressSpace()});
  lines.push_back({"memory cgroup", memoryCgroup()});
  lines.push_back({"descriptors", descriptors()});
  if (const std::string refused = latestReason(Refusal::Texture); !refused.empty())
    lines.push_back({"latest texture refused", refused});
  return lines;
}

}  // namespace
}  // namespace lunvaris::platform

size_t LunvarisPlatformInfo(char* text, size_t capacity) {
  std::string description;
  try {
    for (const auto& [name, value] : lunvaris::platform::describe())
      description += name + ": " + value + "\n";
  } catch (...) {
    // No memory for the words: nothing to say, and nothing crosses into C.
    description.clear();
  }
  if (text != nullptr && capacity > 0) {
    const std::size_t written = std::min(description.size(), capacity - 1);
    std::memcpy(text, description.data(), written);
    text[written] = '\0';
  }
  return description.size();
}
