#pragma once

// A file of the kernel's (/proc, a cgroup's), opened once and kept, and read
// from its start on every request: a check that reads it goes on seeing it
// when the process has no descriptor left. A descriptor that no longer holds
// the file it opened (a host closed it and opened another under its number) is
// never closed by it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

namespace lunvaris::platform {

class KernelFile {
 public:
  KernelFile() noexcept = default;
  /// Opens `path` for reading, close-on-exec, with `flags` besides.
  KernelFile(const char* path, int flags = 0) noexcept;
  ~KernelFile();
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;

  bool isOpen() const noexcept { return descriptor_ >= 0; }
  /// Whether the file was not opened because there is none: the kernel has no
  /// such thing, which is not the same as a file that could not be opened.
  bool absent() const noexcept;
  int descriptor() const noexcept { return descriptor_; }
  /// The file's text from its start, NUL-terminated in `text`; false where it
  /// cannot be read (not open, gone, an error) or says nothing.
  bool read(std::span<char> text) const noexcept;
  /// The same for a file of any length, appended to `text`.
  bool readAll(std::string& text) const;

 private:
  void close() noexcept;

  int descriptor_ = -1;
  int error_ = 0;  // of the open, where it failed
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace lunvaris::platform
