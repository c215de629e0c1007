#pragma once

// The process's default device, MTLCreateSystemDefaultDevice's: one at a time,
// of the best kind the machine has; and what a test may change in its choice.

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/devices/DeviceBackend.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform {

/// newSurfaceMemory of the process's default device, if one is alive: the
/// buffer is made before any texture, so the device it is for is not known.
std::shared_ptr<PixelMemory> newSurfaceMemoryOfDefaultDevice(std::size_t width, std::size_t height,
                                                             std::size_t& bytesPerRow) noexcept;

/// MTLCreateSystemDefaultDevice yields no device.
void setDefaultDeviceAbsent(bool absent) noexcept;
/// MTLCreateSystemDefaultDevice makes only devices of this kind (none where the
/// machine cannot have one) instead of choosing by what the machine has;
/// nullopt chooses again.
void forceDefaultDeviceKind(std::optional<DeviceKind> kind) noexcept;

}  // namespace lunvaris::platform
