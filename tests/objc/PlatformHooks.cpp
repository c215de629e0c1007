#include "tests/objc/PlatformHooks.h"

#include <cstddef>

#include "platform/PlatformTesting.h"

using lunvaris::testing::PlatformObjectKind;

long lunvarisLivePlatformObjects(void) {
  long live = 0;
  for (std::size_t kind = 0; kind < lunvaris::testing::kPlatformObjectKindCount; ++kind) {
    live += lunvaris::testing::liveObjectCountForTesting(static_cast<PlatformObjectKind>(kind));
  }
  return live;
}

long lunvarisLiveDataObjects(void) {
  return lunvaris::testing::liveObjectCountForTesting(PlatformObjectKind::CFData);
}

void lunvarisSetDefaultDeviceAbsent(int absent) {
  lunvaris::testing::setDefaultDeviceAbsentForTesting(absent != 0);
}
