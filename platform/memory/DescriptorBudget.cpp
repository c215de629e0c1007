#include "platform/memory/DescriptorBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/memory/KernelFile.h"
#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform {
namespace {

// The kept directory and the process that opened it: a child of fork() would
// read its parent's table through it, so it opens its own. Guarded by the mutex.
ForkSafeMutex directoryMutex{LockLevel::Leaf};
constinit pid_t directoryProcess = 0;

// Never destroyed: threads may still count while the process exits.
KernelFile* keptDirectory() noexcept {
  static KernelFile* const kept = new (std::nothrow) KernelFile();
  return kept;
}

// Descriptors open below `limit`, or -1 where they cannot be counted.
long openBelow(int folder, std::size_t limit) noexcept {
  if (lseek(folder, 0, SEEK_SET) != 0) return -1;
  long open = 0;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t got = getdents64(folder, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return open;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      char* end = nullptr;
      const unsigned long number = std::strtoul(entry->d_name, &end, 10);
      // "." and ".." are no descriptors.
      if (end != entry->d_name && *end == '\0' && number < limit) ++open;
      at += entry->d_reclen;
    }
  }
}

}  // namespace

std::size_t descriptorReserve(std::size_t limit) noexcept {
  return std::min(limit, std::max<std::size_t>(64, limit / 8));
}

bool countDescriptors(Descriptors& descriptors) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const std::size_t soft = limit.rlim_cur;
  std::lock_guard lock(directoryMutex);
  KernelFile* const directory = keptDirectory();
  if (directory == nullptr) return false;
  if (directoryProcess != getpid()) {
    // Closed first, so that the child's own can take its place in a full table.
    *directory = KernelFile();
    directoryProcess = getpid();
  }
  if (!directory->isOpen()) *directory = KernelFile("/proc/self/fd", O_DIRECTORY);
  if (!directory->isOpen()) return false;
  const long open = openBelow(directory->descriptor(), soft);
  if (open < 0) return false;
  descriptors = {soft, soft - std::min(soft, static_cast<std::size_t>(open)), descriptorReserve(soft)};
  return true;
}

bool descriptorsToSpare(std::size_t count) noexcept {
  Descriptors descriptors{};
  return countDescriptors(descriptors) && descriptors.free >= count &&
         descriptors.free - count >= descriptors.reserve;
}

}  // namespace lunvaris::platform
