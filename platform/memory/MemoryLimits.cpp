// What memory this process can still have: physical memory, its memory
// cgroups (v2 and v1) and RLIMIT_AS, read from the kernel on every request.
// The files read are opened once and kept, so that a process whose descriptor
// table is full is still checked; a check that cannot read what it needs refuses.

#include "platform/memory/MemoryLimits.h"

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
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory/KernelFile.h"
#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform {
namespace {

// What a small file of the kernel's says, read whole, NUL-terminated.
using Text = std::array<char, 16384>;

bool parseNumber(const char* text, std::uint64_t& number) noexcept {
  char* end = nullptr;
  errno = 0;
  number = std::strtoull(text, &end, 10);
  return end != text && errno == 0;
}

// A file that holds one number; false where it cannot be read or holds none.
bool readNumber(const KernelFile& file, std::uint64_t& number) noexcept {
  Text text;
  return file.read(text) && parseNumber(text.data(), number);
}

// A cgroup's limit, the largest number for "max" (none); false where it
// cannot be read or says anything else.
bool readLimit(const KernelFile& file, std::uint64_t& limit) noexcept {
  Text text;
  if (!file.read(text)) return false;
  if (std::strncmp(text.data(), "max", 3) == 0) {
    limit = UINT64_MAX;
    return true;
  }
  return parseNumber(text.data(), limit);
}

// The value of `key` in a file of "key value" lines; 0 when it is not there
// or cannot be read, which counts nothing as reclaimable.
std::uint64_t readStat(const KernelFile& file, std::string_view key) noexcept {
  Text text;
  if (!file.read(text)) return 0;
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

// The files of one cgroup on the way from the process's own up to the top
// of its hierarchy's mount.
struct CgroupFiles {
  KernelFile limit;
  KernelFile usage;
  KernelFile stat;
};

// What the checks read, opened once and kept. The files of /proc/self are a
// process's own: a child of fork() opens its own. A cgroup's are opened anew
// when the process has moved to another. Guarded by keptMutex.
struct KeptFiles {
  pid_t process = 0;  // that opened them
  std::string under;  // the root the cgroup files are read under ("" for "/")
  // Mount points do not move while the process runs: they are read once.
  bool mountsRead = false;
  Hierarchy version2;
  Hierarchy version1;
  KernelFile ownCgroups;    // proc/self/cgroup, under the root
  KernelFile addressSpace;  // /proc/self/statm
  // What ownCgroups said when the cgroups' files were opened; those of the
  // process's own cgroup come first in each list.
  bool cgroupsOpen = false;
  std::string cgroupsRead;
  std::vector<CgroupFiles> version2Cgroups;
  std::vector<CgroupFiles> version1Cgroups;
};

ForkSafeMutex keptMutex{LockLevel::Leaf};

// Never destroyed: threads may still check while the process exits.
KeptFiles* keptFiles() noexcept {
  static KeptFiles* const files = new (std::nothrow) KeptFiles();
  return files;
}

// Whether the file is open, or there is none to open; tries again where an
// earlier open failed.
bool opened(KernelFile& file, const std::string& path) noexcept {
  if (!file.isOpen() && !file.absent()) file = KernelFile(path.c_str());
  return file.isOpen() || file.absent();
}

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

// False where the mounts cannot be read now.
bool readMounts(KeptFiles& kept) {
  const KernelFile file((kept.under + "/proc/self/mountinfo").c_str());
  std::string text;
  if (!file.absent() && !file.readAll(text)) return false;
  std::stringstream mountInfo(text);
  std::string line;
  while (std::getline(mountInfo, line)) {
    // id parent device root mount-point options [optional fields] - type source super-options
    std::stringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field, type, source, superOptions;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> superOptions;
    Hierarchy* hierarchy = type == "cgroup2"                                     ? &kept.version2
                           : type == "cgroup" && listHas(superOptions, "memory") ? &kept.version1
                                                                                 : nullptr;
    if (hierarchy != nullptr && !hierarchy->mounted) {
      *hierarchy = {true, unescaped(root), kept.under + unescaped(mountPoint)};
    }
  }
  kept.mountsRead = true;
  return true;
}

// Opens the files of the process's cgroup of this version and of every one
// above it, up to the top of the mount; false where one cannot be opened.
bool openCgroups(KeptFiles& kept, bool version2, std::string_view cgroup) {
  const Hierarchy& hierarchy = version2 ? kept.version2 : kept.version1;
  if (!hierarchy.mounted) return true;
  // The path is the cgroup's from the hierarchy's root; the mount shows `root`.
  if (hierarchy.root != "/" && cgroup.substr(0, hierarchy.root.size()) == hierarchy.root)
    cgroup.remove_prefix(hierarchy.root.size());
  while (!cgroup.empty() && cgroup.back() == '/') cgroup.remove_suffix(1);
  const Version& version = version2 ? kVersion2 : kVersion1;
  std::vector<CgroupFiles>& cgroups = version2 ? kept.version2Cgroups : kept.version1Cgroups;
  std::string folder = hierarchy.mountPoint + std::string(cgroup);
  for (;;) {
    CgroupFiles files;
    if (!opened(files.limit, folder + "/" + version.limit) ||
        !opened(files.usage, folder + "/" + version.usage) || !opened(files.stat, folder + "/memory.stat")) {
      return false;
    }
    cgroups.push_back(std::move(files));
    const std::size_t parent = folder.rfind('/');
    if (parent == std::string::npos || parent < hierarchy.mountPoint.size()) return true;
    folder.resize(parent);
  }
}

// Opens what the checks read where it is not open yet, and a cgroup's files
// anew once the process has moved; false where something needed cannot be
// opened now (it is tried again at the next request).
bool keepFilesOpen(KeptFiles& kept) noexcept try {
  if (kept.process != getpid()) {
    std::string under = std::move(kept.under);
    kept = KeptFiles{};
    kept.under = std::move(under);
    kept.process = getpid();
  }
  opened(kept.addressSpace, "/proc/self/statm");
  if (!opened(kept.ownCgroups, kept.under + "/proc/self/cgroup")) return false;
  // A kernel without cgroups.
  if (kept.ownCgroups.absent()) return true;
  Text text;
  if (!kept.ownCgroups.read(text)) return false;
  if (kept.cgroupsOpen && kept.cgroupsRead == text.data()) return true;
  if (!kept.mountsRead && !readMounts(kept)) return false;
  kept.cgroupsOpen = false;
  kept.version2Cgroups.clear();
  kept.version1Cgroups.clear();
  // A line "0::PATH" for v2 and "ID:memory,...:PATH" for v1's memory controller.
  for (const char* line = text.data(); *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string_view row(line,
                               end == nullptr ? std::strlen(line) : static_cast<std::size_t>(end - line));
    const std::size_t first = row.find(':');
    const std::size_t second = first == std::string_view::npos ? first : row.find(':', first + 1);
    if (second != std::string_view::npos) {
      const std::string_view controllers = row.substr(first + 1, second - first - 1);
      const bool version2 = row.substr(0, first) == "0" && controllers.empty();
      if ((version2 || listHas(controllers, "memory")) &&
          !openCgroups(kept, version2, row.substr(second + 1)))
        return false;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  kept.cgroupsRead = text.data();
  kept.cgroupsOpen = true;
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// Whether `bytes` fit in what the cgroup leaves; false where that cannot be
// told. A limit no lower than physical memory is no tighter than the machine.
bool fitsInCgroup(const CgroupFiles& cgroup, const Version& version, std::uint64_t bytes,
                  std::uint64_t physicalBytes) noexcept {
  // No limit at this level (the top of a v2 hierarchy has none).
  if (cgroup.limit.absent()) return true;
  std::uint64_t limit = 0;
  if (!readLimit(cgroup.limit, limit)) return false;
  if (limit >= physicalBytes) return true;
  std::uint64_t usage = 0;
  if (!readNumber(cgroup.usage, usage)) return false;
  if (usage < limit && bytes <= limit - usage) return true;
  // Close to the limit: the page cache in use is the kernel's to reclaim first.
  const std::uint64_t reclaimable = readStat(cgroup.stat, version.reclaimableStat);
  const std::uint64_t used = usage - std::min(usage, reclaimable);
  return used < limit && bytes <= limit - used;
}

bool fitsInCgroups(const KeptFiles& kept, std::uint64_t bytes, std::uint64_t physicalBytes) noexcept {
  const auto fit = [&](const std::vector<CgroupFiles>& cgroups, const Version& version) {
    return std::all_of(cgroups.begin(), cgroups.end(), [&](const CgroupFiles& cgroup) {
      return fitsInCgroup(cgroup, version, bytes, physicalBytes);
    });
  };
  return fit(kept.version2Cgroups, kVersion2) && fit(kept.version1Cgroups, kVersion1);
}

// What RLIMIT_AS leaves of the address space; the size in use is the first
// field of /proc/self/statm, in pages.
bool fitsInAddressSpace(const KeptFiles& kept, std::uint64_t bytes, std::uint64_t pageBytes) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  std::uint64_t pages = 0;
  if (!readNumber(kept.addressSpace, pages)) return false;
  const std::uint64_t used = pages * pageBytes + kReservedAddressSpace;
  return used < limit.rlim_cur && bytes <= limit.rlim_cur - used;
}

}  // namespace

bool processCanHave(std::size_t bytes) noexcept { return processCanHave(bytes, bytes); }

bool processCanHave(std::size_t memory, std::size_t addressSpace) noexcept {
  const long pageBytes = sysconf(_SC_PAGESIZE);
  const long physicalPages = sysconf(_SC_PHYS_PAGES);
  if (pageBytes <= 0 || physicalPages <= 0) return false;
  const auto page = static_cast<std::uint64_t>(pageBytes);
  const auto physicalBytes = static_cast<std::uint64_t>(physicalPages) * page;
  if (memory >= physicalBytes) return false;
  std::lock_guard lock(keptMutex);
  KeptFiles* const kept = keptFiles();
  return kept != nullptr && keepFilesOpen(*kept) && fitsInAddressSpace(*kept, addressSpace, page) &&
         fitsInCgroups(*kept, memory, physicalBytes);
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
  std::lock_guard lock(keptMutex);
  KeptFiles* const kept = keptFiles();
  if (kept == nullptr || !keepFilesOpen(*kept)) return false;
  bool found = false;
  for (const auto* cgroups : {&kept->version2Cgroups, &kept->version1Cgroups}) {
    for (const CgroupFiles& files : *cgroups) {
      CgroupMemory cgroup{};
      // Only a limit tighter than the machine counts, as for the checks.
      if (files.limit.absent() || !readLimit(files.limit, cgroup.limit) || cgroup.limit >= physicalBytes ||
          !readNumber(files.usage, cgroup.usage)) {
        continue;
      }
      if (!found || left(cgroup) < left(tightest)) {
        tightest = cgroup;
        found = true;
      }
    }
  }
  return found;
}

void setCgroupFilesRoot(const char* root) {
  std::lock_guard lock(keptMutex);
  KeptFiles* const kept = keptFiles();
  if (kept == nullptr) return;
  *kept = KeptFiles{};
  kept->under = root == nullptr ? "" : root;
}

bool addressSpaceLimited() noexcept {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

namespace {

ForkSafeMutex grantMutex{LockLevel::MemoryGrant};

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
  ForkSafeMutex mutex_{LockLevel::Leaf};
  void* region_ = nullptr;
};

MappingReserve mappingReserve;

}  // namespace

MemoryGrant::MemoryGrant(std::size_t bytes) noexcept : lock_(grantMutex), granted_(processCanHave(bytes)) {}

bool holdMappingReserve() noexcept { return mappingReserve.hold(); }

void giveUpMappingReserve() noexcept { mappingReserve.giveUp(); }

}  // namespace lunvaris::platform
