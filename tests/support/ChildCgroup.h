/*
 * Finds where the kernel exposes the process's own memory cgroup, v2 or v1, and makes a limited
 * directory below it. The cgroup's path and its mount point come from two /proc tables, matched by
 * hierarchy; a mount where a step fails adds its reason and the search goes on. The process to be
 * limited calls join() itself, and the object must outlive it, since only an empty cgroup can be
 * removed.
 */
#pragma once

// A memory cgroup below the test's own, made by the test.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace lunvaris::testing {

// A memory cgroup below the test's own, with a limit; unset where the machine
// does not let the test make one, with the reason.
class ChildCgroup {
 public:
  static std::unique_ptr<ChildCgroup> make(std::uint64_t limit, std::string& why) {
    std::map<std::string, std::string> cgroups;  // "0" for v2, "memory" for v1
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      // A line reads id:controllers:path, so "4:cpu,memory:/jobs" stores "/jobs" under "memory"
      // and "0::/jobs" stores it under "0".
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (line.substr(0, first) == "0" && controllers.empty()) cgroups["0"] = line.substr(second + 1);
      // The added commas let only a whole controller name match, wherever it stands in the list.
      if (("," + controllers + ",").find(",memory,") != std::string::npos)
        cgroups["memory"] = line.substr(second + 1);
    }
    std::ifstream mountInfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountInfo, line);) {
      std::stringstream fields(line);
      std::string id, parent, device, root, mountPoint, options, field, type, source, superOptions;
      fields >> id >> parent >> device >> root >> mountPoint >> options;
      // The optional fields vary in number, so they are skipped up to the "-" that ends them.
      while (fields >> field && field != "-") {
      }
      fields >> type >> source >> superOptions;
      const bool version1 =
          type == "cgroup" && ("," + superOptions + ",").find(",memory,") != std::string::npos;
      const char* key = type == "cgroup2" ? "0" : version1 ? "memory" : nullptr;
      // A mount of a subtree is passed over: the cgroup path counts from the hierarchy's root, so
      // the joined path would be wrong.
      if (key == nullptr || cgroups.count(key) == 0 || root != "/") continue;
      const std::string folder = mountPoint + cgroups[key] + "/lunvaris-test-" + std::to_string(getpid());
      const char* limitFile = version1 ? "memory.limit_in_bytes" : "memory.max";
      if (mkdir(folder.c_str(), 0755) != 0) {
        why += folder + ": " + std::strerror(errno) + "; ";
        continue;
      }
      // Owns the directory from here on, so each failure below also removes it.
      auto cgroup = std::unique_ptr<ChildCgroup>(new ChildCgroup(folder, limitFile));
      if (!std::filesystem::exists(folder + "/" + limitFile)) {
        why += folder + " has no " + limitFile + " (the memory controller is not enabled below); ";
        continue;
      }
      if (!cgroup->setLimit(limit)) {
        why += folder + ": cannot set " + limitFile + "; ";
        continue;
      }
      // With swap left on, memory over the limit could move there instead of hitting the limit.
      if (!version1 && std::filesystem::exists(folder + "/memory.swap.max"))
        cgroup->write("memory.swap.max", "0");
      return cgroup;
    }
    if (why.empty()) why = "no memory cgroup of this process is mounted where the test can see it";
    return nullptr;
  }

  // Waits about one second at most, 100 tries of 10 ms; any error but EBUSY ends it at once.
  ~ChildCgroup() {
    // The child has ended; its memory may take a moment to be let go.
    for (int attempt = 0; attempt < 100 && rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++attempt)
      usleep(10000);
  }

  // Moves the calling process into the cgroup.
  bool join() const { return write("cgroup.procs", std::to_string(getpid())); }
  bool setLimit(std::uint64_t limit) const { return write(limitFile_, std::to_string(limit)); }

 private:
  ChildCgroup(std::string folder, const char* limitFile)
      : folder_(std::move(folder)), limitFile_(limitFile) {}

  // The kernel judges a value when it is written, so without the flush a refusal would not show in
  // good().
  bool write(const std::string& file, const std::string& value) const {
    std::ofstream out(folder_ + "/" + file);
    out << value;
    out.flush();
    return out.good();
  }

  std::string folder_;
  const char* limitFile_;
};

}  // namespace lunvaris::testing
