// Data objects that take over memory from the allocator, as the read-back's result does.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/PlatformFixture.h"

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

INSTANTIATE_TEST_SUITE_P(Sizes, AllocatedData,
                         ::testing::Values(CFIndex{1}, CFIndex{4096}, CFIndex{40} << 20));

TEST_F(DataTest, CopyHoldsItsOwnBytes) {
  UInt8 bytes[] = {1, 2, 3};
  auto data = CFRef<const CFData>::adopt(CFDataCreate(kCFAllocatorDefault, bytes, 3));
  bytes[0] = 9;
  ASSERT_EQ(CFDataGetLength(data.get()), 3);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[0], 1);
  EXPECT_EQ(CFDataGetLength(CFRef<const CFData>::adopt(CFDataCreate(kCFAllocatorDefault, nullptr, 0)).get()),
            0);
}

TEST_F(DataTest, RefusesSizesItCannotHold) {
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, 0, 0), nullptr);
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, -1, 0), nullptr);
  EXPECT_EQ(CFAllocatorAllocate(kCFAllocatorDefault, CFIndex{1} << 62, 0), nullptr);
  EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, nullptr, 4), nullptr);
  // A refused object still gives the bytes back (the leak check would tell).
  void* bytes = CFAllocatorAllocate(kCFAllocatorDefault, 16, 0);
  EXPECT_EQ(
      CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, static_cast<UInt8*>(bytes), -1, kCFAllocatorDefault),
      nullptr);
}

// The allocator keeps freed large blocks for blocks to come: at most four,
// together at most 512 MiB.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kKeptBytes = std::size_t{512} << 20;
constexpr std::size_t kPage = 4096;

using AllocatorTest = PlatformFixture;

void* allocate(std::size_t bytes) {
  return CFAllocatorAllocate(kCFAllocatorDefault, static_cast<CFIndex>(bytes), 0);
}
void giveBack(void* bytes) { CFAllocatorDeallocate(kCFAllocatorDefault, bytes); }

long long residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(AllocatorTest, GivesAFreedBlockToTheNextBlockOfItsSize) {
  for (const std::size_t bytes : {std::size_t{256} << 10, std::size_t{64} << 20}) {
    void* first = allocate(bytes);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5A, bytes);
    giveBack(first);
    void* second = allocate(bytes);
    EXPECT_EQ(second, first) << bytes << " bytes";
    giveBack(second);
  }
}

TEST_F(AllocatorTest, KeepsTheFourMostRecentlyFreedBlocks) {
  constexpr std::size_t kFreed = kKeptBlocks + 2;
  std::array<void*, kFreed> blocks{};
  std::size_t newestBytes = 0;
  for (std::size_t i = 0; i < kFreed; ++i) {
    const std::size_t bytes = (std::size_t{1} << 20) + i * 3 * kPage;  // sizes of their own
    blocks[i] = allocate(bytes);
    ASSERT_NE(blocks[i], nullptr);
    if (i >= kFreed - kKeptBlocks) newestBytes += bytes;
  }
  for (void* block : blocks) giveBack(block);
  // Each kept block is its size rounded up to whole pages, with a header.
  EXPECT_GE(keptAllocatorBytesForTesting(), newestBytes);
  EXPECT_LE(keptAllocatorBytesForTesting(), newestBytes + kKeptBlocks * kPage);
}

TEST_F(AllocatorTest, KeepsAtMost512MiBAndNoBlockAboveThat) {
  // Mapped but never touched beyond their headers: they cost address space only.
  constexpr std::size_t kBytes = std::size_t{200} << 20;
  std::array<void*, 3> blocks{};
  for (void*& block : blocks) {
    block = allocate(kBytes);
    ASSERT_NE(block, nullptr);
  }
  for (void* block : blocks) giveBack(block);
  const std::size_t kept = keptAllocatorBytesForTesting();
  EXPECT_LE(kept, kKeptBytes);
  EXPECT_GE(kept, 2 * kBytes) << "the two most recent blocks fit";

  void* huge = allocate(kKeptBytes + kPage);
  ASSERT_NE(huge, nullptr);
  giveBack(huge);
  EXPECT_EQ(keptAllocatorBytesForTesting(), kept) << "a block above the bound is not kept";
}

TEST_F(AllocatorTest, MemoryOfBlocksNotKeptGoesBackToTheSystem) {
  constexpr std::size_t kBytes = std::size_t{32} << 20;
  constexpr std::size_t kBlocks = kKeptBlocks + 2;
  const long long before = residentBytes();
  ASSERT_GT(before, 0);
  std::array<void*, kBlocks> blocks{};
  for (void*& block : blocks) {
    block = allocate(kBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBytes);
  }
  EXPECT_GE(residentBytes(), before + static_cast<long long>(kBlocks * kBytes) / 2);
  for (void* block : blocks) giveBack(block);
  // What stays resident is at most the four kept blocks, with room for the test's own small allocations.
  EXPECT_LE(residentBytes(), before + static_cast<long long>(kKeptBlocks * kBytes + (8 << 20)));
}

// Whether a transparent_hugepage setting has one of the words selected ("always [madvise] never").
bool selected(const std::string& setting, std::initializer_list<const char*> words) {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/" + setting);
  std::string line;
  std::getline(file, line);
  for (const char* word : words) {
    std::string bracketed = "[";
    bracketed.append(word).append("]");
    if (line.find(bracketed) != std::string::npos) return true;
  }
  return false;
}

// The VmFlags of the mapping that holds `address`, or "" when smaps does not say.
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

TEST_F(AllocatorTest, AsksForHugePagesOnlyWhereTheKernelDoesNotCompactForThem) {
  // With defrag "madvise" or "defer+madvise" (or "always") an advised fault
  // waits for compaction; only "defer" and "never" hand out huge pages at once.
  const bool expected = selected("enabled", {"always", "madvise"}) && selected("defrag", {"defer", "never"});
  void* block = allocate(std::size_t{8} << 20);
  ASSERT_NE(block, nullptr);
  const std::string flags = mappingFlags(block);
  giveBack(block);
  if (flags.empty()) GTEST_SKIP() << "/proc/self/smaps gives no VmFlags here";
  EXPECT_EQ(flags.find(" hg ") != std::string::npos, expected) << "VmFlags:" << flags;
}

}  // namespace
}  // namespace lunvaris::testing
