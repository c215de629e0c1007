// Data objects that take over memory from the allocator, as the read-back's result does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/CFRef.h"
#include "platform/CoreFoundation.h"
#include "tests/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using DataTest = PlatformFixture;

// Small blocks come from the heap, large ones from a mapping of their own that
// is kept for the next block of its size: both round trips must hold.
class AllocatedData : public DataTest, public ::testing::WithParamInterface<CFIndex> {};

TEST_P(AllocatedData, AnswersWithTheVeryBytesItTookOverAndGivesThemBack) {
  const CFIndex length = GetParam();
  for (int round = 0; round < 2; ++round) {
    auto* bytes = static_cast<UInt8*>(CFAllocatorAllocate(kCFAllocatorDefault, length, 0));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 64, 0u);
    auto data = CFRef<const CFData>::adopt(
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, length, kCFAllocatorDefault));
    ASSERT_TRUE(data);
    // The maker may write until it hands the object out.
    bytes[0] = 0x5A;
    bytes[length - 1] = static_cast<UInt8>(round);
    EXPECT_EQ(CFDataGetBytePtr(data.get()), bytes);
    EXPECT_EQ(CFDataGetLength(data.get()), length);
    EXPECT_EQ(CFDataGetBytePtr(data.get())[length - 1], round);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AllocatedData, ::testing::Values(CFIndex{1}, CFIndex{4096}, CFIndex{40} << 20));

TEST_F(DataTest, CopyHoldsItsOwnBytes) {
  UInt8 bytes[] = {1, 2, 3};
  auto data = CFRef<const CFData>::adopt(CFDataCreate(kCFAllocatorDefault, bytes, 3));
  bytes[0] = 9;
  ASSERT_EQ(CFDataGetLength(data.get()), 3);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[0], 1);
  EXPECT_EQ(CFDataGetLength(CFRef<const CFData>::adopt(CFDataCreate(kCFAllocatorDefault, nullptr, 0)).get()), 0);
}

TEST_F(DataTest, RefusesSizesItCannotHold) {
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, 0, 0), nullptr);
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, -1, 0), nullptr);
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, CFIndex{1} << 62, 0), nullptr);
  EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, nullptr, 4), nullptr);
  // A refused object still gives the bytes back (the leak check would tell).
  void* bytes = CFAllocatorAllocate(kCFAllocatorDefault, 16, 0);
  EXPECT_EQ(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, static_cast<UInt8*>(bytes), -1,
                                        kCFAllocatorDefault),
            nullptr);
}

}  // namespace
}  // namespace lunvaris::testing
