#pragma once

// How the process's Vulkan device is chosen: the best candidate the machine
// has (discrete GPUs first, then integrated and virtual ones, then CPU devices
// such as lavapipe) in the mode its textures take, each proved by a real
// import of a one-pixel render target.

#include <memory>
#include <optional>

#include "platform/devices/vulkan/choice/VulkanContext.h"
#include "platform/devices/vulkan/device/TextureMode.h"

namespace lunvaris::platform::vulkan {

/// The context of the first candidate that works in a mode, in the order of
/// preference; null where none does, with the reason kept (Refusal::Device).
/// The modes, in turn:
///  1. Linear, where linear images can be drawn into, the device's memory is
///     the CPU's (no separate device memory) and a render target works over
///     memory of the device's own that it exports, or else over host memory
///     it imports.
///  2. Copy, where optimal images can be drawn into and a render target works
///     in copy mode, with a copy each way.
std::shared_ptr<VulkanContext> chooseDevice() noexcept;

/// The device chosen from now on takes only this mode (none where the
/// machine cannot), instead of choosing by what the device can do; with none,
/// it chooses again. For tests; it holds until changed, as the device lives
/// until it is ended.
void forceTextureMode(std::optional<TextureMode> mode) noexcept;

}  // namespace lunvaris::platform::vulkan
