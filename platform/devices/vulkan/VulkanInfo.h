#pragma once

// The process's Vulkan device described in words, for LunvarisPlatformInfo:
// what it is and its driver, the mode its textures take and why, what the
// instance and the device were made with, and the allocations the library
// holds on it. Needs no Vulkan header, so that its readers need none either.

#include <string>
#include <vector>

namespace lunvaris::platform::vulkan {

/// One line of a description: what it names, and its value.
struct InfoLine {
  std::string name;
  std::string value;
};

/// The lines, in order; none where the process has no Vulkan device.
std::vector<InfoLine> describeVulkanDevice();

}  // namespace lunvaris::platform::vulkan
