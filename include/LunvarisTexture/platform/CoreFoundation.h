#pragma once

// Core Foundation as the render target uses it: counted objects, the default
// allocator, constant string keys, numbers, dictionaries and data objects.

#include <atomic>
#include <cstdint>

#include "LunvarisTexture/platform/LunvarisExport.h"

using CFIndex = long;
using UInt8 = std::uint8_t;
using CFNumberType = CFIndex;
using CFOptionFlags = unsigned long;
/// What kind of platform object something is; 0 for anything that is none.
using CFTypeID = unsigned long;
/// Any address a caller hands the platform: a platform object or not.
using CFTypeRef = const void*;
constexpr CFTypeID kCFNotATypeID = 0;

namespace lunvaris::platform {
struct ObjectAccess;
class Allocator;
class String;
class Number;
class Dictionary;
class Data;
}  // namespace lunvaris::platform

/// Base of every platform object. An object is created holding one reference,
/// owned by whoever created it; it is freed when its last reference is dropped.
/// Counts are atomic, so objects may be retained and released from any thread.
///
/// The platform knows its live objects: a call handed an address that is no
/// live object of the kind it takes (another kind, or no platform object at
/// all) treats it as absent and never reads or writes through it. Hosts may
/// derive their own textures and devices from MTLTexture and MTLDevice; every
/// other kind is the platform's own.
class LUNVARIS_EXPORT CFObject {
 public:
  /// The kind that a base class of these headers gives its objects. Only the
  /// platform can make one, so that nothing else derives from CFObject itself.
  class Kind {
    friend class CFObject;
    friend struct lunvaris::platform::ObjectAccess;
    explicit constexpr Kind(CFTypeID typeID) noexcept : typeID_(typeID) {}
    CFTypeID typeID_;
  };

  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

 protected:
  /// Counts the object among the live ones until it ends.
  explicit CFObject(Kind kind) noexcept;
  virtual ~CFObject();

 private:
  friend struct lunvaris::platform::ObjectAccess;

  mutable std::atomic<CFIndex> retainCount_{1};
  const CFTypeID typeID_;
  // The next object in its list of live objects, disguised (see ObjectRegistry.cpp).
  mutable std::uintptr_t nextLive_ = 0;
  // The platform's constants live for the whole process; their counts do not matter.
  bool immortal_ = false;
};

class LUNVARIS_EXPORT CFAllocator : public CFObject {
  friend class lunvaris::platform::Allocator;
  CFAllocator() noexcept;
};
class LUNVARIS_EXPORT CFString : public CFObject {
  friend class lunvaris::platform::String;
  CFString() noexcept;
};
class LUNVARIS_EXPORT CFNumber : public CFObject {
  friend class lunvaris::platform::Number;
  CFNumber() noexcept;
};
class LUNVARIS_EXPORT CFDictionary : public CFObject {
  friend class lunvaris::platform::Dictionary;
  CFDictionary() noexcept;
};
class LUNVARIS_EXPORT CFData : public CFObject {
  friend class lunvaris::platform::Data;
  CFData() noexcept;
};

using CFAllocatorRef = const CFAllocator*;
using CFStringRef = const CFString*;
using CFNumberRef = const CFNumber*;
using CFDictionaryRef = const CFDictionary*;
using CFDataRef = const CFData*;

/// The allocator every creating call takes; the platform has only this one.
LUNVARIS_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;

/// Takes one more reference on `object` and returns it. Anything that is no
/// live platform object (null included) is left alone: the result is then null.
LUNVARIS_EXPORT CFTypeRef CFRetain(CFTypeRef object) noexcept;
/// Drops one reference; the last one frees the object. Anything that is no
/// live platform object (null included) is left alone.
LUNVARIS_EXPORT void CFRelease(CFTypeRef object) noexcept;
/// The object's current count of references (for diagnostics and tests); 0
/// for anything that is no live platform object.
LUNVARIS_EXPORT CFIndex CFGetRetainCount(CFTypeRef object) noexcept;
/// The kind of a live platform object; kCFNotATypeID for anything else.
LUNVARIS_EXPORT CFTypeID CFGetTypeID(CFTypeRef object) noexcept;
/// Strings compare by their text, numbers by value, other objects by identity.
LUNVARIS_EXPORT bool CFEqual(CFTypeRef first, CFTypeRef second) noexcept;

constexpr CFNumberType kCFNumberSInt32Type = 3;
constexpr CFNumberType kCFNumberSInt64Type = 4;

/// A number holding the integer at `value`, of the given type; null if the type
/// is not one of the two above. The caller owns the result.
LUNVARIS_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type,
                                           const void* value) noexcept;
/// Writes the number into `value` as `type`; false if it does not fit.
LUNVARIS_EXPORT bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) noexcept;

/// A dictionary of `count` entries that retains its keys and values (each must
/// be a live platform object). The caller owns the result; null if an argument
/// is unusable.
LUNVARIS_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const CFTypeRef* keys,
                                                   const CFTypeRef* values, CFIndex count) noexcept;
LUNVARIS_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) noexcept;
/// The value stored under a key equal to `key` (see CFEqual), borrowed; or null.
LUNVARIS_EXPORT CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key) noexcept;

/// An immutable data object holding its own copy of `length` bytes at `bytes`.
/// The caller owns the result; null if the bytes cannot be allocated.
LUNVARIS_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length) noexcept;
LUNVARIS_EXPORT CFIndex CFDataGetLength(CFDataRef data) noexcept;
/// The data's bytes, valid for as long as the data object lives; null when empty.
LUNVARIS_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef data) noexcept;

/// `size` bytes of uninitialised memory, for a data object to take over (see
/// CFDataCreateWithBytesNoCopy); null if they cannot be had or `size` is not
/// positive. Any thread may allocate.
LUNVARIS_EXPORT void* CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size,
                                          CFOptionFlags hint) noexcept;
/// Gives back memory from CFAllocatorAllocate, on any thread; null is ignored.
/// Blocks of 128 KiB or more are kept for blocks of their size to come: at most
/// four, together at most 512 MiB; the rest goes back to the system at once.
LUNVARIS_EXPORT void CFAllocatorDeallocate(CFAllocatorRef allocator, void* bytes) noexcept;
/// An immutable data object that takes over `length` bytes at `bytes`, which
/// came from CFAllocatorAllocate of `bytesDeallocator`, and gives them back to
/// it when the object ends. Null if the object cannot be made; the bytes are
/// then given back at once, so the caller never frees them itself. The caller
/// owns the result, and may go on writing the bytes until it hands it out.
LUNVARIS_EXPORT CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes,
                                                      CFIndex length,
                                                      CFAllocatorRef bytesDeallocator) noexcept;
