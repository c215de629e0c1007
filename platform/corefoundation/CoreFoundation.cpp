/*
 * Implements allocators, numbers, dictionaries and data objects behind opaque references, along
 * with equality between objects. Create calls check their arguments, build a private subclass of
 * the public base and return it as a reference the caller owns, or null on refusal. Getters first
 * look the reference up in the registry of live objects, so a wrong kind or a dead object reads as
 * absent instead of being dereferenced. Numbers, dictionaries and data do not change after
 * construction. Dictionaries hold references to their keys and values, and data objects own their
 * byte block.
 */
#include "LunvarisTexture/platform/CoreFoundation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/corefoundation/String.h"
#include "platform/objects/Everlasting.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {

class Allocator final : public CFAllocator {
 public:
  // Marked immortal because the default allocator is one static object that callers' retains and
  // releases must not end.
  Allocator() noexcept { ObjectAccess::makeImmortal(*this); }
};

class Number final : public CFNumber {
 public:
  explicit Number(std::int64_t value) noexcept : value_(value) {}
  std::int64_t value() const noexcept { return value_; }

 private:
  LiveObject<ObjectKind::Number> live_;
  std::int64_t value_;
};

// Entries stay in creation order and duplicate keys are not merged, so they count separately.
class Dictionary final : public CFDictionary {
 public:
  struct Entry {
    // Both references are dropped when the entry is destroyed, so a dictionary keeps its keys and
    // values alive exactly as long as it needs them.
    InternalRef<const CFObject> key;
    InternalRef<const CFObject> value;
  };
  explicit Dictionary(std::vector<Entry> entries) noexcept : entries_(std::move(entries)) {}
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  LiveObject<ObjectKind::Dictionary> live_;
  std::vector<Entry> entries_;
};

class Data final : public CFData {
 public:
  // Takes over bytes from CFAllocatorAllocate.
  Data(const UInt8* bytes, CFIndex length) noexcept : bytes_(bytes), length_(length) {}
  // An empty object may hold null bytes, which the deallocator ignores.
  ~Data() override { CFAllocatorDeallocate(kCFAllocatorDefault, const_cast<UInt8*>(bytes_)); }
  const UInt8* bytes() const noexcept { return bytes_; }
  CFIndex length() const noexcept { return length_; }

 private:
  LiveObject<ObjectKind::Data> live_;
  const UInt8* bytes_;
  CFIndex length_;
};

}  // namespace lunvaris::platform

using namespace lunvaris::platform;

// Each base class names its kind in the room that makes its objects.
CFAllocator::CFAllocator() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Allocator)) {}
CFString::CFString() noexcept : CFObject(ObjectAccess::kind(ObjectKind::String)) {}
CFNumber::CFNumber() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Number)) {}
CFDictionary::CFDictionary() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Dictionary)) {}
CFData::CFData() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Data)) {}

namespace {
const Everlasting<Allocator> defaultAllocator;
}  // namespace

const CFAllocatorRef kCFAllocatorDefault = &defaultAllocator.object;

namespace {

// Strings compare by their text, numbers by value, other objects by identity;
// both are live objects.
bool equal(const CFObject* first, const CFObject* second) noexcept {
  if (first == second) return true;
  const CFTypeID kind = ObjectAccess::typeID(first);
  // Equal kinds are what make the downcasts below valid.
  if (kind != ObjectAccess::typeID(second)) return false;
  if (kind == typeIDOf(ObjectKind::String)) {
    return static_cast<const String*>(first)->text() == static_cast<const String*>(second)->text();
  }
  // Compares the widened values, so a 7 created from 32 bits equals a 7 created from 64 bits.
  return kind == typeIDOf(ObjectKind::Number) &&
         static_cast<const Number*>(first)->value() == static_cast<const Number*>(second)->value();
}

// Only String makes CFStrings, Number CFNumbers, and so on.
const Number* asNumber(CFNumberRef number) noexcept {
  return static_cast<const Number*>(liveObject<const CFNumber>(number));
}
const Dictionary* asDictionary(CFDictionaryRef dictionary) noexcept {
  return static_cast<const Dictionary*>(liveObject<const CFDictionary>(dictionary));
}
const Data* asData(CFDataRef data) noexcept {
  return static_cast<const Data*>(liveObject<const CFData>(data));
}

}  // namespace

bool CFEqual(CFTypeRef first, CFTypeRef second) noexcept {
  // Decided before any lookup, so two null references are equal.
  if (first == second) return true;
  const CFObject* firstObject = findLiveObject(first, kCFNotATypeID);
  const CFObject* secondObject = findLiveObject(second, kCFNotATypeID);
  return firstObject != nullptr && secondObject != nullptr && equal(firstObject, secondObject);
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) noexcept {
  if (value == nullptr) return nullptr;
  std::int64_t stored;
  if (type == kCFNumberSInt32Type) {
    std::int32_t narrow;
    std::memcpy(&narrow, value, sizeof narrow);
    // Widening keeps the sign: a 32-bit -1 is stored as a 64-bit -1.
    stored = narrow;
  } else if (type == kCFNumberSInt64Type) {
    std::memcpy(&stored, value, sizeof stored);
  } else {
    return nullptr;
  }
  return new (std::nothrow) Number(stored);
}

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) noexcept {
  const Number* stored = asNumber(number);
  if (stored == nullptr || value == nullptr) return false;
  if (type == kCFNumberSInt64Type) {
    const std::int64_t wide = stored->value();
    std::memcpy(value, &wide, sizeof wide);
    return true;
  }
  if (type == kCFNumberSInt32Type) {
    const auto narrow = static_cast<std::int32_t>(stored->value());
    std::memcpy(value, &narrow, sizeof narrow);
    // The low 32 bits are written even when the value does not fit; the result tells whether they
    // are exact. A stored 4294967301 writes 5 and returns false.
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
      const CFObject* key = findLiveObject(keys[i], kCFNotATypeID);
      const CFObject* value = findLiveObject(values[i], kCFNotATypeID);
      // One bad key or value refuses the whole dictionary; the references taken so far are dropped
      // with the vector.
      if (key == nullptr || value == nullptr) return nullptr;
      entries.push_back(
          {InternalRef<const CFObject>::retain(key), InternalRef<const CFObject>::retain(value)});
    }
    return new Dictionary(std::move(entries));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) noexcept {
  const Dictionary* stored = asDictionary(dictionary);
  return stored == nullptr ? 0 : static_cast<CFIndex>(stored->entries().size());
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key) noexcept {
  const Dictionary* stored = asDictionary(dictionary);
  const CFObject* keyObject = findLiveObject(key, kCFNotATypeID);
  if (stored == nullptr || keyObject == nullptr) return nullptr;
  const auto& entries = stored->entries();
  // A linear search, so the first of several equal keys wins and the cost grows with the number of
  // entries.
  const auto found = std::find_if(entries.begin(), entries.end(), [keyObject](const auto& entry) {
    return equal(entry.key.get(), keyObject);
  });
  // Borrowed: no reference is added, so the value is only sure to last while the dictionary does.
  return found == entries.end() ? nullptr : found->value.get();
}

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length) noexcept {
  if (length < 0 || (length > 0 && bytes == nullptr)) return nullptr;
  auto* copy = static_cast<UInt8*>(CFAllocatorAllocate(allocator, length, 0));
  // The allocator returns null for a length of 0 too, so null means failure only when bytes were
  // asked for.
  if (copy == nullptr && length > 0) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  // Hands over the copy even on failure: the callee frees it, so nothing is cleaned up here.
  return CFDataCreateWithBytesNoCopy(allocator, copy, length, allocator);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) noexcept {
  Data* data = nullptr;
  // The bytes must come from CFAllocatorAllocate, because giving them back reads the header just
  // in front of them.
  if (length >= 0 && (length == 0 || bytes != nullptr)) data = new (std::nothrow) Data(bytes, length);
  // Ownership passes with the call, not with its success: after a null result the caller must not
  // free the bytes again.
  if (data == nullptr) CFAllocatorDeallocate(bytesDeallocator, const_cast<UInt8*>(bytes));
  return data;
}

CFIndex CFDataGetLength(CFDataRef data) noexcept {
  const Data* stored = asData(data);
  return stored == nullptr ? 0 : stored->length();
}

const UInt8* CFDataGetBytePtr(CFDataRef data) noexcept {
  const Data* stored = asData(data);
  // Borrowed from the data object, and possibly null for an empty one, so the length has to be
  // read as well.
  return stored == nullptr ? nullptr : stored->bytes();
}
