#pragma once

// The seam between the platform's calls and its two kinds of device: the
// software device (devices/software/) and the Vulkan device (devices/vulkan/).
// MTLCreateSystemDefaultDevice picks one; Core Video reaches it only through this.

#include <memory>
#include <optional>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform {

/// The kinds of device behind MTLCreateSystemDefaultDevice.
enum class DeviceKind { Software, Vulkan };

class DeviceBackend : public MTLDevice {
 public:
  /// The longest side of a 2D texture the device makes.
  virtual NSUInteger maxTextureSide() const noexcept = 0;
  /// A texture in `*textureOut`, owned by the caller, that views `memory` with
  /// the given row stride; or a status for what the device cannot do. The
  /// caller has checked the size against maxTextureSide and the memory against
  /// the rows.
  virtual CVReturn newTextureViewing(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format,
                                     NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                                     MTLTexture** textureOut) noexcept = 0;
  virtual DeviceKind kind() const noexcept = 0;
  /// Memory of the device's own for a surface-backed pixel buffer of this
  /// size, zero-filled and mapped for the CPU, with the rows' stride (a
  /// multiple of kPixelRowAlignment) in `bytesPerRow`; textures the device
  /// makes from the buffer use it as it is. Null where the device has none to
  /// give: the buffer then gets shareable memory that it imports.
  virtual std::shared_ptr<PixelMemory> newSurfaceMemory(std::size_t, std::size_t, std::size_t&) noexcept {
    return nullptr;
  }
  /// Whether each texture keeps a copy of its pixels of its own in the
  /// process's memory, beside the memory it views (the Vulkan device's copy
  /// mode on a device whose memory is the CPU's).
  virtual bool copiesPixelsInProcessMemory() const noexcept { return false; }

 protected:
  DeviceBackend() noexcept = default;
  /// Lets go of the process's default device if this was it.
  ~DeviceBackend() override;
};

/// A new device of each kind, owned by the caller; null when it cannot be had.
/// A failed Vulkan device leaves nothing behind and prints nothing. The Vulkan
/// device is built where the Vulkan headers are (LUNVARIS_VULKAN_DEVICE).
DeviceBackend* makeSoftwareDevice() noexcept;
DeviceBackend* makeVulkanDevice() noexcept;
/// Whether the process's Vulkan device makes no more textures: it was lost, or
/// this is a child process that inherited it through fork. makeVulkanDevice
/// then gives null.
bool vulkanDeviceRetired() noexcept;
/// newSurfaceMemory of the process's default device, if one is alive: the
/// buffer is made before any texture, so the device it is for is not known.
std::shared_ptr<PixelMemory> newSurfaceMemoryOfDefaultDevice(std::size_t width, std::size_t height,
                                                             std::size_t& bytesPerRow) noexcept;
/// How the Vulkan device's textures hold their pixels: a linear image over the
/// CPU's memory, or an optimal image of the device's own that the library
/// copies to and from the CPU's memory (see devices/vulkan/TextureMode.h).
enum class VulkanTextureMode { Linear, Copy };
/// The Vulkan device chosen from now on takes only this mode (none where the
/// machine cannot), instead of choosing by what the device can do. For tests;
/// it holds until changed, as the device lives until it is ended.
void forceVulkanTextureMode(std::optional<VulkanTextureMode> mode) noexcept;
/// Ends the process's Vulkan device if nothing holds it, so that the next one
/// is chosen afresh; false if something still does. For tests, between tests.
bool endVulkanDevice() noexcept;

}  // namespace lunvaris::platform
