#include "platform/memory/PixelMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/memory/DescriptorBudget.h"
#include "platform/memory/MemoryLimits.h"
#include "platform/objects/ForkSafeMutex.h"
#include "platform/objects/Refusals.h"

namespace lunvaris::platform {
namespace {

// The locks of the memories' lists, shared out by address: a lock that a
// fork handler takes lives as long as the process, which a memory does not.
// No thread holds two of them at once; few enough that the fork handler can
// hold every lock of the library at once (see ForkSafeMutex.h).
constexpr unsigned kListLockBits = 4;
struct alignas(64) ListLock {
  ForkSafeMutex mutex{LockLevel::Leaf};
};
constinit std::array<ListLock, std::size_t{1} << kListLockBits> listLocks;

ForkSafeMutex& lockOf(const PixelMemory* memory) noexcept {
  const std::uint64_t hash = (reinterpret_cast<std::uintptr_t>(memory) >> 6) * UINT64_C(0x9E3779B97F4A7C15);
  return listLocks[hash >> (64 - kListLockBits)].mutex;
}

// Null when the holder cannot be allocated; shared_ptr then frees the memory.
std::shared_ptr<PixelMemory> share(PixelMemory* memory) noexcept {
  try {
    if (memory != nullptr) return std::shared_ptr<PixelMemory>(memory);
  } catch (const std::bad_alloc&) {
  }
  noteCause("no memory for the pixel memory's own record");
  return nullptr;
}

// Whether the process's limits grant the memory; a refusal says so.
bool granted(const MemoryGrant& grant, std::size_t size) noexcept {
  if (!grant.granted())
    noteCause("the process's limits (memory, address space, cgroups) leave no room for %zu bytes", size);
  return grant.granted();
}

// Gives the memory file all of its pages now: where the kernel cannot, it
// says so here rather than with SIGBUS or the OOM killer at a later write.
bool reserve(int file, std::size_t size) noexcept {
  for (;;) {
    // A signal stops a long reservation (and undoes it); it starts again.
    if (fallocate(file, 0, 0, static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::shared_ptr<PixelMemory> PixelMemory::makeShareable(std::size_t size) noexcept {
  // Held until the pages are reserved, so that the next creator's check sees them.
  const MemoryGrant grant(size);
  if (!granted(grant, size)) return nullptr;
  // The memory file's descriptor is open until the file is mapped: it may not
  // take one of the host's reserve (see DescriptorBudget.h).
  if (!descriptorsToSpare(1)) {
    noteCause("no descriptor to spare above the host's reserve");
    return nullptr;
  }
  if (!holdMappingReserve()) {
    noteCause("no mappings to spare below vm.max_map_count");
    return nullptr;
  }
  const int file = memfd_create("lunvaris-pixel-buffer", MFD_CLOEXEC);
  if (file < 0) {
    noteCause("memfd_create: %s", strerrorname_np(errno));
    return nullptr;
  }
  void* mapped = MAP_FAILED;
  bool outOfMappings = false;
  if (!reserve(file, size)) {
    noteCause("its %zu bytes cannot be reserved: %s", size, strerrorname_np(errno));
  } else {
    mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    outOfMappings = mapped == MAP_FAILED && errno == ENOMEM;
    if (mapped == MAP_FAILED) noteCause("mmap: %s", strerrorname_np(errno));
  }
  // The mapping keeps the memory file alive; its descriptor is not needed.
  close(file);
  if (mapped == MAP_FAILED) {
    // What is left is for the live targets' work (see holdMappingReserve).
    if (outOfMappings) giveUpMappingReserve();
    return nullptr;
  }
  auto* memory = new (std::nothrow) PixelMemory(static_cast<std::uint8_t*>(mapped), size, true);
  if (memory == nullptr) munmap(mapped, size);
  return share(memory);
}

std::shared_ptr<PixelMemory> PixelMemory::makePrivate(std::size_t size) noexcept {
  // The address space counts the block once it is allocated; a cgroup only
  // once it is written.
  const MemoryGrant grant(size);
  if (!granted(grant, size)) return nullptr;
  auto* bytes = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (bytes == nullptr) {
    noteCause("calloc of %zu bytes failed", size);
    return nullptr;
  }
  auto* memory = new (std::nothrow) PixelMemory(bytes, size, false);
  if (memory == nullptr) std::free(bytes);
  return share(memory);
}

PixelMemory::~PixelMemory() {
  if (ownedByDevice_) return;
  if (shareable_) {
    munmap(bytes_, size_);
  } else {
    std::free(bytes_);
  }
}

bool PixelMemory::addDeviceWork(std::weak_ptr<DeviceWork> work) noexcept {
  std::lock_guard lock(lockOf(this));
  std::erase_if(deviceWork_, [](const std::weak_ptr<DeviceWork>& w) { return w.expired(); });
  try {
    deviceWork_.push_back(std::move(work));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

template <typename Call>
void PixelMemory::forEachDeviceWork(Call call) const noexcept {
  // One at a time, without the lock while it runs: the call takes the queue
  // lock, which a renderer may hold while it makes a texture over this memory.
  for (std::size_t i = 0;; ++i) {
    std::shared_ptr<DeviceWork> work;
    {
      std::lock_guard lock(lockOf(this));
      if (i >= deviceWork_.size()) return;
      work = deviceWork_[i].lock();
    }
    if (work) call(*work);
  }
}

void PixelMemory::finishDeviceWork() const noexcept {
  const DeviceWork* source = nullptr;
  forEachDeviceWork([&source](DeviceWork& work) {
    if (source != nullptr) work.cpuWrote();
    if (work.finish() && source == nullptr) source = &work;
  });
  if (source == nullptr) return;
  forEachDeviceWork([source](DeviceWork& work) {
    if (&work != source) work.cpuWrote();
  });
}

void PixelMemory::noteCpuWrite() const noexcept {
  forEachDeviceWork([](DeviceWork& work) { work.cpuWrote(); });
}

std::shared_ptr<MemoryCompanion> PixelMemory::companion() const noexcept {
  std::lock_guard lock(lockOf(this));
  return companion_.lock();
}

std::shared_ptr<MemoryCompanion> PixelMemory::shareCompanion(
    std::shared_ptr<MemoryCompanion> offered) noexcept {
  std::lock_guard lock(lockOf(this));
  if (auto alive = companion_.lock()) return alive;
  companion_ = offered;
  return offered;
}

// Asked each time (glibc answers from memory): a value kept in a local static
// would be a lock of its own while it is made, one a child of fork() could find held.
std::size_t pageSize() noexcept { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace lunvaris::platform
