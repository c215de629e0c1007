// The memory of kCFAllocatorDefault, which data objects take over.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "platform/CoreFoundation.h"
#include "platform/MemoryLimits.h"

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this glibc's malloc serves a size again from memory freed before; above
// it every allocation is a fresh mapping that faults in one small page at a time.
constexpr std::size_t kMappedBlockBytes = std::size_t{32} << 20;

// Every block starts with this, so that giving it back needs only its address.
// Its size keeps what follows aligned for any vector load.
struct alignas(64) BlockHeader {
  std::size_t blockBytes;  // header included
  bool mapped;
};

// A fresh mapping aligned to huge pages and asked to use them: a few faults,
// each handing over a zeroed huge page, instead of one fault per small page.
void* mapHugePages(std::size_t size) noexcept {
  const std::size_t reserved = size + kHugePageBytes;
  void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::uintptr_t end = start + reserved;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Only advice: without huge pages the mapping still works.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// The mapping that the last large block left behind, kept for the next block
// of the same size: a host that reads back every frame then pays neither the
// page faults nor the kernel's zeroing of fresh pages each time. Blocks are
// given back on any thread, hence the lock.
std::mutex keptMappingMutex;
void* keptMapping = nullptr;
std::size_t keptMappingBytes = 0;

void* takeKeptMapping(std::size_t size) noexcept {
  std::lock_guard lock(keptMappingMutex);
  if (keptMapping == nullptr || keptMappingBytes != size) return nullptr;
  return std::exchange(keptMapping, nullptr);
}

void keepMapping(void* mapping, std::size_t size) noexcept {
  void* dropped = mapping;
  std::size_t droppedBytes = size;
  {
    std::lock_guard lock(keptMappingMutex);
    std::swap(dropped, keptMapping);
    std::swap(droppedBytes, keptMappingBytes);
  }
  if (dropped != nullptr) munmap(dropped, droppedBytes);
}

}  // namespace

void* CFAllocatorAllocate(CFAllocatorRef, CFIndex size, CFOptionFlags) noexcept {
  std::size_t blockBytes = 0;
  if (size <= 0 || __builtin_add_overflow(static_cast<std::size_t>(size), sizeof(BlockHeader), &blockBytes)) {
    return nullptr;
  }
  const bool mapped = blockBytes >= kMappedBlockBytes;
  void* block = nullptr;
  if (mapped) {
    block = takeKeptMapping(blockBytes);
    // Fresh memory is refused up front where the process cannot have it: it
    // would be granted, then fail at the first write.
    if (block == nullptr && lunvaris::platform::processCanHave(blockBytes)) block = mapHugePages(blockBytes);
  } else {
    block = std::aligned_alloc(alignof(BlockHeader), (blockBytes + 63) & ~std::size_t{63});
  }
  if (block == nullptr) return nullptr;
  auto* header = new (block) BlockHeader{blockBytes, mapped};
  return header + 1;
}

void CFAllocatorDeallocate(CFAllocatorRef, void* bytes) noexcept {
  if (bytes == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(bytes) - 1;
  if (header->mapped) {
    keepMapping(header, header->blockBytes);
  } else {
    std::free(header);
  }
}
