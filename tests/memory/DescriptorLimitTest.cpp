// Descriptors the process runs short of: however many targets live, and
// whatever their memory costs in descriptors (lavapipe keeps one open for
// each allocation the device makes), the host keeps a reserve of them free
// under RLIMIT_NOFILE to open its files, sockets and pipes. Each case runs in
// a child process of its own, so that the limit stays there.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostFiles.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

bool readsBackBlue(LunvarisTexture& target) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  const CFIndex length = CFDataGetLength(bytes.get());
  for (CFIndex i = 0; i < length; i += 4) {
    if (std::memcmp(CFDataGetBytePtr(bytes.get()) + i, "\x00\x00\xFF\xFF", 4) != 0) return false;
  }
  return length > 0;
}

bool limitDescriptors(rlim_t soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct DescriptorLimit {
  const char* name;
  rlim_t limit;
  friend void PrintTo(const DescriptorLimit& value, std::ostream* out) { *out << value.name; }
};

class UnderADescriptorLimit : public PlatformFixture,
                              public ::testing::WithParamInterface<DescriptorLimit> {};

TEST_P(UnderADescriptorLimit, ThreeThousandLiveTargetsLeaveTheHostSixtyFourFilesToOpen) {
  EXPECT_EQ(inChildProcess([](Report& report) {
              CapturedOutput output;
              // Made before the limit, as a host makes its device once.
              const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
              report.check(limitDescriptors(GetParam().limit), "the descriptors can be limited");
              std::vector<std::unique_ptr<LunvarisTexture>> targets;
              while (targets.size() < 3000) targets.push_back(std::make_unique<LunvarisTexture>(16, 16));
              report.check(std::all_of(targets.begin(), targets.end(),
                                       [](const auto& target) {
                                         return target->metalTextureAddress() != LunvarisTexture::kNoAddress;
                                       }),
                           "every target is made");
              {
                const HostFiles files(64);
                report.check(files.count() == 64,
                             "the host opens 64 files, not " + std::to_string(files.count()));
              }
              targets.front()->fillColor();
              targets.back()->fillColor();
              report.check(readsBackBlue(*targets.front()) && readsBackBlue(*targets.back()),
                           "the first and the last target fill and read back");
              report.check(output.take().empty(), "nothing is printed");
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderADescriptorLimit,
                         ::testing::Values(DescriptorLimit{"TheUsualSoftLimit", 1024},
                                           DescriptorLimit{"AQuarterOfIt", 256}),
                         [](const auto& info) { return info.param.name; });

using DescriptorLimitTest = PlatformFixture;

// Under a limit of 256 the reserve is 64. Where the host itself leaves no
// more free, a target whose memory takes a descriptor while it is made (a
// memory file, until it is mapped) is refused with the buffer's line; once
// the host has closed one more, it is made.
TEST_F(DescriptorLimitTest, TargetsThatWouldTakeFromTheHostsReserveAreRefusedWithTheBufferLine) {
  EXPECT_EQ(inChildProcess([](Report& report) {
              CapturedOutput output;
              // A host's first target: the library's checks keep their files from then on.
              const LunvarisTexture first(16, 16);
              report.check(limitDescriptors(256), "the descriptors can be limited");
              HostFiles files(256);
              files.closeSome(64);
              {
                const LunvarisTexture refused(16, 16);
                report.check(refused.metalTextureAddress() == LunvarisTexture::kNoAddress &&
                                 refused.pixelBuffer() == nullptr,
                             "a target is refused while only the reserve is free");
                report.check(output.take() == "Error allocating pixel buffer\n", "with the buffer's line");
              }
              files.closeSome(1);
              LunvarisTexture made(16, 16);
              report.check(made.metalTextureAddress() != LunvarisTexture::kNoAddress,
                           "with one more free the target is made");
              made.fillColor();
              report.check(readsBackBlue(made), "and fills and reads back");
              report.check(output.take().empty(), "with no line");
            }),
            "");
}

}  // namespace
}  // namespace lunvaris::testing
