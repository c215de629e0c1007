#pragma once

// The one RAII holder for counted platform references.

#include <cstddef>
#include <utility>

#include "LunvarisTexture/platform/CoreFoundation.h"

/// How a holder takes and drops a reference; the default is CFRetain / CFRelease.
/// `retain` answers whether it took one.
template <typename T>
struct CFRefTraits {
  static bool retain(T* object) noexcept { return CFRetain(object) != nullptr; }
  static void release(T* object) noexcept { CFRelease(object); }
};

/// Owns one counted reference to a `T`, or none. A create call's +1 result is
/// taken with `adopt`; a borrowed pointer is kept with `retain`. A pointer that
/// is no live platform object is kept as given, holding no reference, and is
/// never released, even if a platform object takes its address later.
template <typename T, typename Traits = CFRefTraits<T>>
class CFRef {
 public:
  constexpr CFRef() noexcept = default;
  constexpr CFRef(std::nullptr_t) noexcept {}

  /// Takes over a reference the caller already owns.
  [[nodiscard]] static CFRef adopt(T* object) noexcept {
    CFRef ref;
    ref.object_ = object;
    return ref;
  }
  /// Takes a new reference on a borrowed object.
  [[nodiscard]] static CFRef retain(T* object) noexcept {
    CFRef ref = adopt(object);
    ref.withoutReference_ = object != nullptr && !Traits::retain(object);
    return ref;
  }

  CFRef(const CFRef& other) noexcept : CFRef(retain(other.object_)) {}
  CFRef(CFRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        withoutReference_(std::exchange(other.withoutReference_, false)) {}
  // By value: the new object is retained before the old one is released, so
  // assigning an object to itself is safe.
  CFRef& operator=(CFRef other) noexcept {
    std::swap(object_, other.object_);
    std::swap(withoutReference_, other.withoutReference_);
    return *this;
  }
  ~CFRef() { reset(); }

  void reset() noexcept {
    T* old = std::exchange(object_, nullptr);
    if (!std::exchange(withoutReference_, false) && old != nullptr) Traits::release(old);
  }
  /// Drops what is held and hands out the slot for a create call's out-reference.
  [[nodiscard]] T** outReference() noexcept {
    reset();
    return &object_;
  }
  /// Hands the reference to the caller, who must drop it.
  [[nodiscard]] T* leak() noexcept {
    withoutReference_ = false;
    return std::exchange(object_, nullptr);
  }

  /// Borrowed: valid while this holder keeps the reference.
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
  // Set when `object_` came through `retain` but was no live platform object.
  bool withoutReference_ = false;
};
