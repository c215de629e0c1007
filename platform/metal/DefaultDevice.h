#pragma once

// What a test may change in the choice of the process's default device.

#include <optional>

#include "platform/metal/DeviceBackend.h"

namespace lunvaris::platform {

/// MTLCreateSystemDefaultDevice yields no device.
void setDefaultDeviceAbsent(bool absent) noexcept;
/// MTLCreateSystemDefaultDevice makes only devices of this kind (none where the
/// machine cannot have one) instead of choosing by what the machine has;
/// nullopt chooses again.
void forceDefaultDeviceKind(std::optional<DeviceKind> kind) noexcept;

}  // namespace lunvaris::platform
