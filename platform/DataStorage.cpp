#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/PlatformInternals.h"

namespace lunvaris::platform {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this glibc's malloc serves a size again from memory freed before; above
// it every allocation is a fresh mapping that faults in one small page at a time.
constexpr std::size_t kMappedStorageBytes = std::size_t{32} << 20;

// A fresh mapping aligned to huge pages and asked to use them: a few faults,
// each handing over a zeroed huge page, instead of one fault per small page.
std::uint8_t* mapHugePages(std::size_t size) noexcept {
  const std::size_t reserved = size + kHugePageBytes;
  void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::uintptr_t end = start + reserved;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  auto* bytes = reinterpret_cast<std::uint8_t*>(aligned);
  // Only advice: without huge pages the mapping still works.
  madvise(bytes, size, MADV_HUGEPAGE);
  return bytes;
}

}  // namespace

DataStorage DataStorage::make(std::size_t size) noexcept {
  if (size == 0) return {};
  if (size >= kMappedStorageBytes) return DataStorage(mapHugePages(size), size, true);
  return DataStorage(static_cast<std::uint8_t*>(std::malloc(size)), size, false);
}

DataStorage::DataStorage(DataStorage&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(other.mapped_) {}

DataStorage& DataStorage::operator=(DataStorage&& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
  return *this;
}

DataStorage::~DataStorage() {
  if (bytes_ == nullptr) return;
  if (mapped_) {
    munmap(bytes_, size_);
  } else {
    std::free(bytes_);
  }
}

}  // namespace lunvaris::platform
