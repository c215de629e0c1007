#pragma once

// Files a host holds open, as many as it can get up to a count: what fills
// the process's descriptor table in a test.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace lunvaris::testing {

class HostFiles {
 public:
  explicit HostFiles(std::size_t most) {
    while (files_.size() < most) {
      const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (file < 0) break;
      files_.push_back(file);
    }
  }
  ~HostFiles() { closeSome(files_.size()); }
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  std::size_t count() const { return files_.size(); }
  void closeSome(std::size_t count) {
    for (; count > 0 && !files_.empty(); --count) {
      close(files_.back());
      files_.pop_back();
    }
  }

 private:
  std::vector<int> files_;
};

}  // namespace lunvaris::testing
