/*
 * Implements the counted objects behind the CF calls, each a private subclass of its public type.
 * CFRetain and CFRelease work on an atomic count through ObjectAccess; the release that takes it
 * to zero deletes the object, which in turn lets go of what it holds. Getters cast the public
 * pointer straight to the private class, so it must come from the matching create call; null gives
 * zero, null or false. The allocator and the two pixel buffer keys are static objects that are
 * never deleted this way.
 */
#include "platform/CoreFoundation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/PlatformInternals.h"

namespace lunvaris::platform {

// The caller must already hold a reference: the count then cannot reach zero meanwhile, and
// relaxed order is enough.
void ObjectAccess::retain(const CFObject* object) noexcept {
  object->retainCount_.fetch_add(1, std::memory_order_relaxed);
}

// Returns true only when this call deleted the object. An immortal object keeps its count and is
// never deleted.
bool ObjectAccess::release(const CFObject* object) noexcept {
  if (object->immortal_) return false;
  // Release order for the writes before the drop, acquire before the free.
  if (object->retainCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  delete object;
  return true;
}

// Takes a reference for a holder of a pointer that owns none. A failed exchange reloads `count`:
// if another thread drops the last reference after the load, `count` goes from 1 to 0 and the next
// pass returns false instead of reviving a dying object. The object's memory must stay valid
// during the call.
bool ObjectAccess::retainIfAlive(const CFObject* object) noexcept {
  CFIndex count = object->retainCount_.load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!object->retainCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return true;
}

CFIndex ObjectAccess::count(const CFObject* object) noexcept {
  return object->retainCount_.load(std::memory_order_relaxed);
}

class Allocator final : public CFAllocator {
 public:
  Allocator() noexcept { ObjectAccess::makeImmortal(*this); }
};

class String final : public CFString {
 public:
  // Keeps a view, not a copy: the characters must outlive the object, as the literals below do.
  explicit String(std::string_view text) noexcept : text_(text) { ObjectAccess::makeImmortal(*this); }
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

class Number final : public CFNumber {
 public:
  explicit Number(std::int64_t value) noexcept : value_(value) {}
  std::int64_t value() const noexcept { return value_; }

 private:
  LiveObject<PlatformObjectKind::CFNumber> live_;
  std::int64_t value_;
};

class Dictionary final : public CFDictionary {
 public:
  struct Entry {
    InternalRef<const CFObject> key;
    InternalRef<const CFObject> value;
  };
  explicit Dictionary(std::vector<Entry> entries) noexcept : entries_(std::move(entries)) {}
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  LiveObject<PlatformObjectKind::CFDictionary> live_;
  std::vector<Entry> entries_;
};

class Data final : public CFData {
 public:
  // Takes over bytes from CFAllocatorAllocate.
  Data(const UInt8* bytes, CFIndex length) noexcept : bytes_(bytes), length_(length) {}
  // CFAllocatorDeallocate finds the block's header just before these bytes, so they must be the
  // exact address that was allocated, or null.
  ~Data() override { CFAllocatorDeallocate(kCFAllocatorDefault, const_cast<UInt8*>(bytes_)); }
  const UInt8* bytes() const noexcept { return bytes_; }
  CFIndex length() const noexcept { return length_; }

 private:
  LiveObject<PlatformObjectKind::CFData> live_;
  const UInt8* bytes_;
  CFIndex length_;
};

}  // namespace lunvaris::platform

using namespace lunvaris::platform;

CFObject::~CFObject() = default;

namespace {
// Static storage must never reach `delete`, so the constructors of these objects make them
// immortal.
const Allocator defaultAllocator;
const String pixelFormatTypeKey{"PixelFormatType"};
const String surfacePropertiesKey{"IOSurfaceProperties"};
}  // namespace

const CFAllocatorRef kCFAllocatorDefault = &defaultAllocator;
const CFStringRef kCVPixelBufferPixelFormatTypeKey = &pixelFormatTypeKey;
const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = &surfacePropertiesKey;

CFTypeRef CFRetain(CFTypeRef object) noexcept {
  if (object != nullptr) ObjectAccess::retain(object);
  return object;
}

void CFRelease(CFTypeRef object) noexcept {
  if (object == nullptr) return;
  // Recorded first, since the release may delete the object.
  recordEvent(lunvaris::testing::PlatformEvent::Kind::Release, object);
  ObjectAccess::release(object);
}

CFIndex CFGetRetainCount(CFTypeRef object) noexcept {
  return object == nullptr ? 0 : ObjectAccess::count(object);
}

// Identity comes first, which also makes two nulls equal. Different objects are equal only as two
// strings with the same text or two numbers with the same value; data and dictionaries compare by
// identity alone.
bool CFEqual(CFTypeRef first, CFTypeRef second) noexcept {
  if (first == second) return true;
  if (first == nullptr || second == nullptr) return false;
  const auto* firstString = dynamic_cast<const String*>(first);
  const auto* secondString = dynamic_cast<const String*>(second);
  if (firstString != nullptr && secondString != nullptr) {
    return firstString->text() == secondString->text();
  }
  const auto* firstNumber = dynamic_cast<const Number*>(first);
  const auto* secondNumber = dynamic_cast<const Number*>(second);
  return firstNumber != nullptr && secondNumber != nullptr &&
         firstNumber->value() == secondNumber->value();
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) noexcept {
  if (value == nullptr) return nullptr;
  std::int64_t stored;
  if (type == kCFNumberSInt32Type) {
    // Widening keeps the sign, so a number made from a 32-bit -1 equals one made from a 64-bit -1.
    // The memcpy asks no alignment of `value`.
    std::int32_t narrow;
    std::memcpy(&narrow, value, sizeof narrow);
    stored = narrow;
  } else if (type == kCFNumberSInt64Type) {
    std::memcpy(&stored, value, sizeof stored);
  } else {
    return nullptr;
  }
  return new (std::nothrow) Number(stored);
}

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) noexcept {
  const auto* stored = static_cast<const Number*>(number);
  if (stored == nullptr || value == nullptr) return false;
  if (type == kCFNumberSInt64Type) {
    const std::int64_t wide = stored->value();
    std::memcpy(value, &wide, sizeof wide);
    return true;
  }
  if (type == kCFNumberSInt32Type) {
    // A value beyond 32 bits is still written, cut down, but reported as false: 4294967301 (2^32 +
    // 5) writes 5.
    const auto narrow = static_cast<std::int32_t>(stored->value());
    std::memcpy(value, &narrow, sizeof narrow);
    return narrow == stored->value();
  }
  return false;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const CFTypeRef* keys, const CFTypeRef* values,
                                   CFIndex count) noexcept {
  if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  try {
    std::vector<Dictionary::Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (CFIndex i = 0; i < count; ++i) {
      // One null key or value abandons the whole dictionary; leaving the scope releases the
      // references already taken.
      if (keys[i] == nullptr || values[i] == nullptr) return nullptr;
      entries.push_back({InternalRef<const CFObject>::retain(keys[i]),
                         InternalRef<const CFObject>::retain(values[i])});
    }
    return new Dictionary(std::move(entries));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) noexcept {
  if (dictionary == nullptr) return 0;
  return static_cast<CFIndex>(static_cast<const Dictionary*>(dictionary)->entries().size());
}

// A linear search where the first match wins: a later duplicate key is counted by
// CFDictionaryGetCount but not found here. The result is borrowed from the dictionary, so retain
// it to keep it longer.
CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key) noexcept {
  if (dictionary == nullptr) return nullptr;
  const auto& entries = static_cast<const Dictionary*>(dictionary)->entries();
  const auto found = std::find_if(entries.begin(), entries.end(), [key](const auto& entry) {
    return CFEqual(entry.key.get(), key);
  });
  return found == entries.end() ? nullptr : found->value.get();
}

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length) noexcept {
  if (length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  auto* copy = static_cast<UInt8*>(CFAllocatorAllocate(allocator, length, 0));
  // For length 0 the allocator returns null, which is no failure: the data object then holds a
  // null pointer.
  if (copy == nullptr && length > 0) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  return CFDataCreateWithBytesNoCopy(allocator, copy, length, allocator);
}

// Takes over `bytes` whatever the outcome: when no object can be made they are freed here, so
// CFDataCreate has nothing to clean up after a null result.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) noexcept {
  Data* data = nullptr;
  if (length >= 0 && (length == 0 || bytes != nullptr)) data = new (std::nothrow) Data(bytes, length);
  if (data == nullptr) CFAllocatorDeallocate(bytesDeallocator, const_cast<UInt8*>(bytes));
  return data;
}

CFIndex CFDataGetLength(CFDataRef data) noexcept {
  return data == nullptr ? 0 : static_cast<const Data*>(data)->length();
}

const UInt8* CFDataGetBytePtr(CFDataRef data) noexcept {
  return data == nullptr ? nullptr : static_cast<const Data*>(data)->bytes();
}
