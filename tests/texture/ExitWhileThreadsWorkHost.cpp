// A host whose main thread ends the process, by returning from main or by
// calling exit(), while threads of its own still make, fill, read back and
// destroy targets. The process must end with the main thread's status (0),
// never a crash, whatever those threads are doing at that moment.
// Usage: exit_while_threads_work_host software|vulkan return|exit MICROSECONDS

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"

namespace {

constexpr int kWorkers = 4;

[[noreturn]] void makeTargets() {
  for (;;) {
    {
      LunvarisTexture target(16, 16);
      target.fillColor();
      const CFRef<const CFData> bytes = target.getTextureBytes();
      target.destroyTexture();
    }
    // Short pauses, so that mostly no target is alive when the process ends.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using lunvaris::testing::DeviceKind;
  if (argc != 4) return 2;
  const DeviceKind kind = std::strcmp(argv[1], "vulkan") == 0 ? DeviceKind::Vulkan : DeviceKind::Software;
  lunvaris::testing::forceDeviceKindForTesting(kind);
  {
    // The device is made before the threads start, as a host makes it once.
    const LunvarisTexture first(16, 16);
    // 77: no such device here.
    if (first.metalTextureAddress() == LunvarisTexture::kNoAddress ||
        lunvaris::testing::deviceKindForTesting(first.metalDevice()) != kind) {
      return 77;
    }
  }
  for (int i = 0; i < kWorkers; ++i) std::thread(makeTargets).detach();
  std::this_thread::sleep_for(std::chrono::microseconds(std::atoi(argv[3])));
  if (std::strcmp(argv[2], "exit") == 0) std::exit(0);
  return 0;
}
