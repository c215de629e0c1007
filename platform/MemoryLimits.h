#pragma once

// What memory this process can still have; not installed, never seen by callers.

#include <cstddef>

namespace lunvaris::platform {

/// Whether this process can have `bytes` more memory: false when they exceed
/// physical memory, what the process's memory cgroups leave (v2 and v1, its own
/// and every one above it: the limit less the memory in use that the kernel
/// cannot reclaim), or what RLIMIT_AS leaves of the address space. Lazily mapped
/// memory would be granted and then fail only when written, as SIGBUS or the
/// OOM killer; asking first turns that into a refusal.
bool processCanHave(std::size_t bytes) noexcept;

}  // namespace lunvaris::platform
