#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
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

// The mapping that the last large data object left behind, kept for the next
// one of the same size: a host that reads back every frame then pays neither
// the page faults nor the kernel's zeroing of fresh pages each time. Data
// objects end on any thread, hence the lock.
std::mutex keptMappingMutex;
std::uint8_t* keptMapping = nullptr;
std::size_t keptMappingSize = 0;

std::uint8_t* takeKeptMapping(std::size_t size) noexcept {
  std::lock_guard lock(keptMappingMutex);
  if (keptMapping == nullptr || keptMappingSize != size) return nullptr;
  return std::exchange(keptMapping, nullptr);
}

void keepMapping(std::uint8_t* bytes, std::size_t size) noexcept {
  std::uint8_t* dropped = bytes;
  std::size_t droppedSize = size;
  {
    std::lock_guard lock(keptMappingMutex);
    std::swap(dropped, keptMapping);
    std::swap(droppedSize, keptMappingSize);
  }
  if (dropped != nullptr) munmap(dropped, droppedSize);
}

}  // namespace

DataStorage DataStorage::make(std::size_t size) noexcept {
  if (size == 0) return {};
  if (size >= kMappedStorageBytes) {
    if (std::uint8_t* kept = takeKeptMapping(size)) return DataStorage(kept, size, Kind::KeptMapping);
    return DataStorage(mapHugePages(size), size, Kind::FreshMapping);
  }
  return DataStorage(static_cast<std::uint8_t*>(std::malloc(size)), size, Kind::Heap);
}

DataStorage::DataStorage(DataStorage&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      kind_(other.kind_) {}

DataStorage& DataStorage::operator=(DataStorage&& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  std::swap(kind_, other.kind_);
  return *this;
}

DataStorage::~DataStorage() {
  if (bytes_ == nullptr) return;
  if (kind_ == Kind::Heap) {
    std::free(bytes_);
  } else {
    keepMapping(bytes_, size_);
  }
}

}  // namespace lunvaris::platform
