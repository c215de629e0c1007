#include "tests/objc/PlatformHooks.h"

#include "platform/PlatformTesting.h"

using lunvaris::testing::PlatformObjectKind;

long lunvarisLivePlatformObjects(void) {
  long live = 0;
  for (PlatformObjectKind kind :
       {PlatformObjectKind::CFNumber, PlatformObjectKind::CFDictionary, PlatformObjectKind::CFData,
        PlatformObjectKind::CVPixelBuffer, PlatformObjectKind::CVMetalTextureCache,
        PlatformObjectKind::CVMetalTexture, PlatformObjectKind::MTLDevice,
        PlatformObjectKind::MTLTexture}) {
    live += lunvaris::testing::liveObjectCountForTesting(kind);
  }
  return live;
}

long lunvarisLiveDataObjects(void) {
  return lunvaris::testing::liveObjectCountForTesting(PlatformObjectKind::CFData);
}

void lunvarisSetDefaultDeviceAbsent(int absent) {
  lunvaris::testing::setDefaultDeviceAbsentForTesting(absent != 0);
}
