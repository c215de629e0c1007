#pragma once

// What the platform's own sources share; not installed, never seen by callers.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/CFRef.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreVideo.h"
#include "platform/Metal.h"
#include "platform/PlatformTesting.h"

namespace lunvaris::platform {

using testing::PlatformCall;
using testing::PlatformObjectKind;

// Reference counting without the testing log: the platform's own holds on
// objects are not the caller's drops, and would only blur the log.
struct ObjectAccess {
  static void retain(const CFObject* object) noexcept;
  static bool release(const CFObject* object) noexcept;  // true when it was the last
  // For an object that a registry finds while another thread may be dropping
  // its last reference: takes a reference only if one is still held.
  static bool retainIfAlive(const CFObject* object) noexcept;
  static CFIndex count(const CFObject* object) noexcept;
  static void makeImmortal(CFObject& object) noexcept { object.immortal_ = true; }
  static bool immortal(const CFObject* object) noexcept { return object->immortal_; }
};

template <typename T>
struct InternalRefTraits {
  static void retain(T* object) noexcept { ObjectAccess::retain(object); }
  static void release(T* object) noexcept { ObjectAccess::release(object); }
};
template <typename T>
using InternalRef = CFRef<T, InternalRefTraits<T>>;

// Counts the objects of one kind for as long as it is a member of one.
void changeLiveCount(PlatformObjectKind kind, CFIndex delta) noexcept;
template <PlatformObjectKind kind>
class LiveObject {
  static_assert(kind < PlatformObjectKind::Count, "Count is not a kind of object");

 public:
  LiveObject() noexcept { changeLiveCount(kind, 1); }
  ~LiveObject() { changeLiveCount(kind, -1); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

// The state of the testing hooks, as the platform calls read it.
struct Fault {
  CVReturn status = kCVReturnSuccess;
  bool emptyResult = false;
};
Fault faultFor(PlatformCall call) noexcept;
bool defaultDeviceAbsent() noexcept;
bool nullBaseAddress() noexcept;
void recordEvent(testing::PlatformEvent::Kind kind, CFTypeRef object) noexcept;

// Pixel memory that a buffer and the textures made from it share; it lives
// until the last of them ends. Zero-filled when made.
class PixelMemory {
 public:
  // One shareable block (a memory file mapped once), the form a GPU could map.
  static std::shared_ptr<PixelMemory> makeShareable(std::size_t size) noexcept;
  // Plain heap memory that no texture may view.
  static std::shared_ptr<PixelMemory> makePrivate(std::size_t size) noexcept;

  PixelMemory(std::uint8_t* bytes, std::size_t size, bool shareable) noexcept
      : bytes_(bytes), size_(size), shareable_(shareable) {}
  ~PixelMemory();
  PixelMemory(const PixelMemory&) = delete;
  PixelMemory& operator=(const PixelMemory&) = delete;

  std::uint8_t* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }
  bool shareable() const noexcept { return shareable_; }

 private:
  std::uint8_t* bytes_;
  std::size_t size_;
  bool shareable_;
};

// Refuses byte counts that lazily mapped memory would accept and then fail on.
bool fitsInPhysicalMemory(std::size_t size) noexcept;

// Bytes of one texel, or 0 for a format the platform does not know.
NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept;

// The device seam: a second kind of device (Vulkan) goes behind it later.
class DeviceBackend : public MTLDevice {
 public:
  static constexpr NSUInteger kMaxTextureSide = 16384;

  // A texture, owned by the caller, that views `memory` with the given row
  // stride; null if it cannot be made. The caller has checked the layout.
  virtual MTLTexture* newTextureViewing(std::shared_ptr<PixelMemory> memory,
                                        MTLPixelFormat format, NSUInteger width,
                                        NSUInteger height, NSUInteger bytesPerRow) noexcept = 0;
};

}  // namespace lunvaris::platform
