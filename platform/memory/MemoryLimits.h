#pragma once

// What memory this process can still have.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform {

/// Address space that a granted request always leaves under RLIMIT_AS, for the
/// library's and the driver's own needs (read-backs of live targets, the
/// driver's allocations, a thread's stack).
constexpr std::size_t kReservedAddressSpace = std::size_t{16} << 20;
/// Mappings that the library keeps below vm.max_map_count for the same needs.
constexpr std::size_t kReservedMappings = 64;

/// Whether this process can have `bytes` more memory: false when they exceed
/// physical memory, what the process's memory cgroups leave (v2 and v1, its own
/// and every one above it: the limit less the memory in use that the kernel
/// cannot reclaim), or what RLIMIT_AS leaves of the address space less
/// kReservedAddressSpace. Lazily mapped memory would be granted and then fail
/// only when written, as SIGBUS or the OOM killer; asking first turns that
/// into a refusal. The files it reads are opened at the first request and
/// kept; false, too, where one of them cannot be opened or read.
bool processCanHave(std::size_t bytes) noexcept;
/// The same for `memory` bytes of memory in `addressSpace` bytes of address
/// space (a driver reserves far more than it uses).
bool processCanHave(std::size_t memory, std::size_t addressSpace) noexcept;
/// Whether RLIMIT_AS limits the process.
bool addressSpaceLimited() noexcept;

/// A memory cgroup's limit and the memory in use there, in bytes (the page
/// cache included, which the kernel reclaims before it refuses).
struct CgroupMemory {
  std::uint64_t limit;
  std::uint64_t usage;
};
/// Of the process's memory cgroups (v2 and v1, its own and every one above
/// it) whose limit is below physical memory, the one that leaves it the least;
/// false where there is none.
bool tightestMemoryCgroup(CgroupMemory& tightest) noexcept;

/// processCanHave and the charging of what it granted, as one step for every
/// creator in the process: while a grant is held no other thread is granted
/// memory, so what the holder charges before it lets go (reserved or
/// faulted-in pages, which the cgroup and the address space then show) is
/// seen by the next check. Two threads never both get what only one fits.
class MemoryGrant {
 public:
  explicit MemoryGrant(std::size_t bytes) noexcept;
  bool granted() const noexcept { return granted_; }

 private:
  std::unique_lock<ForkSafeMutex> lock_;
  bool granted_;
};

/// The reserve of kReservedMappings mappings, held from the library's load on.
/// A target's mapping that fails gives it up, so that the live targets' work
/// at the limit (fills, read-backs, the driver's) has room; no new target is
/// made until the reserve is held again. False when it cannot be held now.
bool holdMappingReserve() noexcept;
void giveUpMappingReserve() noexcept;

/// Reads the process's cgroup files (/proc/self/cgroup, /proc/self/mountinfo
/// and the cgroup folders they name) under `root` instead of "/"; null reads
/// them where the kernel has them. For tests, which build cgroups of files.
void setCgroupFilesRoot(const char* root);

}  // namespace lunvaris::platform
