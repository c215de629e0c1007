#pragma once

// Vulkan's two-call enumerations (count, then items) as one call.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

namespace lunvaris::platform::vulkan {

/// The items `enumerateFunction(args..., &count, items)` lists; none where it fails.
template <typename T, typename... Args, typename Enumerate>
std::vector<T> enumerate(Enumerate enumerateFunction, Args... args) {
  std::uint32_t count = 0;
  if (enumerateFunction(args..., &count, nullptr) != VK_SUCCESS) return {};
  std::vector<T> items(count);
  if (enumerateFunction(args..., &count, items.data()) != VK_SUCCESS) return {};
  items.resize(count);
  return items;
}

}  // namespace lunvaris::platform::vulkan
