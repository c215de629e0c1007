#pragma once

// What the platform's own sources share; not installed, never seen by callers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/CFRef.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreVideo.h"
#include "platform/Metal.h"
#include "platform/PlatformTesting.h"

namespace lunvaris::platform {

using testing::PlatformCall;
using testing::PlatformObjectKind;

// Reference counting without the testing log: the platform's own holds on
// objects are not the caller's drops, and would only blur the log. Only for
// objects known to be alive: one the caller holds, or one liveObject found.
struct ObjectAccess {
  static void retain(const CFObject* object) noexcept;
  static bool release(const CFObject* object) noexcept;  // true when it was the last
  // For an object that a registry finds while another thread may be dropping
  // its last reference: takes a reference only if one is still held.
  static bool retainIfAlive(const CFObject* object) noexcept;
  // Drops a reference only if one is still held; `last` tells whether it was
  // the last one, which the caller then destroys.
  static bool releaseIfAlive(const CFObject* object, bool& last) noexcept;
  static void destroy(const CFObject* object) noexcept;
  static CFIndex count(const CFObject* object) noexcept;
  static void makeImmortal(CFObject& object) noexcept { object.immortal_ = true; }
  static bool immortal(const CFObject* object) noexcept { return object->immortal_; }
  static CFTypeID typeID(const CFObject* object) noexcept { return object->typeID_; }
  static std::uintptr_t& nextLive(const CFObject* object) noexcept { return object->nextLive_; }
};

// The kinds of platform object (their CFTypeID), one for each base class in
// the public headers. Only the platform's own classes derive from the bases
// other than MTLTexture and MTLDevice, each base from exactly one.
enum class ObjectKind : CFTypeID {
  Allocator = 1,
  String,
  Number,
  Dictionary,
  Data,
  PixelBuffer,
  TextureCache,
  CoreVideoTexture,
  Device,
  Texture,
};

template <typename T>
struct KindOf;
template <> struct KindOf<CFAllocator> { static constexpr ObjectKind value = ObjectKind::Allocator; };
template <> struct KindOf<CFString> { static constexpr ObjectKind value = ObjectKind::String; };
template <> struct KindOf<CFNumber> { static constexpr ObjectKind value = ObjectKind::Number; };
template <> struct KindOf<CFDictionary> { static constexpr ObjectKind value = ObjectKind::Dictionary; };
template <> struct KindOf<CFData> { static constexpr ObjectKind value = ObjectKind::Data; };
template <> struct KindOf<CVPixelBuffer> { static constexpr ObjectKind value = ObjectKind::PixelBuffer; };
template <> struct KindOf<CVMetalTextureCache> { static constexpr ObjectKind value = ObjectKind::TextureCache; };
template <> struct KindOf<CVMetalTexture> { static constexpr ObjectKind value = ObjectKind::CoreVideoTexture; };
template <> struct KindOf<MTLDevice> { static constexpr ObjectKind value = ObjectKind::Device; };
template <> struct KindOf<MTLTexture> { static constexpr ObjectKind value = ObjectKind::Texture; };

// The registry of live objects (platform/ObjectRegistry.cpp): the live object
// at `address` if there is one of that kind (of any kind for kCFNotATypeID),
// else null. A live object is one that still holds a reference. `address` is
// only compared with the addresses of live objects, never read through.
const CFObject* findLiveObject(const void* address, CFTypeID typeID) noexcept;

// Every platform call that takes an object of one kind asks this first: the
// object at `address` as a `T` when it is a live platform object of T's kind,
// or null for anything else (another kind, an object that is ending, or no
// platform object at all), so that it treats the rest as absent. `T` is a base
// class of the public headers, const or not. For a base a host may derive
// from (MTLTexture, MTLDevice), ask dynamic_cast for the platform's own class
// afterwards: the object is then known to be alive and of that base.
// The result is borrowed: the caller must hold a reference on the object, or
// know that one is held while it uses it.
template <typename T>
T* liveObject(const void* address) noexcept {
  constexpr auto typeID = static_cast<CFTypeID>(KindOf<std::remove_const_t<T>>::value);
  return static_cast<T*>(const_cast<CFObject*>(findLiveObject(address, typeID)));
}

template <typename T>
struct InternalRefTraits {
  static bool retain(T* object) noexcept {
    ObjectAccess::retain(object);
    return true;
  }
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
std::string cgroupFilesRoot();
void recordEvent(testing::PlatformEvent::Kind kind, CFTypeRef object) noexcept;

// Bytes of one texel, or 0 for a format the platform does not know.
NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept;

}  // namespace lunvaris::platform
