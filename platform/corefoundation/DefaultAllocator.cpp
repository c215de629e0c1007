// The memory of kCFAllocatorDefault, which data objects (read-back results) take over.
//
// Large blocks are mappings of their own, and a freed one is kept for the next
// block of its size: a host that reads back every frame then pays neither the
// page faults nor the kernel's zeroing of fresh pages, whatever else it
// allocates between frames. What is kept is bounded (kKeptBlocks, kKeptBytes);
// a block that is not kept goes back to the system at once.

#include "platform/corefoundation/DefaultAllocator.h"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

#include "platform/memory/MemoryLimits.h"
#include "platform/memory/PixelMemory.h"
#include "platform/objects/ForkSafeMutex.h"

namespace {

// Below this glibc's malloc serves a size again from memory freed before (its
// default mmap threshold); from here on blocks are mappings of ours.
constexpr std::size_t kMappedBlockBytes = std::size_t{128} << 10;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// From here on fresh blocks are asked of the process's memory limits first.
constexpr std::size_t kCheckedBlockBytes = std::size_t{32} << 20;
// What a process keeps at most once its results are gone: two results of
// 8192 x 8192, or four smaller ones.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kKeptBytes = std::size_t{512} << 20;

// Every block starts with this, so that giving it back needs only its address.
// Its size keeps what follows aligned for any vector load.
struct alignas(64) BlockHeader {
  std::size_t mappingBytes;  // 0 for a block from malloc
};

// Whether a transparent_hugepage setting ("always [madvise] never") has one of
// `words` selected.
bool settingIsOneOf(const char* path, std::initializer_list<const char*> words) noexcept {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  for (const char* word : words) {
    char selected[32];
    std::snprintf(selected, sizeof selected, "[%s]", word);
    if (read && std::strstr(line, selected) != nullptr) return true;
  }
  return false;
}

// Advice for huge pages pays only where the kernel then hands them out without
// compacting memory first: with defrag "madvise" or "defer+madvise" an advised
// fault waits for compaction, which made a first read-back several times as
// slow as malloc + memcpy (BM_FirstGetTextureBytes). With "defer" or "never" it
// takes a free huge page or falls back at once. Read when the library is
// loaded, before any host thread can reach it: a value made at its first use
// would be a lock of its own while it is made, one a child of fork() could
// find held.
const bool hugePagesWithoutCompaction =
    settingIsOneOf("/sys/kernel/mm/transparent_hugepage/enabled", {"always", "madvise"}) &&
    settingIsOneOf("/sys/kernel/mm/transparent_hugepage/defrag", {"defer", "never"});

std::size_t roundUp(std::size_t bytes, std::size_t multiple) noexcept {
  return (bytes + multiple - 1) / multiple * multiple;
}

// A fresh mapping of `bytes` (whole pages), aligned to huge pages where they are used.
void* mapFresh(std::size_t bytes) noexcept {
  const bool huge = bytes >= kHugePageBytes && hugePagesWithoutCompaction;
  if (!huge) {
    // Its owner writes every byte at once: small pages faulted in with the
    // mapping save a trap each (BM_FirstGetTextureBytes, beside malloc + memcpy
    // in the same child).
    void* mapped =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
  }
  const std::size_t reserved = bytes + kHugePageBytes;
  void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = roundUp(start, kHugePageBytes);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::uintptr_t end = start + reserved;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  // Only advice: without huge pages the mapping still works.
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  // Faulted in now, as the small-page mapping is, so that memory the kernel
  // will not give is a refusal here and not a kill at the first write. A
  // kernel before 5.14 does not know the advice: the pages then come with the writes.
  if (madvise(reinterpret_cast<void*>(aligned), bytes, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
    munmap(reinterpret_cast<void*>(aligned), bytes);
    return nullptr;
  }
  return reinterpret_cast<void*>(aligned);
}

struct KeptMapping {
  void* start;
  std::size_t bytes;
};

// Freed mappings, most recently freed first. Blocks are given back on any
// thread, hence the lock; mappings are made and unmapped outside it.
class KeptMappings {
 public:
  void* take(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].bytes != bytes) continue;
      void* start = kept_[i].start;
      for (std::size_t j = i + 1; j < count_; ++j) kept_[j - 1] = kept_[j];
      --count_;
      keptBytes_ -= bytes;
      return start;
    }
    return nullptr;
  }

  // Keeps the mapping, first, and unmaps whatever no longer fits, oldest first.
  void keep(void* start, std::size_t bytes) noexcept {
    if (bytes > kKeptBytes) {
      munmap(start, bytes);
      return;
    }
    std::array<KeptMapping, kKeptBlocks + 1> dropped{};
    std::size_t droppedCount = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t j = count_; j > 0; --j) kept_[j] = kept_[j - 1];
      kept_[0] = {start, bytes};
      ++count_;
      keptBytes_ += bytes;
      while (count_ > kKeptBlocks || keptBytes_ > kKeptBytes) {
        dropped[droppedCount] = kept_[--count_];
        keptBytes_ -= dropped[droppedCount++].bytes;
      }
    }
    for (std::size_t i = 0; i < droppedCount; ++i) munmap(dropped[i].start, dropped[i].bytes);
  }

  std::size_t keptBytes() noexcept {
    std::lock_guard lock(mutex_);
    return keptBytes_;
  }

 private:
  lunvaris::platform::ForkSafeMutex mutex_{lunvaris::platform::LockLevel::Leaf};
  std::array<KeptMapping, kKeptBlocks + 1> kept_{};  // one more while keeping
  std::size_t count_ = 0;
  std::size_t keptBytes_ = 0;
};

KeptMappings keptMappings;

}  // namespace

void* CFAllocatorAllocate(CFAllocatorRef, CFIndex size, CFOptionFlags) noexcept {
  std::size_t blockBytes = 0;
  if (size <= 0 || __builtin_add_overflow(static_cast<std::size_t>(size), sizeof(BlockHeader), &blockBytes) ||
      blockBytes > PTRDIFF_MAX - kHugePageBytes) {
    return nullptr;
  }
  void* block = nullptr;
  std::size_t mappingBytes = 0;
  if (blockBytes >= kMappedBlockBytes) {
    mappingBytes = roundUp(blockBytes, lunvaris::platform::pageSize());
    block = keptMappings.take(mappingBytes);
    // Large fresh memory is refused up front where the process cannot have it:
    // it would be granted, then fail at the first write. Reading the limits
    // costs more than a small block's whole read-back, so smaller blocks, like
    // malloc's, are not asked about.
    if (block == nullptr && mappingBytes < kCheckedBlockBytes) {
      block = mapFresh(mappingBytes);
    } else if (block == nullptr) {
      // Held until the block's pages are faulted in, so that the next creator's check sees them.
      const lunvaris::platform::MemoryGrant grant(mappingBytes);
      if (grant.granted()) block = mapFresh(mappingBytes);
    }
  } else {
    block = std::aligned_alloc(alignof(BlockHeader), roundUp(blockBytes, alignof(BlockHeader)));
  }
  if (block == nullptr) return nullptr;
  auto* header = new (block) BlockHeader{mappingBytes};
  return header + 1;
}

void CFAllocatorDeallocate(CFAllocatorRef, void* bytes) noexcept {
  if (bytes == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(bytes) - 1;
  if (header->mappingBytes != 0) {
    keptMappings.keep(header, header->mappingBytes);
  } else {
    std::free(header);
  }
}

std::size_t lunvaris::platform::keptAllocatorBytes() noexcept { return keptMappings.keptBytes(); }
