/*
 * Opens a kernel file and records its device and inode, which close() compares before it gives the
 * descriptor back. Moves hand over descriptor and identity together and leave the source at -1, so
 * one object owns them. Both readers use pread from offset 0, so repeated reads need no seek.
 */
#include "platform/memory/KernelFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lunvaris::platform {

KernelFile::KernelFile(const char* path, int flags) noexcept
    : descriptor_(open(path, O_RDONLY | O_CLOEXEC | flags)), error_(descriptor_ < 0 ? errno : 0) {
  struct stat file {};
  if (descriptor_ < 0) return;
  if (fstat(descriptor_, &file) != 0) {
    // Saved before ::close can overwrite errno; without a recorded identity, close() could not
    // match this file.
    error_ = errno;
    ::close(std::exchange(descriptor_, -1));
    return;
  }
  device_ = file.st_dev;
  inode_ = file.st_ino;
}

KernelFile::~KernelFile() { close(); }

KernelFile::KernelFile(KernelFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      error_(other.error_),
      device_(other.device_),
      inode_(other.inode_) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    error_ = other.error_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void KernelFile::close() noexcept {
  if (descriptor_ < 0) return;
  struct stat file {};
  if (fstat(descriptor_, &file) == 0 && file.st_dev == device_ && file.st_ino == inode_) ::close(descriptor_);
  descriptor_ = -1;
}

bool KernelFile::absent() const noexcept {
  // A default-constructed object has error_ 0, so it is neither open nor absent.
  return descriptor_ < 0 && (error_ == ENOENT || error_ == ENOTDIR);
}

bool KernelFile::read(std::span<char> text) const noexcept {
  if (descriptor_ < 0 || text.empty()) return false;
  std::size_t length = 0;
  // One byte is kept for the NUL: a 16384-byte buffer takes at most 16383, and longer text is cut
  // there without an error.
  while (length < text.size() - 1) {
    const ssize_t got =
        pread(descriptor_, text.data() + length, text.size() - 1 - length, static_cast<off_t>(length));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  text[length] = '\0';
  return length > 0;
}

bool KernelFile::readAll(std::string& text) const {
  if (descriptor_ < 0) return false;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(descriptor_, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    // Chunks appended before the error stay in `text`.
    if (got < 0) return false;
    if (got == 0) return at > 0;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace lunvaris::platform
