#pragma once

// The one RAII holder for counted platform references.

#include <cstddef>
#include <utility>

#include "CoreFoundation.h"

/// How a holder takes and drops a reference; the default is CFRetain / CFRelease.
template <typename T>
struct CFRefTraits {
  static void retain(T* object) noexcept { CFRetain(object); }
  static void release(T* object) noexcept { CFRelease(object); }
};

/// Owns one counted reference to a `T`, or none. A create call's +1 result is
/// taken with `adopt`; a borrowed pointer is kept with `retain`.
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
    if (object != nullptr) Traits::retain(object);
    return adopt(object);
  }

  CFRef(const CFRef& other) noexcept : CFRef(retain(other.object_)) {}
  CFRef(CFRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // By value: the new object is retained before the old one is released, so
  // assigning an object to itself is safe.
  CFRef& operator=(CFRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~CFRef() { reset(); }

  void reset() noexcept {
    if (T* old = std::exchange(object_, nullptr)) Traits::release(old);
  }
  /// Drops what is held and hands out the slot for a create call's out-reference.
  [[nodiscard]] T** outReference() noexcept {
    reset();
    return &object_;
  }
  /// Hands the reference to the caller, who must drop it.
  [[nodiscard]] T* leak() noexcept { return std::exchange(object_, nullptr); }

  /// Borrowed: valid while this holder keeps the reference.
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
