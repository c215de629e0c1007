// The render target's fill and read-back beside what the machine can do with
// the same bytes, at every size of the sweep: memset and memcpy into reused
// buffers, malloc + memcpy into fresh memory, and the tuned kernels that the
// library's own are measured against (glibc's wmemset, libyuv's swizzle). The
// read-back runs as a host runs it (allocating memory of its own between
// frames), and once more as the first call of a fresh process. ratios.py turns
// the medians into ratios.

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#if defined(LUNVARIS_BENCH_SHARED_DEVICE)
#include "LunvarisTexture/platform/VulkanImage.h"
#include "bench/BufferToImageCopy.h"
#include "examples/VulkanRendering.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t imageBytes(const benchmark::State& state) { return state.range(0) * state.range(1) * 4; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Per-iteration figures every row carries: bytes moved and minor page faults.
class Figures {
 public:
  explicit Figures(benchmark::State& state) : state_(state), faultsAtStart_(minorFaults()) {}
  ~Figures() {
    state_.SetBytesProcessed(state_.iterations() * imageBytes(state_));
    state_.counters["faults"] = benchmark::Counter(static_cast<double>(minorFaults() - faultsAtStart_),
                                                   benchmark::Counter::kAvgIterations);
  }
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;

 private:
  benchmark::State& state_;
  long faultsAtStart_;
};

// A line of /proc/self/status, in bytes ("VmRSS", "VmHWM"); -1 if absent.
long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Resets the peak resident size to the current one; false where the kernel cannot.
bool resetPeakResidentSize() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return clearRefs.good();
}

// A ready render target whose texture holds a pattern, so reads see real bytes.
void drawPattern(LunvarisTexture& target) {
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t bytes = CVPixelBufferGetBytesPerRow(buffer) * CVPixelBufferGetHeight(buffer);
  for (std::size_t i = 0; i < bytes; ++i) base[i] = static_cast<std::uint8_t>(i * 7 + 1);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// What a host does between frames besides reading back: memory of its own,
// up to 8 MiB and some small blocks, written and let go.
void hostWorkBetweenFrames(std::size_t imageBytes) {
  for (const std::size_t bytes :
       {std::min(imageBytes, std::size_t{8} << 20), std::size_t{64} << 10, std::size_t{200} << 10}) {
    // Every pointer this file gives DoNotOptimize is const, so that it only
    // reads it: from a variable, GCC may hand back garbage (see opaque() in
    // ObjCRouteBenchmarks.cpp).
    void* const block = std::malloc(bytes);
    std::memset(block, 0x3C, bytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// Creation and teardown with the device already made, as a host that makes
// many targets has it.
void BM_Create(benchmark::State& state) {
  const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  Figures figures(state);
  for (auto _ : state) {
    LunvarisTexture target(state.range(0), state.range(1));
    benchmark::DoNotOptimize(target.metalTextureAddress());
    target.destroyTexture();
  }
}

// Creation alone (manual time): a surface-backed buffer's memory is reserved here.
void BM_Creation(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    LunvarisTexture target(state.range(0), state.range(1));
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(target.metalTextureAddress());
  }
}

// The first fill of a new target alone (manual time): it meets the memory first.
void BM_FirstFill(benchmark::State& state) {
  for (auto _ : state) {
    LunvarisTexture target(state.range(0), state.range(1));
    const auto start = std::chrono::steady_clock::now();
    target.fillColor();
    state.SetIterationTime(secondsSince(start));
  }
}

// Creation and teardown while other targets live: what finding objects among
// many live ones costs.
void BM_CreateAmongLiveTargets(benchmark::State& state) {
  std::vector<std::unique_ptr<LunvarisTexture>> others;
  for (std::int64_t i = 0; i < state.range(0); ++i) others.push_back(std::make_unique<LunvarisTexture>(1, 1));
  for (auto _ : state) {
    LunvarisTexture target(256, 256);
    benchmark::DoNotOptimize(target.metalTextureAddress());
    target.destroyTexture();
  }
}

// A reference taken and dropped through the platform's public calls.
void BM_RetainRelease(benchmark::State& state) {
  LunvarisTexture target(1, 1);
  for (auto _ : state) {
    CFRetain(target.pixelBuffer());
    CFRelease(target.pixelBuffer());
  }
}

void BM_FillColor(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  target.fillColor();
  Figures figures(state);
  for (auto _ : state) {
    target.fillColor();
    benchmark::ClobberMemory();
  }
}

// glibc's own four-byte fill, over the render target's memory: the fill uses it
// where it measures as fast as the fill's string stores.
void BM_Wmemset(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* pixels = static_cast<wchar_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t count = CVPixelBufferGetBytesPerRow(buffer) / 4 * CVPixelBufferGetHeight(buffer);
  std::wmemset(pixels, static_cast<wchar_t>(0x7F0000FF), count);  // the pages, faulted in untimed
  {
    Figures figures(state);
    for (auto _ : state) {
      std::wmemset(pixels, static_cast<wchar_t>(0x7F0000FF), count);
      benchmark::ClobberMemory();
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// The write limit.
void BM_Memset(benchmark::State& state) {
  std::vector<std::uint8_t> destination(static_cast<std::size_t>(imageBytes(state)), 1);
  Figures figures(state);
  for (auto _ : state) {
    std::memset(destination.data(), 0xA5, destination.size());
    benchmark::ClobberMemory();
  }
}

// Steady read-back: the host reads back once a frame and lets go of the result
// before the next frame, allocating memory of its own in between. Read-back
// and release are timed; the first read-back, before the loop, is not.
void BM_GetTextureBytes(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  drawPattern(target);
  target.getTextureBytes();
  {
    Figures figures(state);
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      {
        const CFRef<const CFData> bytes = target.getTextureBytes();
        benchmark::DoNotOptimize(CFDataGetBytePtr(bytes.get()));
      }
      state.SetIterationTime(secondsSince(start));
      hostWorkBetweenFrames(static_cast<std::size_t>(imageBytes(state)));
    }
  }
  // Extra peak memory of one read-back while the host still holds the last
  // result, in images: a read-back that needs more than its own result shows
  // above 1.
  const CFRef<const CFData> held = target.getTextureBytes();
  const long long residentBefore = statusBytes("VmRSS");
  if (resetPeakResidentSize() && residentBefore > 0) {
    const CFRef<const CFData> next = target.getTextureBytes();
    const long long peak = statusBytes("VmHWM");
    state.counters["peakExtraImages"] =
        static_cast<double>(peak - residentBefore) / static_cast<double>(imageBytes(state));
  }
}

// The read-and-write limit, timed and surrounded by the host's work the same way.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> source(static_cast<std::size_t>(imageBytes(state)), 1);
  std::vector<std::uint8_t> destination(source.size(), 2);
  Figures figures(state);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::ClobberMemory();
    state.SetIterationTime(secondsSince(start));
    hostWorkBetweenFrames(source.size());
  }
}

// The child of BM_FirstGetTextureBytes, a fresh process: times its first
// read-back, then malloc + memcpy of the same bytes, and prints both in seconds.
int firstReadBack(std::int64_t width, std::int64_t height) {
  LunvarisTexture target(width, height);
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress) return 1;
  drawPattern(target);
  Clock::time_point start = Clock::now();
  const CFRef<const CFData> bytes = target.getTextureBytes();
  benchmark::DoNotOptimize(CFDataGetBytePtr(bytes.get()));
  const double readBack = secondsSince(start);

  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  const auto total = static_cast<std::size_t>(width * height * 4);
  start = Clock::now();
  void* const copy = std::malloc(total);
  std::memcpy(copy, CVPixelBufferGetBaseAddress(buffer), total);
  benchmark::DoNotOptimize(copy);
  const double mallocMemcpy = secondsSince(start);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  std::free(copy);
  std::printf("%.9f %.9f\n", readBack, mallocMemcpy);
  return 0;
}

// First read-back of a fresh process, one child process per repetition; the
// row's time is the read-back, its counter mallocMemcpy_s the baseline, both
// measured in that child.
void BM_FirstGetTextureBytes(benchmark::State& state) {
  std::array<char, 4096> self{};
  if (readlink("/proc/self/exe", self.data(), self.size() - 1) <= 0) {
    state.SkipWithError("cannot find this program");
    return;
  }
  std::string command = "'";
  command.append(self.data()).append("' --first-read-back ").append(std::to_string(state.range(0)));
  command.append(" ").append(std::to_string(state.range(1)));
  double mallocMemcpyTotal = 0;
  Figures figures(state);
  for (auto _ : state) {
    double readBack = 0;
    double mallocMemcpy = 0;
    std::FILE* child = popen(command.c_str(), "r");
    const bool read = child != nullptr && std::fscanf(child, "%lf %lf", &readBack, &mallocMemcpy) == 2;
    if (child == nullptr || pclose(child) != 0 || !read) {
      state.SkipWithError("the child process failed");
      return;
    }
    state.SetIterationTime(readBack);
    mallocMemcpyTotal += mallocMemcpy;
  }
  state.counters["mallocMemcpy_s"] =
      benchmark::Counter(mallocMemcpyTotal, benchmark::Counter::kAvgIterations);
}

// What a plain fresh copy costs: the copy plus the page faults of new memory.
void BM_MallocMemcpyFree(benchmark::State& state) {
  std::vector<std::uint8_t> source(static_cast<std::size_t>(imageBytes(state)), 1);
  Figures figures(state);
  for (auto _ : state) {
    void* const destination = std::malloc(source.size());
    std::memcpy(destination, source.data(), source.size());
    benchmark::DoNotOptimize(destination);
    std::free(destination);
  }
}

// libyuv's tuned swizzle from the render target's strided buffer into a reused
// buffer: the kernel the read-back would use if it were faster than its own.
void BM_LibyuvARGBToABGR(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  drawPattern(target);
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  const auto* source = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const auto stride = static_cast<int>(CVPixelBufferGetBytesPerRow(buffer));
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  std::vector<std::uint8_t> destination(static_cast<std::size_t>(imageBytes(state)), 2);
  {
    Figures figures(state);
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      libyuv::ARGBToABGR(source, stride, destination.data(), width * 4, width, height);
      benchmark::ClobberMemory();
      state.SetIterationTime(secondsSince(start));
      hostWorkBetweenFrames(destination.size());
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

using lunvaris::testing::DeviceKind;
using lunvaris::testing::forceDeviceKindForTesting;

// A row on the Vulkan device, which it holds for the whole row; everything else
// runs on the software device (see main).
template <void (*Row)(benchmark::State&)>
void onVulkan(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  if (const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice())) {
    Row(state);
  } else {
    state.SkipWithError("this machine has no Vulkan device");
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

// What a Vulkan device object costs. The process's Vulkan device (its instance,
// device and probe import) is made by the first and kept: only the first
// iteration in a process pays for it.
void BM_VulkanDeviceCreation(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  for (auto _ : state) {
    if (!CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice())) {
      state.SkipWithError("this machine has no Vulkan device");
      break;
    }
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

// A host that makes and ends one 64x64 target at a time with nothing else
// alive: range(0) 0 on the software device, 1 on the Vulkan device, 2 on the
// device the platform picks (ratios.py runs that one where the loader finds
// no driver).
void BM_MakeAndEndOneTarget(benchmark::State& state) {
  if (state.range(0) == 2) lunvaris::testing::resetPlatformForTesting();
  if (state.range(0) == 1) forceDeviceKindForTesting(DeviceKind::Vulkan);
  for (auto _ : state) {
    LunvarisTexture target(64, 64);
    benchmark::DoNotOptimize(target.metalTextureAddress());
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

#if defined(LUNVARIS_BENCH_SHARED_DEVICE)
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kLoopSubmits = 100;

// The target's handle, with volk loaded from its vkGetInstanceProcAddr at the
// instance level, so that the entry points serve the shared device and a
// device of the renderer's own alike.
const LunvarisVulkanImage* sharedImage(LunvarisTexture& target, benchmark::State& state) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  if (image == nullptr || image->version < 2) {
    state.SkipWithError("this machine has no Vulkan device");
    return nullptr;
  }
  volkInitializeCustom(image->getInstanceProcAddr);
  volkLoadInstance(image->instance);
  return image;
}

// The renderers' draws, recorded once; each may be pending several times.
// `clears` full-image clears of `image` (in `layout`), each after the one
// before, then a barrier that makes their writes available to the host.
VkCommandBuffer recordClears(rendering::Commands& commands, VkImage image, VkImageLayout layout, int clears) {
  return commands.record(
      [&](VkCommandBuffer recording) {
        for (int i = 0; i < clears; ++i) {
          VkClearColorValue colour{};
          colour.float32[0] = static_cast<float>(i % 4) / 4;
          colour.float32[3] = 1.0f;
          rendering::recordClear(recording, image, layout, colour);
          rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT);
        }
        rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                       VK_ACCESS_HOST_READ_BIT);
      },
      VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
}

// A linear-filtered scale of the whole of `source` to the whole of `target`
// (both in the target's layout), then the same barrier to the host.
VkCommandBuffer recordScale(rendering::Commands& commands, const LunvarisVulkanImage& source,
                            const LunvarisVulkanImage& target) {
  return commands.record(
      [&](VkCommandBuffer recording) {
        const auto corner = [](const VkExtent3D& extent) {
          return VkOffset3D{static_cast<std::int32_t>(extent.width), static_cast<std::int32_t>(extent.height),
                            1};
        };
        const VkImageBlit scale{.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                .srcOffsets = {{0, 0, 0}, corner(source.extent)},
                                .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                .dstOffsets = {{0, 0, 0}, corner(target.extent)}};
        vkCmdBlitImage(recording, source.image, target.layout, target.image, target.layout, 1, &scale,
                       VK_FILTER_LINEAR);
        rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                       VK_ACCESS_HOST_READ_BIT);
      },
      VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
}

// BM_RendererLoop's row on the target's image. Both rows make a device and
// an image of the renderer's own, so that they differ in the queue alone.
void runRendererLoop(benchmark::State& state, const LunvarisVulkanImage& image) {
  const bool shared = state.range(0) == 0;
  const rendering::OwnDevice own(image.physicalDevice, image.queueFamilyIndex, {});
  if (!own.error().empty()) {
    state.SkipWithError(own.error().c_str());
    return;
  }
  const rendering::ImageOfItsOwn ownImage(own.queue(), VK_FORMAT_B8G8R8A8_UNORM,
                                          {kFrameWidth, kFrameHeight, 1}, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  rendering::Commands commands(shared ? rendering::Queue::ofTheLibrary(image) : own.queue());
  const VkCommandBuffer clear =
      recordClears(commands, shared ? image.image : ownImage.get(), VK_IMAGE_LAYOUT_GENERAL, 1);
  if (!ownImage.error().empty() || clear == VK_NULL_HANDLE) {
    state.SkipWithError("the renderer's image or clear could not be made");
    return;
  }
  double whole = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kLoopSubmits; ++i) commands.queue().locked([&] { return commands.submit(clear); });
    state.SetIterationTime(secondsSince(start));
    commands.waitIdle();
    whole += secondsSince(start);
  }
  state.counters["whole_s"] = benchmark::Counter(whole, benchmark::Counter::kAvgIterations);
}

// A renderer loop of 100 full-image clears of a 1920x1080 target, one submit
// each: range(0) 0 on the shared queue, each under the lock, 1 on a queue and
// image of the renderer's own. Manual time: the loop until its last submit;
// "whole_s": with the final wait for the queue.
void BM_RendererLoop(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  {
    LunvarisTexture target(kFrameWidth, kFrameHeight);
    const LunvarisVulkanImage* image = sharedImage(target, state);
    if (image != nullptr) runRendererLoop(state, *image);
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

// Frames at 1920x1080, each a draw marked on the target's semaphore and a
// read-back: range(0) 0 serial (draw, then read the same target), 1 in flight
// on two targets (draw one while the host reads the other's last frame), 2 the
// draw alone, 3 the read-back alone; range(1) the draw, 0 four full-image
// clears, 1 a linear-filtered scale of a 480x270 picture to the whole target
// (a renderer's scale: less memory traffic per pixel than a clear). One
// iteration is one frame.
void BM_FramesInFlight(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  {
    LunvarisTexture targets[2] = {LunvarisTexture(kFrameWidth, kFrameHeight),
                                  LunvarisTexture(kFrameWidth, kFrameHeight)};
    LunvarisTexture picture(480, 270);
    drawPattern(picture);
    const LunvarisVulkanImage* images[2] = {sharedImage(targets[0], state), sharedImage(targets[1], state)};
    const LunvarisVulkanImage* source = sharedImage(picture, state);
    if (images[0] != nullptr && images[1] != nullptr && source != nullptr) {
      rendering::Commands commands(rendering::Queue::ofTheLibrary(*images[0]));
      const bool scale = state.range(1) == 1;
      const auto drawOf = [&](const LunvarisVulkanImage& image) {
        return scale ? recordScale(commands, *source, image)
                     : recordClears(commands, image.image, image.layout, 4);
      };
      const VkCommandBuffer draws[2] = {drawOf(*images[0]), drawOf(*images[1])};
      if (draws[0] == VK_NULL_HANDLE || draws[1] == VK_NULL_HANDLE) {
        state.SkipWithError(commands.error().c_str());
      } else {
        const auto readBack = [&](int which) {
          benchmark::DoNotOptimize(targets[which].getTextureBytes().get());
        };
        const auto drawMarked = [&](int which) {
          return commands.submitMarked(*images[which], draws[which]);
        };
        const auto waitFor = [](const LunvarisVulkanImage& image, std::uint64_t value) {
          VkSemaphoreWaitInfo wait{};
          wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
          wait.semaphoreCount = 1;
          wait.pSemaphores = &image.workSemaphore;
          wait.pValues = &value;
          vkWaitSemaphores(image.device, &wait, UINT64_MAX);
        };
        drawMarked(1);
        readBack(1);
        int frame = 0;
        for (auto _ : state) {
          const int drawn = frame % 2;
          switch (state.range(0)) {
            case 0:
              drawMarked(0);
              readBack(0);
              break;
            case 1:
              drawMarked(drawn);
              readBack(1 - drawn);
              break;
            case 2:
              waitFor(*images[0], drawMarked(0));
              break;
            default:
              readBack(0);
          }
          ++frame;
        }
        readBack(0);
        readBack(1);
      }
    }
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

using lunvaris::testing::VulkanTextureMode;

// A row on the Vulkan device in the texture mode it forces. A mode holds only
// for a device chosen afresh, so the row ends the device before it and after
// it: the rows after it get the device's own choice again.
class VulkanModeForRow {
 public:
  VulkanModeForRow(benchmark::State& state, VulkanTextureMode mode) : state_(state), mode_(mode) {
    lunvaris::testing::forceVulkanTextureModeForTesting(mode);
    ready_ = lunvaris::testing::endVulkanDeviceForTesting();
    if (!ready_) state.SkipWithError("the Vulkan device is still held, so its mode cannot change");
    forceDeviceKindForTesting(DeviceKind::Vulkan);
  }
  ~VulkanModeForRow() {
    forceDeviceKindForTesting(DeviceKind::Software);
    lunvaris::testing::forceVulkanTextureModeForTesting(std::nullopt);
    if (!lunvaris::testing::endVulkanDeviceForTesting()) {
      state_.SkipWithError("the Vulkan device is still held, so its mode cannot change");
    }
  }
  VulkanModeForRow(const VulkanModeForRow&) = delete;
  VulkanModeForRow& operator=(const VulkanModeForRow&) = delete;

  bool ready() const { return ready_; }
  // Whether the image is in the row's mode, as its handle says; else the row
  // stops with an error.
  bool holds(const LunvarisVulkanImage& image) const {
    if (rendering::inCopyMode(image) == (mode_ == VulkanTextureMode::Copy)) return true;
    state_.SkipWithError("the texture is not in the mode forced");
    return false;
  }

 private:
  benchmark::State& state_;
  VulkanTextureMode mode_;
  bool ready_ = false;
};

// Whether a read-back of a `width` x `height` target is `rgba` in every pixel.
bool readBackIs(LunvarisTexture& target, std::size_t width, std::size_t height,
                std::array<std::uint8_t, 4> rgba) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  if (!bytes) return false;
  const std::uint8_t* pixels = CFDataGetBytePtr(bytes.get());
  const auto length = static_cast<std::size_t>(CFDataGetLength(bytes.get()));
  bool same = length == width * height * 4;
  for (std::size_t i = 0; same && i < length; i += 4) same = std::equal(rgba.begin(), rgba.end(), pixels + i);
  return same;
}

// Whether a renderer's clear (to opaque black) and then a fill reach the
// read-back, the fill after a renderer's hold of the queue: a row that times
// copies of the wrong pixels would mean nothing.
bool pixelsArrive(LunvarisTexture& target, const LunvarisVulkanImage& image, benchmark::State& state) {
  rendering::Commands commands(rendering::Queue::ofTheLibrary(image));
  image.lockQueue(image.queueLock);
  const bool submitted = commands.submitClear(image, {0x00, 0x00, 0x00, 0xFF}) == VK_SUCCESS;
  image.unlockQueue(image.queueLock);
  const std::size_t width = image.extent.width;
  const std::size_t height = image.extent.height;
  bool arrived = submitted && readBackIs(target, width, height, {0x00, 0x00, 0x00, 0xFF});
  target.fillColor();
  image.lockQueue(image.queueLock);
  image.unlockQueue(image.queueLock);
  arrived = arrived && readBackIs(target, width, height, {0x00, 0x00, 0xFF, 0xFF});
  if (!arrived) state.SkipWithError("the read-back differs from what the renderer and the fill drew");
  return arrived;
}

// Steady read-back after a renderer's hold of the queue, range(2) 0 in linear
// mode, 1 in copy mode (both forced). The hold is what makes copy mode copy
// the image into the CPU's memory again (the renderer may have drawn); it
// submits nothing, so that the time is the library's own: a barrier and the
// read-back in linear mode, the copy of the image and the read-back in copy
// mode. Timed as BM_GetTextureBytes; the hold is not.
void BM_ReadBackAfterRendererHold(benchmark::State& state) {
  const VulkanModeForRow row(state,
                             state.range(2) == 1 ? VulkanTextureMode::Copy : VulkanTextureMode::Linear);
  if (!row.ready()) return;
  LunvarisTexture target(state.range(0), state.range(1));
  const LunvarisVulkanImage* image = sharedImage(target, state);
  if (image == nullptr || !row.holds(*image) || !pixelsArrive(target, *image, state)) return;
  Figures figures(state);
  for (auto _ : state) {
    image->lockQueue(image->queueLock);
    image->unlockQueue(image->queueLock);
    const Clock::time_point start = Clock::now();
    {
      const CFRef<const CFData> bytes = target.getTextureBytes();
      benchmark::DoNotOptimize(CFDataGetBytePtr(bytes.get()));
    }
    state.SetIterationTime(secondsSince(start));
    hostWorkBetweenFrames(static_cast<std::size_t>(imageBytes(state)));
  }
}

// Copy mode (forced): range(2) 0 a fill alone; 1 a fill, then a renderer's
// hold of the queue, which submits the copy of the fill into the image, and a
// wait for the queue under that hold, as a renderer that samples the image
// next would wait for it. Counters "fill_s", the fill, and "upload_s", the
// hold and its wait: BM_BufferToImageCopy is what the upload costs at best.
void BM_CopyModeFill(benchmark::State& state) {
  const VulkanModeForRow row(state, VulkanTextureMode::Copy);
  if (!row.ready()) return;
  LunvarisTexture target(state.range(0), state.range(1));
  const LunvarisVulkanImage* image = sharedImage(target, state);
  if (image == nullptr || !row.holds(*image) || !pixelsArrive(target, *image, state)) return;
  const bool sample = state.range(2) == 1;
  double fill = 0;
  double upload = 0;
  {
    Figures figures(state);
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      target.fillColor();
      const Clock::time_point filled = Clock::now();
      fill += std::chrono::duration<double>(filled - start).count();
      if (sample) {
        image->lockQueue(image->queueLock);
        vkQueueWaitIdle(image->queue);
        image->unlockQueue(image->queueLock);
        upload += secondsSince(filled);
      }
    }
  }
  if (sample) {
    state.counters["fill_s"] = benchmark::Counter(fill, benchmark::Counter::kAvgIterations);
    state.counters["upload_s"] = benchmark::Counter(upload, benchmark::Counter::kAvgIterations);
  }
}

// One buffer-to-image copy of a target's size and rows, on the shared device
// in copy mode, submitted under the queue lock and waited for there. The
// source is written as a fill writes it before each copy (untimed), so that
// it is as warm in the cache as the buffer the upload reads. Manual time: the
// submit and the wait.
void BM_BufferToImageCopy(benchmark::State& state) {
  const VulkanModeForRow row(state, VulkanTextureMode::Copy);
  if (!row.ready()) return;
  LunvarisTexture target(state.range(0), state.range(1));
  const LunvarisVulkanImage* image = sharedImage(target, state);
  if (image == nullptr || !row.holds(*image)) return;
  const BufferToImageCopy copy(*image);
  if (!copy.ok()) {
    state.SkipWithError("the benchmark's own copy could not be made");
    return;
  }
  auto* const source = static_cast<wchar_t*>(copy.buffer());
  const std::size_t count = copy.bytes() / sizeof(wchar_t);
  // The pages of both, faulted in untimed, as the target's are by its fills.
  std::wmemset(source, static_cast<wchar_t>(0xFF0000FF), count);
  copy.copy();
  Figures figures(state);
  for (auto _ : state) {
    std::wmemset(source, static_cast<wchar_t>(0xFF0000FF), count);
    const Clock::time_point start = Clock::now();
    copy.copy();
    state.SetIterationTime(secondsSince(start));
  }
}
#endif

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h"});
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{256, 256},
                                                                      {640, 480},
                                                                      {1024, 1024},
                                                                      {1920, 1080},
                                                                      {2048, 2048},
                                                                      {3840, 2160},
                                                                      {4096, 4096},
                                                                      {8192, 8192}}) {
    benchmark->Args({width, height});
  }
  benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Create)->Apply(sizes);
// Each iteration also pays what is not timed (teardown; creation before the
// first fill), so a short least time keeps the runs short.
BENCHMARK(BM_Creation)->Apply(sizes)->UseManualTime()->MinTime(0.05);
BENCHMARK(BM_FirstFill)->Apply(sizes)->UseManualTime()->MinTime(0.05);
BENCHMARK(BM_CreateAmongLiveTargets)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RetainRelease);
BENCHMARK(BM_FillColor)->Apply(sizes);
BENCHMARK(BM_Wmemset)->Apply(sizes);
BENCHMARK(BM_Memset)->Apply(sizes);
BENCHMARK(BM_GetTextureBytes)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_Memcpy)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_FirstGetTextureBytes)->Apply(sizes)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MallocMemcpyFree)->Apply(sizes);
BENCHMARK(BM_LibyuvARGBToABGR)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_VulkanDeviceCreation)->Unit(benchmark::kMillisecond)->Iterations(3);

// The Vulkan device's rows beside the software device's at two sizes.
void vulkanSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h"})->Args({1024, 1024})->Args({4096, 4096})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(onVulkan<BM_Create>)->Name("BM_VulkanCreate")->Apply(vulkanSizes);
BENCHMARK(onVulkan<BM_FillColor>)->Name("BM_VulkanFillColor")->Apply(vulkanSizes);
BENCHMARK(onVulkan<BM_GetTextureBytes>)
    ->Name("BM_VulkanGetTextureBytes")
    ->Apply(vulkanSizes)
    ->UseManualTime();

// The shared device as renderers use it.
BENCHMARK(BM_MakeAndEndOneTarget)->ArgName("device")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
#if defined(LUNVARIS_BENCH_SHARED_DEVICE)
// A fixed count: the manual time leaves out the final wait, which would
// stretch a row run by time to many seconds.
BENCHMARK(BM_RendererLoop)
    ->ArgName("queue")
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesInFlight)
    ->ArgNames({"mode", "draw"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The copy mode beside the linear mode and beside a plain copy, at 1920x1080
// and 3840x2160; each row makes the device afresh, untimed.
void copyModeRows(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t variant : {0, 1}) {
    benchmark->Args({1920, 1080, variant})->Args({3840, 2160, variant});
  }
  benchmark->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ReadBackAfterRendererHold)->ArgNames({"w", "h", "mode"})->Apply(copyModeRows)->UseManualTime();
BENCHMARK(BM_CopyModeFill)->ArgNames({"w", "h", "sample"})->Apply(copyModeRows);
BENCHMARK(BM_BufferToImageCopy)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  // The sweep measures the software device, whatever the machine has; the rows
  // named BM_Vulkan... measure the Vulkan device.
  forceDeviceKindForTesting(DeviceKind::Software);
  if (argc == 4 && std::string_view(argv[1]) == "--first-read-back") {
    return firstReadBack(std::atoll(argv[2]), std::atoll(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
