#pragma once

// What the default allocator keeps of the blocks it was given back.

#include <cstddef>

#include "LunvarisTexture/platform/CoreFoundation.h"

namespace lunvaris::platform {

/// Bytes of freed blocks that the process keeps for blocks to come.
std::size_t keptAllocatorBytes() noexcept;

}  // namespace lunvaris::platform
