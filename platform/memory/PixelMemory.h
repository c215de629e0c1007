#pragma once

// The memory behind pixel buffers and textures.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lunvaris::platform {

/// Pixel-buffer rows start this many bytes apart at the least: rows are padded to it.
constexpr std::size_t kPixelRowAlignment = 64;

/// Work that a device may still be doing on memory it imported.
class DeviceWork {
 public:
  /// Returns once the device's work so far is done and its writes are visible
  /// to the CPU; true if it copied pixels of its own into the memory.
  virtual bool finish() noexcept = 0;
  /// The CPU has written the memory; the device takes the new pixels before its next work.
  virtual void cpuWrote() noexcept = 0;

 protected:
  ~DeviceWork() = default;
};

/// What a device keeps beside pixel memory for the textures it makes from it,
/// shared by them (the Vulkan copy mode's image memory).
class MemoryCompanion {
 public:
  virtual ~MemoryCompanion() = default;
};

/// Pixel memory that a buffer and the textures made from it share; it lives
/// until the last of them ends. Zero-filled when made.
class PixelMemory {
 public:
  /// One shareable block (a memory file mapped once), the form a GPU can map.
  /// Its pages are reserved when it is made, so writes never fail for memory.
  /// Null when the process cannot have `size` bytes (see processCanHave), or
  /// when making it would leave less than the reserve of descriptors free
  /// (descriptorsToSpare), with the cause noted (objects/Refusals.h); the
  /// checks and the reservation are one step for concurrent creators
  /// (MemoryGrant).
  static std::shared_ptr<PixelMemory> makeShareable(std::size_t size) noexcept;
  /// Plain heap memory that no texture may view; null, like makeShareable, for
  /// what the process cannot have. Its pages are not reserved: a cgroup counts
  /// them only as they are written.
  static std::shared_ptr<PixelMemory> makePrivate(std::size_t size) noexcept;

  PixelMemory(std::uint8_t* bytes, std::size_t size, bool shareable) noexcept
      : bytes_(bytes), size_(size), shareable_(shareable) {}
  virtual ~PixelMemory();
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;

  std::uint8_t* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }
  bool shareable() const noexcept { return shareable_; }

  /// Work on an image that imported this memory; the CPU waits for it before
  /// it touches the bytes (see finishDeviceWork). It is not kept alive by
  /// this. False without memory to note it.
  bool addDeviceWork(std::weak_ptr<DeviceWork> work) noexcept;
  /// Called before every CPU access: waits for the work of every image alive
  /// over the memory. Where one copied its pixels into the memory, the others
  /// take those (DeviceWork::cpuWrote) instead of copying theirs over them.
  void finishDeviceWork() const noexcept;
  /// Called after every CPU write: tells the work of every image alive over
  /// the memory (DeviceWork::cpuWrote).
  void noteCpuWrite() const noexcept;

  /// The companion a texture over the memory holds, if one still does.
  std::shared_ptr<MemoryCompanion> companion() const noexcept;
  /// `offered` as the companion, unless one is alive: then that one.
  std::shared_ptr<MemoryCompanion> shareCompanion(std::shared_ptr<MemoryCompanion> offered) noexcept;

 protected:
  /// Shareable memory that a device allocated and mapped, and frees itself.
  struct OwnedByDevice {};
  PixelMemory(std::uint8_t* bytes, std::size_t size, OwnedByDevice) noexcept
      : bytes_(bytes), size_(size), shareable_(true), ownedByDevice_(true) {}

 private:
  template <typename Call>
  void forEachDeviceWork(Call call) const noexcept;

  std::uint8_t* bytes_;
  std::size_t size_;
  bool shareable_;
  bool ownedByDevice_ = false;
  // Guarded by the memory's lock (PixelMemory.cpp).
  std::vector<std::weak_ptr<DeviceWork>> deviceWork_;
  std::weak_ptr<MemoryCompanion> companion_;
};

/// The size of the pages that memory is mapped in.
std::size_t pageSize() noexcept;

}  // namespace lunvaris::platform
