#pragma once

// A renderer outside the library, as any Vulkan engine would be: it knows the
// published texture address and, of the library, only the image handle that
// platform/VulkanImage.h describes. It draws into the texture with shaders and
// reads the texture back through the device, on the library's shared device
// and queue or on a VkInstance and VkDevice of its own that import the memory.
// Its Vulkan calls go through volk, which keeps one set of entry points for
// the whole program: a program has one renderer at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "examples/TriangleScene.h"

class VulkanRenderer {
 public:
  enum class Device { Shared, OwnDevice };

  /// A renderer for the texture at `textureAddress`; null, with the reason in
  /// `error`, when the texture has no Vulkan image or the device fails.
  static std::unique_ptr<VulkanRenderer> make(std::int64_t textureAddress, Device device, std::string& error);
  virtual ~VulkanRenderer() = default;

  /// The physical device that draws, and whose VkDevice it is.
  virtual std::string deviceName() const = 0;
  /// Clears the texture and draws the scene's triangle; returns once the
  /// device has finished and the CPU sees what it drew.
  virtual bool draw(const TriangleScene& scene, std::string& error) = 0;
  /// The texture's texels as the device reads them (its own BGRA order), rows
  /// packed, row 0 first.
  virtual bool copy(std::vector<std::uint8_t>& texels, std::string& error) = 0;
};
