/*
 * Passes C calls on to the platform's testing functions, turning C integers into the types these
 * take.
 */
#include "tests/objc/PlatformHooks.h"

#include <cstddef>

#include "platform/testing/PlatformTesting.h"

using lunvaris::testing::ObjectKind;

long lunvarisLivePlatformObjects(void) {
  long live = 0;
  // Kinds count from 1, so the last one equals the count and the bound is inclusive.
  for (std::size_t kind = 1; kind <= lunvaris::testing::kObjectKindCount; ++kind) {
    live += lunvaris::testing::liveObjectCountForTesting(static_cast<ObjectKind>(kind));
  }
  return live;
}

long lunvarisLiveDataObjects(void) { return lunvaris::testing::liveObjectCountForTesting(ObjectKind::Data); }

void lunvarisSetDefaultDeviceAbsent(int absent) {
  lunvaris::testing::setDefaultDeviceAbsentForTesting(absent != 0);
}
