#pragma once

// The order in which callers drop references and flush caches, recorded only
// while a test listens (testing/PlatformTesting.h starts and takes it).

#include <vector>

#include "LunvarisTexture/platform/CoreFoundation.h"

namespace lunvaris::platform {

struct Event {
  enum class Kind { Release, Flush };
  Kind kind;
  CFTypeRef object;
  bool operator==(const Event&) const = default;
};

/// Records the event while the log is on; otherwise does nothing.
void recordEvent(Event::Kind kind, CFTypeRef object) noexcept;
/// Starts recording, from empty.
void startEventLog();
/// What was recorded since the start, in order; recording stops.
std::vector<Event> takeEventLog();

}  // namespace lunvaris::platform
