// Instances on threads of their own: the platform's shared state (the one
// default device, the live-object counts) holds up, and each thread sees only
// its own pixels. One instance shared between threads is not supported.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildCgroup.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using ConcurrencyTest = PlatformFixture;

constexpr int kThreads = 8;
constexpr int kCycles = 250;
constexpr std::pair<std::int64_t, std::int64_t> kSizes[] = {{1, 1},   {3, 2},   {17, 5},
                                                            {64, 64}, {257, 3}, {2, 300}};

std::uint8_t threadPatternByte(int thread, int cycle, std::size_t index) {
  return static_cast<std::uint8_t>(thread * 31 + cycle * 7 + index * 13);
}

// One whole life of a render target; the first thing that is wrong, or "".
std::string runCycle(int thread, int cycle) {
  const auto [width, height] = kSizes[(thread + cycle) % std::size(kSizes)];
  const auto pixels = static_cast<std::size_t>(width * height);
  LunvarisTexture target(width, height);
  MTLTexture* texture = target.metalTexture();
  if (texture == nullptr || target.metalTextureAddress() != reinterpret_cast<std::intptr_t>(texture)) {
    return "no texture, or an address that is not the texture's";
  }

  // A renderer draws a pattern that no other thread draws.
  std::vector<std::uint8_t> bgra(pixels * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = threadPatternByte(thread, cycle, i);
  texture->replaceRegion(
      MTLRegionMake2D(0, 0, static_cast<NSUInteger>(width), static_cast<NSUInteger>(height)), 0, bgra.data(),
      static_cast<NSUInteger>(width) * 4);
  const CFRef<const CFData> drawn = target.getTextureBytes();
  if (static_cast<std::size_t>(CFDataGetLength(drawn.get())) != pixels * 4)
    return "drawn read-back has the wrong length";
  const UInt8* rgba = CFDataGetBytePtr(drawn.get());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    if (rgba[i] != bgra[i + 2] || rgba[i + 1] != bgra[i + 1] || rgba[i + 2] != bgra[i] ||
        rgba[i + 3] != bgra[i + 3]) {
      return "drawn read-back differs at pixel " + std::to_string(i / 4);
    }
  }

  target.fillColor();
  const CFRef<const CFData> filled = target.getTextureBytes();
  if (static_cast<std::size_t>(CFDataGetLength(filled.get())) != pixels * 4)
    return "filled read-back has the wrong length";
  const std::uint8_t blue[] = {0x00, 0x00, 0xFF, 0xFF};
  for (std::size_t i = 0; i < pixels; ++i) {
    if (std::memcmp(CFDataGetBytePtr(filled.get()) + i * 4, blue, 4) != 0) {
      return "filled read-back differs at pixel " + std::to_string(i);
    }
  }

  target.destroyTexture();
  if (target.getTextureBytes()) return "a torn-down target still reads back";
  const LunvarisTexture refused(0, height);
  if (refused.metalTextureAddress() != LunvarisTexture::kNoAddress) return "a zero width made a texture";
  return "";
}

TEST_F(ConcurrencyTest, ThreadsWithTargetsOfTheirOwnSeeOnlyTheirOwnPixelsAndLeakNothing) {
  std::vector<std::string> faults(kThreads);
  const std::string output = capturedStdout([&] {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        start.arrive_and_wait();
        for (int cycle = 0; cycle < kCycles && faults[thread].empty(); ++cycle) {
          faults[thread] = runCycle(thread, cycle);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  for (int thread = 0; thread < kThreads; ++thread) EXPECT_EQ(faults[thread], "") << "thread " << thread;

  // Each cycle owes two whole lines, whatever the interleaving.
  int noTexture = 0;
  int noBuffer = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Metal texture is not available") {
      ++noTexture;
    } else if (line == "Error allocating pixel buffer") {
      ++noBuffer;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(noTexture, kThreads * kCycles);
  EXPECT_EQ(noBuffer, kThreads * kCycles);
  EXPECT_EQ(liveObjectCount(), 0);
}

// Results of large read-backs let go on threads other than their readers': the
// allocator's kept blocks move between threads, and every result keeps its own
// bytes while it is held.
TEST_F(ConcurrencyTest, ResultsFreedOnOtherThreadsKeepTheirBytesAndTheirMemoryIsReused) {
  constexpr int kReaders = 4;
  constexpr int kReadsEach = 12;
  // Sizes of their own per reader, from 1 MiB to past the streaming threshold.
  constexpr std::pair<std::int64_t, std::int64_t> kLargeSizes[kReaders] = {
      {512, 512}, {1024, 768}, {1920, 1080}, {2048, 2100}};
  std::mutex handOverMutex;
  std::condition_variable handedOver;
  std::deque<std::pair<int, CFRef<const CFData>>> results;
  int readersLeft = kReaders;
  std::vector<std::vector<std::uint8_t>> expected(kReaders);
  std::vector<std::string> faults(kReaders);

  std::vector<std::thread> threads;
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] {
      const auto [width, height] = kLargeSizes[reader];
      LunvarisTexture target(width, height);
      const auto rowBytes = static_cast<std::size_t>(width) * 4;
      std::vector<std::uint8_t> bgra(rowBytes * static_cast<std::size_t>(height));
      for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = threadPatternByte(reader, 0, i);
      target.metalTexture()->replaceRegion(
          MTLRegionMake2D(0, 0, static_cast<NSUInteger>(width), static_cast<NSUInteger>(height)), 0,
          bgra.data(), rowBytes);
      for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
      expected[reader] = std::move(bgra);
      for (int read = 0; read < kReadsEach; ++read) {
        CFRef<const CFData> bytes = target.getTextureBytes();
        if (!bytes) faults[reader] = "a read-back gave nothing";
        std::lock_guard lock(handOverMutex);
        results.emplace_back(reader, std::move(bytes));
        handedOver.notify_one();
      }
      std::lock_guard lock(handOverMutex);
      --readersLeft;
      handedOver.notify_all();
    });
  }
  // Two threads check and let go of what the readers hand over.
  std::vector<std::string> checkFaults(2);
  for (std::string& fault : checkFaults) {
    threads.emplace_back([&] {
      for (;;) {
        std::unique_lock lock(handOverMutex);
        handedOver.wait(lock, [&] { return !results.empty() || readersLeft == 0; });
        if (results.empty()) return;
        auto [reader, bytes] = std::move(results.front());
        results.pop_front();
        lock.unlock();
        const std::vector<std::uint8_t>& want = expected[reader];
        if (!bytes || static_cast<std::size_t>(CFDataGetLength(bytes.get())) != want.size() ||
            std::memcmp(CFDataGetBytePtr(bytes.get()), want.data(), want.size()) != 0) {
          fault = "a result of reader " + std::to_string(reader) + " lost its bytes";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  for (const std::string& fault : checkFaults) EXPECT_EQ(fault, "");
  EXPECT_LE(keptAllocatorBytesForTesting(), std::size_t{512} << 20);
  EXPECT_EQ(liveObjectCount(), 0);
}

// Creators at the same moment in a memory cgroup that fits one target of
// theirs: one is made and the others are refused with the buffer's line, never
// all granted and the process killed while their memory is reserved. Where a
// target takes its pixels twice, the second copy is granted at the texture
// step: creators whose buffers were all granted first are then all refused
// there, so at most one is made.
TEST_F(ConcurrencyTest, CreatorsAtOnceInACgroupThatFitsOneTargetGetOneAndTheRestAreRefused) {
  constexpr int kCreators = 4;
  constexpr std::int64_t kSide = 4096;  // 64 MiB of pixels
  std::string why;
  const std::unique_ptr<ChildCgroup> cgroup = ChildCgroup::make(std::uint64_t{96} << 20, why);
  // 64 MiB for each copy of one target's pixels, and 32 MiB for the rest.
  const auto limit = [](std::size_t copies) { return (std::uint64_t{64} * copies + 32) << 20; };
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  EXPECT_EQ(inChildProcess([&](Report& report) {
              CapturedOutput output;
              // The host's device, made before the limit as a host makes it once.
              const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
              const std::size_t copies = pixelCopiesInProcessForTesting(device.get());
              report.check(cgroup->setLimit(limit(copies)) && cgroup->join(), "the child joins the cgroup");
              std::vector<std::unique_ptr<LunvarisTexture>> targets(kCreators);
              std::latch start(kCreators);
              std::vector<std::thread> creators;
              for (auto& target : targets) {
                creators.emplace_back([&] {
                  start.arrive_and_wait();
                  target = std::make_unique<LunvarisTexture>(kSide, kSide);
                });
              }
              for (std::thread& creator : creators) creator.join();
              int made = 0;
              for (const auto& target : targets)
                made += target->metalTextureAddress() != LunvarisTexture::kNoAddress;
              const std::string lines = output.take();
              if (copies == 1) {
                report.check(made == 1, "one target is made, not " + std::to_string(made));
                std::string refusals;
                for (int i = 1; i < kCreators; ++i) refusals += "Error allocating pixel buffer\n";
                report.check(lines == refusals, "every other creator prints the buffer's line");
              } else {
                report.check(made <= 1, "at most one target is made, not " + std::to_string(made));
                const auto count = [&lines](const std::string& line) {
                  std::size_t found = 0;
                  for (std::size_t at = lines.find(line); at != std::string::npos;
                       at = lines.find(line, at + 1))
                    ++found;
                  return found;
                };
                report.check(
                    count("Error allocating pixel buffer\n") + count("Error creating texture from image\n") ==
                        static_cast<std::size_t>(kCreators - made),
                    "every other creator prints the line of its step");
              }
            }),
            "");
}

}  // namespace
}  // namespace lunvaris::testing
