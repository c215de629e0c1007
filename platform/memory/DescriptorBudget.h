#pragma once

// The process's file descriptors under its soft RLIMIT_NOFILE, and the reserve
// of them that the library leaves to the host: a target's memory that would
// hold a descriptor, or need one to be made, is made only while the reserve
// stays free, so that the host can still open its files, sockets and pipes
// however many targets live.

#include <cstddef>

namespace lunvaris::platform {

/// Descriptors left to the host: an eighth of the limit, and never fewer
/// than 64 (all of the limit where it is lower).
std::size_t descriptorReserve(std::size_t limit) noexcept;

struct Descriptors {
  std::size_t limit;    // the soft RLIMIT_NOFILE
  std::size_t free;     // descriptors the process can still open under it
  std::size_t reserve;  // descriptorReserve(limit)
};

/// What the process has now, counted in /proc/self/fd through a descriptor
/// that is opened at the first count and kept, so that a full table is still
/// counted. False where it cannot be told.
bool countDescriptors(Descriptors& descriptors) noexcept;

/// Whether the process can open `count` more descriptors and still have the
/// reserve free; false where that cannot be told.
bool descriptorsToSpare(std::size_t count) noexcept;

}  // namespace lunvaris::platform
