// Dictionaries keyed by the platform's strings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using DictionaryTest = PlatformFixture;

// Stores one number under a pixel buffer key, then checks that the lookup gives back that same
// object, that a key not in the dictionary gives null, and that creation fails for a null key.
TEST_F(DictionaryTest, DictionaryFindsStringKeysByText) {
  const std::int64_t value = 42;
  auto number =
      CFRef<const CFNumber>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
  const CFTypeRef values[] = {number.get()};
  auto dictionary =
      CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
  EXPECT_EQ(CFDictionaryGetCount(dictionary.get()), 1);
  // Compares addresses, so another object holding 42 would not pass. The lookup hands over no
  // reference, so its result is not adopted.
  EXPECT_EQ(CFDictionaryGetValue(dictionary.get(), kCVPixelBufferPixelFormatTypeKey), number.get());
  EXPECT_EQ(CFDictionaryGetValue(dictionary.get(), kCVPixelBufferIOSurfacePropertiesKey), nullptr);
  const CFTypeRef nullKey[] = {nullptr};
  // The count is still 1, so the null key is the only difference from the successful call.
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, nullKey, values, 1), nullptr);
}

}  // namespace
}  // namespace lunvaris::testing
