#pragma once

// An object of static storage that is never destroyed: threads that still run
// while the process exits (a host's, making targets) find it whole. Its address
// is a constant, so that pointers to it are constant-initialised.

#include <utility>

namespace lunvaris::platform {

template <typename T>
union Everlasting {
  template <typename... Arguments>
  explicit Everlasting(Arguments&&... arguments) noexcept : object(std::forward<Arguments>(arguments)...) {}
  // Ends nothing: the object outlives every static destructor.
  ~Everlasting() {}
  Everlasting(const Everlasting&) = delete;
  Everlasting& operator=(const Everlasting&) = delete;

  T object;
};

}  // namespace lunvaris::platform
