// What memory this process can still have: physical memory, its memory
// cgroups (v2 and v1) and RLIMIT_AS, read from the kernel on every request.

#include "platform/memory/MemoryLimits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace lunvaris::platform {
namespace {

std::mutex cgroupRootMutex;
std::string cgroupRoot;

std::string cgroupFilesRoot() {
  std::lock_guard lock(cgroupRootMutex);
  return cgroupRoot;
}

using Path = std::array<char, 4096>;
// What a file of the kernel's says, read whole, NUL-terminated.
using Text = std::array<char, 16384>;

// `folder/name`; false when it does not fit.
bool join(Path& path, const char* folder, const char* name) noexcept {
  const int length = std::snprintf(path.data(), path.size(), "%s/%s", folder, name);
  return length >= 0 && static_cast<std::size_t>(length) < path.size();
}

bool readText(const char* path, Text& text) noexcept {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  std::size_t length = 0;
  while (length < text.size() - 1) {
    const ssize_t got = read(file, text.data() + length, text.size() - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  close(file);
  text[length] = '\0';
  return length > 0;
}

// A file that holds one number ("max" for none); false when there is no number.
bool readNumber(const char* path, std::uint64_t& number) noexcept {
  Text text;
  if (!readText(path, text)) return false;
  char* end = nullptr;
  errno = 0;
  number = std::strtoull(text.data(), &end, 10);
  return end != text.data() && errno == 0;
}

// The value of `key` in a file of "key value" lines; 0 when it is not there.
std::uint64_t readStat(const char* path, std::string_view key) noexcept {
  Text text;
  if (!readText(path, text)) return 0;
  for (const char* line = text.data(); *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string_view row(line,
                               end == nullptr ? std::strlen(line) : static_cast<std::size_t>(end - line));
    if (row.size() > key.size() && row.substr(0, key.size()) == key && row[key.size()] == ' ') {
      return std::strtoull(row.data() + key.size() + 1, nullptr, 10);
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return 0;
}

// One version of the memory controller: where its hierarchy is mounted and
// what its files are called.
struct Hierarchy {
  bool mounted = false;
  std::string root;  // the cgroup shown at the mount point
  std::string mountPoint;
};

struct Version {
  const char* limit;
  const char* usage;
  const char* reclaimableStat;  // page cache the kernel reclaims before it kills
};
constexpr Version kVersion2{"memory.max", "memory.current", "inactive_file"};
constexpr Version kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// Mount points do not move while the process runs: they are read once (for
// each testing root).
struct Mounts {
  bool read = false;
  std::string under;
  Hierarchy version2;
  Hierarchy version1;
};
std::mutex mountsMutex;
Mounts mounts;

// The mount's path fields escape spaces and the like as \ooo.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Whether a comma-separated list holds `wanted`.
bool listHas(std::string_view list, std::string_view wanted) noexcept {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (list.substr(at, comma - at) == wanted) return true;
    at = comma + 1;
  }
  return false;
}

Mounts readMounts(const std::string& under) {
  Mounts found;
  found.read = true;
  found.under = under;
  std::ifstream mountInfo(under + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountInfo, line)) {
    // id parent device root mount-point options [optional fields] - type source super-options
    std::stringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field, type, source, superOptions;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> superOptions;
    Hierarchy* hierarchy = type == "cgroup2"                                     ? &found.version2
                           : type == "cgroup" && listHas(superOptions, "memory") ? &found.version1
                                                                                 : nullptr;
    if (hierarchy != nullptr && !hierarchy->mounted) {
      *hierarchy = {true, unescaped(root), under + unescaped(mountPoint)};
    }
  }
  return found;
}

// The hierarchy's mount, copied out for one request; false where there is none.
bool mountOf(bool version2, const std::string& under, std::string& root, std::string& mountPoint) noexcept {
  try {
    std::lock_guard lock(mountsMutex);
    if (!mounts.read || mounts.under != under) mounts = readMounts(under);
    const Hierarchy& hierarchy = version2 ? mounts.version2 : mounts.version1;
    root = hierarchy.root;
    mountPoint = hierarchy.mountPoint;
    return hierarchy.mounted;
  } catch (...) {
    // Without memory to read the mounts, nothing is known of the cgroups.
    return false;
  }
}

// A cgroup's limit and what is in use there; false where it has no limit
// below physical memory, which is no tighter than the machine.
bool limitBelowMachine(const char* folder, const Version& version, std::uint64_t physicalBytes,
                       std::uint64_t& limit, std::uint64_t& usage) noexcept {
  Path path;
  if (!join(path, folder, version.limit) || !readNumber(path.data(), limit) || limit >= physicalBytes)
    return false;
  usage = 0;
  if (join(path, folder, version.usage)) readNumber(path.data(), usage);
  return true;
}

// Whether `bytes` fit in what the cgroup in `folder` leaves.
bool fitsInCgroup(const char* folder, const Version& version, std::uint64_t bytes,
                  std::uint64_t physicalBytes) noexcept {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
  if (!limitBelowMachine(folder, version, physicalBytes, limit, usage)) return true;
  if (usage < limit && bytes <= limit - usage) return true;
  // Close to the limit: the page cache in use is the kernel's to reclaim first.
  Path path;
  const std::uint64_t reclaimable =
      join(path, folder, "memory.stat") ? readStat(path.data(), version.reclaimableStat) : 0;
  const std::uint64_t used = usage - std::min(usage, reclaimable);
  return used < limit && bytes <= limit - used;
}

// Whether `visit(folder, version)` holds for the process's cgroup of this
// version and every one above it, up to the top of the mount.
template <typename Visit>
bool everyCgroupInHierarchy(bool version2, std::string_view cgroup, const std::string& under,
                            Visit& visit) noexcept {
  std::string root;
  std::string mountPoint;
  if (!mountOf(version2, under, root, mountPoint)) return true;
  // The path is the cgroup's from the hierarchy's root; the mount shows `root`.
  if (root != "/" && cgroup.substr(0, root.size()) == root) cgroup.remove_prefix(root.size());
  while (!cgroup.empty() && cgroup.back() == '/') cgroup.remove_suffix(1);
  Path folder;
  const int length = std::snprintf(folder.data(), folder.size(), "%s%.*s", mountPoint.c_str(),
                                   static_cast<int>(cgroup.size()), cgroup.data());
  if (length < 0 || static_cast<std::size_t>(length) >= folder.size()) return true;
  const Version& version = version2 ? kVersion2 : kVersion1;
  for (;;) {
    if (!visit(static_cast<const char*>(folder.data()), version)) return false;
    char* parent = std::strrchr(folder.data(), '/');
    if (parent == nullptr || static_cast<std::size_t>(parent - folder.data()) < mountPoint.size())
      return true;
    *parent = '\0';
  }
}

// The same for every memory cgroup of this process: a line "0::PATH" of
// /proc/self/cgroup for v2 and "ID:memory,...:PATH" for v1's memory controller.
template <typename Visit>
bool everyCgroup(Visit visit) noexcept {
  const std::string under = cgroupFilesRoot();
  Path path;
  Text text;
  if (!join(path, under.c_str(), "proc/self/cgroup") || !readText(path.data(), text)) return true;
  for (const char* line = text.data(); *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string_view row(line,
                               end == nullptr ? std::strlen(line) : static_cast<std::size_t>(end - line));
    const std::size_t first = row.find(':');
    const std::size_t second = first == std::string_view::npos ? first : row.find(':', first + 1);
    if (second != std::string_view::npos) {
      const std::string_view controllers = row.substr(first + 1, second - first - 1);
      const std::string_view cgroup = row.substr(second + 1);
      const bool version2 = row.substr(0, first) == "0" && controllers.empty();
      if ((version2 || listHas(controllers, "memory")) &&
          !everyCgroupInHierarchy(version2, cgroup, under, visit)) {
        return false;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return true;
}

bool fitsInCgroups(std::uint64_t bytes, std::uint64_t physicalBytes) noexcept {
  return everyCgroup([&](const char* folder, const Version& version) {
    return fitsInCgroup(folder, version, bytes, physicalBytes);
  });
}

// What RLIMIT_AS leaves of the address space; the size in use is the first
// field of /proc/self/statm, in pages.
bool fitsInAddressSpace(std::uint64_t bytes, std::uint64_t pageBytes) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  std::uint64_t pages = 0;
  if (!readNumber("/proc/self/statm", pages)) return true;
  const std::uint64_t used = pages * pageBytes + kReservedAddressSpace;
  return used < limit.rlim_cur && bytes <= limit.rlim_cur - used;
}

}  // namespace

bool processCanHave(std::size_t bytes) noexcept { return processCanHave(bytes, bytes); }

bool processCanHave(std::size_t memory, std::size_t addressSpace) noexcept {
  const long pageBytes = sysconf(_SC_PAGESIZE);
  const long physicalPages = sysconf(_SC_PHYS_PAGES);
  if (pageBytes <= 0 || physicalPages <= 0) return true;
  const auto page = static_cast<std::uint64_t>(pageBytes);
  const auto physicalBytes = static_cast<std::uint64_t>(physicalPages) * page;
  return memory < physicalBytes && fitsInAddressSpace(addressSpace, page) &&
         fitsInCgroups(memory, physicalBytes);
}

bool tightestMemoryCgroup(CgroupMemory& tightest) noexcept {
  const long pageBytes = sysconf(_SC_PAGESIZE);
  const long physicalPages = sysconf(_SC_PHYS_PAGES);
  if (pageBytes <= 0 || physicalPages <= 0) return false;
  const auto physicalBytes =
      static_cast<std::uint64_t>(physicalPages) * static_cast<std::uint64_t>(pageBytes);
  const auto left = [](const CgroupMemory& cgroup) {
    return cgroup.limit - std::min(cgroup.limit, cgroup.usage);
  };
  bool found = false;
  everyCgroup([&](const char* folder, const Version& version) {
    CgroupMemory cgroup{};
    if (limitBelowMachine(folder, version, physicalBytes, cgroup.limit, cgroup.usage) &&
        (!found || left(cgroup) < left(tightest))) {
      tightest = cgroup;
      found = true;
    }
    return true;
  });
  return found;
}

void setCgroupFilesRoot(const char* root) {
  std::lock_guard lock(cgroupRootMutex);
  cgroupRoot = root == nullptr ? "" : root;
}

bool addressSpaceLimited() noexcept {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

namespace {

std::mutex grantMutex;

// One region of kReservedMappings pages whose protection alternates, so that
// the kernel keeps each page a mapping of its own; given up with one munmap.
class MappingReserve {
 public:
  MappingReserve() noexcept { hold(); }
  MappingReserve(const MappingReserve&) = delete;
  MappingReserve& operator=(const MappingReserve&) = delete;

  bool hold() noexcept {
    std::lock_guard lock(mutex_);
    if (region_ != nullptr) return true;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, kReservedMappings * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    // Each change splits the region: it fails where the process has no mapping left.
    for (std::size_t i = 1; i < kReservedMappings; i += 2) {
      if (mprotect(static_cast<char*>(region) + i * page, page, PROT_READ) != 0) {
        munmap(region, kReservedMappings * page);
        return false;
      }
    }
    region_ = region;
    return true;
  }

  void giveUp() noexcept {
    std::lock_guard lock(mutex_);
    if (region_ == nullptr) return;
    munmap(region_, kReservedMappings * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    region_ = nullptr;
  }

 private:
  std::mutex mutex_;
  void* region_ = nullptr;
};

MappingReserve mappingReserve;

}  // namespace

MemoryGrant::MemoryGrant(std::size_t bytes) noexcept : lock_(grantMutex), granted_(processCanHave(bytes)) {}

bool holdMappingReserve() noexcept { return mappingReserve.hold(); }

void giveUpMappingReserve() noexcept { mappingReserve.giveUp(); }

}  // namespace lunvaris::platform
