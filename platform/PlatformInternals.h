#pragma once

// What the platform's own sources share; not installed, never seen by callers.

#include <cstddef>
#include <cstdint>
#include <optional>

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
std::optional<testing::DeviceKind> forcedDeviceKind() noexcept;
bool nullBaseAddress() noexcept;
bool exactSurfaceMemory() noexcept;
void recordEvent(testing::PlatformEvent::Kind kind, CFTypeRef object) noexcept;

// Bytes of one texel, or 0 for a format the platform does not know.
NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept;

}  // namespace lunvaris::platform
