// Data objects whose bytes the caller writes, as the read-back fills its result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/CFRef.h"
#include "platform/CoreFoundation.h"
#include "tests/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using MutableDataTest = PlatformFixture;

bool allZero(const UInt8* bytes, CFIndex count) {
  return std::all_of(bytes, bytes + count, [](UInt8 byte) { return byte == 0; });
}

// Small sizes live on the heap, large ones in a mapping of their own that is
// kept for the next data object of its size: both must hand out zeros.
class GainedBytes : public MutableDataTest, public ::testing::WithParamInterface<CFIndex> {};

TEST_P(GainedBytes, ReadAsZeroEvenWhereTheStorageHeldBytesBefore) {
  const CFIndex capacity = GetParam();
  for (int round = 0; round < 2; ++round) {
    auto data = CFRef<CFData>::adopt(CFDataCreateMutable(kCFAllocatorDefault, capacity));
    ASSERT_TRUE(data);
    EXPECT_EQ(CFDataGetLength(data.get()), 0);
    CFDataSetLength(data.get(), capacity);
    UInt8* bytes = CFDataGetMutableBytePtr(data.get());
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(allZero(bytes, capacity)) << "round " << round;
    std::memset(bytes, 0xAB, static_cast<std::size_t>(capacity));

    CFDataSetLength(data.get(), capacity / 2);
    CFDataSetLength(data.get(), capacity);
    EXPECT_EQ(bytes[capacity / 2 - 1], 0xAB) << "kept bytes stay";
    EXPECT_TRUE(allZero(bytes + capacity / 2, capacity - capacity / 2)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GainedBytes, ::testing::Values(CFIndex{64}, CFIndex{40} << 20));

TEST_F(MutableDataTest, LengthOutsideTheCapacityChangesNothing) {
  auto data = CFRef<CFData>::adopt(CFDataCreateMutable(kCFAllocatorDefault, 8));
  CFDataSetLength(data.get(), 4);
  CFDataSetLength(data.get(), 9);
  CFDataSetLength(data.get(), -1);
  EXPECT_EQ(CFDataGetLength(data.get()), 4);
  EXPECT_EQ(CFDataCreateMutable(kCFAllocatorDefault, -1), nullptr);
}

}  // namespace
}  // namespace lunvaris::testing
