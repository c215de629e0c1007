#pragma once

// How the platform's own sources reach its objects: references without the
// event log, the registry of live objects, and counts of live objects by kind.

#include <type_traits>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "platform/objects/ObjectKinds.h"

#define LUNVARIS_DECLARE_BASE(kind, base) class base;
LUNVARIS_OBJECT_KINDS(LUNVARIS_DECLARE_BASE)
#undef LUNVARIS_DECLARE_BASE

namespace lunvaris::platform {

// Reference counting without the event log: the platform's own holds on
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
  // What each base class of the public headers hands CFObject: only the platform can make one.
  static constexpr CFObject::Kind kind(ObjectKind kind) noexcept { return CFObject::Kind(typeIDOf(kind)); }
};

template <typename T>
struct KindOf;
#define LUNVARIS_KIND_OF(kind, base)                      \
  template <>                                             \
  struct KindOf<base> {                                   \
    static constexpr ObjectKind value = ObjectKind::kind; \
  };
LUNVARIS_OBJECT_KINDS(LUNVARIS_KIND_OF)
#undef LUNVARIS_KIND_OF

// The registry of live objects (ObjectRegistry.cpp): the live object at
// `address` if there is one of that kind (of any kind for kCFNotATypeID), else
// null. A live object is one that still holds a reference. `address` is only
// compared with the addresses of live objects, never read through.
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
  constexpr CFTypeID typeID = typeIDOf(KindOf<std::remove_const_t<T>>::value);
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

// Objects of one kind alive now, in the whole process: each object that is
// counted holds a LiveObject of its kind as a member. The platform's constants
// (the allocator, the string keys) are not counted.
void changeLiveCount(ObjectKind kind, CFIndex delta) noexcept;
CFIndex liveCount(ObjectKind kind) noexcept;
template <ObjectKind kind>
class LiveObject {
  static_assert(kind != ObjectKind::Foreign, "Foreign is no kind of platform object");

 public:
  LiveObject() noexcept { changeLiveCount(kind, 1); }
  ~LiveObject() { changeLiveCount(kind, -1); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

}  // namespace lunvaris::platform
