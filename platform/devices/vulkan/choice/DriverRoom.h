#pragma once

// What a Vulkan driver costs the process, weighed before the driver is loaded.

namespace lunvaris::platform::vulkan {

/// Whether the process's limits leave room for a Vulkan device: 1 GiB of
/// address space where RLIMIT_AS is set (lavapipe's own is 370 MiB, and 72 MiB
/// more for each of its threads: a stack and a malloc arena), and 128 MiB of
/// memory in its cgroups. Where RLIMIT_AS is set it also limits lavapipe to two
/// threads (LP_NUM_THREADS), unless the host has set LP_NUM_THREADS itself.
/// Called before each Vulkan instance is made, when the driver reads it.
bool roomForDriver() noexcept;
/// What roomForDriver asks for, in words.
inline constexpr const char* kDriverRoomText = "1 GiB of address space and 128 MiB of memory";

}  // namespace lunvaris::platform::vulkan
