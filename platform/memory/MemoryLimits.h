#pragma once

// What memory this process can still have.

#include <cstddef>

namespace lunvaris::platform {

/// Whether this process can have `bytes` more memory: false when they exceed
/// physical memory, what the process's memory cgroups leave (v2 and v1, its own
/// and every one above it: the limit less the memory in use that the kernel
/// cannot reclaim), or what RLIMIT_AS leaves of the address space. Lazily mapped
/// memory would be granted and then fail only when written, as SIGBUS or the
/// OOM killer; asking first turns that into a refusal.
bool processCanHave(std::size_t bytes) noexcept;

/// Reads the process's cgroup files (/proc/self/cgroup, /proc/self/mountinfo
/// and the cgroup folders they name) under `root` instead of "/"; null reads
/// them where the kernel has them. For tests, which build cgroups of files.
void setCgroupFilesRoot(const char* root);

}  // namespace lunvaris::platform
