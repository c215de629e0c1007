// fork() while targets live: the child shares their pixels with the parent
// (the memory is a shared file mapping on both kinds of device), uses them on
// the CPU, makes its own targets on the software device (the driver's threads
// stayed with the parent), and ends everything without waiting on the
// parent's device; also while other threads of the parent are inside the
// library at the fork.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/PlatformInfoLines.h"

namespace lunvaris::testing {
namespace {

using ForkTest = PlatformFixture;

bool readsBackBlue(LunvarisTexture& target) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  const CFIndex length = CFDataGetLength(bytes.get());
  for (CFIndex i = 0; i < length; i += 4) {
    if (std::memcmp(CFDataGetBytePtr(bytes.get()) + i, "\x00\x00\xFF\xFF", 4) != 0) return false;
  }
  return length > 0;
}

TEST_F(ForkTest, AChildUsesInheritedTargetsOnTheCpuMakesItsOwnOnTheSoftwareDeviceAndNeverHangs) {
  LunvarisTexture inherited(64, 64);
  ASSERT_NE(inherited.metalTextureAddress(), LunvarisTexture::kNoAddress);
  // Made on the device and not yet used: its layout move is still to run.
  auto untouched = std::make_unique<LunvarisTexture>(32, 32);
  const CFRef<const CFData> unfilled = inherited.getTextureBytes();
  ASSERT_EQ(CFDataGetBytePtr(unfilled.get())[2], 0x00);

  EXPECT_EQ(inChildProcess([&](Report& report) {
              // A wait on the parent's device would never end.
              alarm(60);
              CapturedOutput output;
              // The library chooses the child's device.
              resetPlatformForTesting();
              inherited.fillColor();
              report.check(readsBackBlue(inherited), "an inherited target fills and reads back");
              LunvarisTexture own(16, 16);
              report.check(own.metalTextureAddress() != -1, "the child makes a target of its own");
              report.check(deviceKindForTesting(own.metalDevice()) == DeviceKind::Software,
                           "on the software device");
              if (deviceKindUnderTest() == DeviceKind::Vulkan) {
                report.check(platformInfoLine("vulkan device") ==
                                 "not taken: the process's Vulkan device is the parent process's (inherited "
                                 "through fork)",
                             "the description says why");
              }
              own.fillColor();
              report.check(readsBackBlue(own), "which fills and reads back");
              own.destroyTexture();
              untouched.reset();
              inherited.destroyTexture();
              report.check(output.take().empty(), "nothing is printed");
            }),
            "");
  EXPECT_TRUE(readsBackBlue(inherited)) << "the child's fill shows in the parent's target";
}

// The parent's other threads hold the library's locks (memory checks, the
// registry of objects, the device's) at any moment: the child never finds
// one held by a thread it does not have.
TEST_F(ForkTest, ChildrenForkedWhileFourThreadsWorkOnTargetsUseTheirOwnAndAnInheritedOneAndNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "GCC 12's AddressSanitizer does not hold its allocator's locks across fork(): a child of a "
         "threaded parent can wait for ever in its malloc (seen: SizeClassAllocator64::GetFromAllocator); "
         "ThreadSanitizer, which does, runs this test";
#endif
  constexpr int kWorkers = 4;
  constexpr int kForks = 20;
  LunvarisTexture inherited(64, 64);
  inherited.fillColor();
  ASSERT_TRUE(readsBackBlue(inherited));
  std::atomic<bool> stop{false};
  std::vector<std::string> faults(kWorkers);
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      while (!stop.load() && faults[worker].empty()) {
        LunvarisTexture target(32, 32);
        target.fillColor();
        if (!readsBackBlue(target)) faults[worker] = "a worker's target does not read back blue";
        target.destroyTexture();
      }
    });
  }
  for (int fork = 0; fork < kForks; ++fork) {
    EXPECT_EQ(inChildProcess([&](Report& report) {
                // A child that waits for a lock nobody will release ends
                // here, and the test fails, instead of hanging.
                alarm(10);
                forceDeviceKindForTesting(DeviceKind::Software);
                report.check(readsBackBlue(inherited), "the inherited target reads back");
                LunvarisTexture own(16, 16);
                own.fillColor();
                report.check(readsBackBlue(own), "the child's own target fills and reads back");
              }),
              "")
        << "fork " << fork;
  }
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  for (int worker = 0; worker < kWorkers; ++worker) EXPECT_EQ(faults[worker], "") << "worker " << worker;
}

}  // namespace
}  // namespace lunvaris::testing
