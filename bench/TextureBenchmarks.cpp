// The render target's fill and read-back beside what the machine can do with
// the same bytes: memset and memcpy into reused buffers, a fresh copy, and
// libyuv's swizzle into a fresh buffer. ratios.py turns the medians into ratios.

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "texture/LunvarisTexture.h"

namespace {

std::int64_t imageBytes(const benchmark::State& state) { return state.range(0) * state.range(1) * 4; }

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

void BM_Create(benchmark::State& state) {
  Figures figures(state);
  for (auto _ : state) {
    LunvarisTexture target(state.range(0), state.range(1));
    benchmark::DoNotOptimize(target.metalTextureAddress());
    target.destroyTexture();
  }
}

// Seconds from `start` to now.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

void BM_GetTextureBytes(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  drawPattern(target);
  {
    Figures figures(state);
    for (auto _ : state) {
      CFRef<const CFData> bytes = target.getTextureBytes();
      benchmark::DoNotOptimize(CFDataGetBytePtr(bytes.get()));
    }
  }
  // Extra peak memory of one read-back while the host still holds the last
  // result, in images: a read-back that needs more than its own result shows
  // above 1.
  const CFRef<const CFData> held = target.getTextureBytes();
  const long long residentBefore = statusBytes("VmRSS");
  if (resetPeakResidentSize() && residentBefore > 0) {
    const CFRef<const CFData> bytes = target.getTextureBytes();
    const long long peak = statusBytes("VmHWM");
    state.counters["peakExtraImages"] =
        static_cast<double>(peak - residentBefore) / static_cast<double>(imageBytes(state));
  }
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

// The read-and-write limit.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> source(static_cast<std::size_t>(imageBytes(state)), 1);
  std::vector<std::uint8_t> destination(source.size(), 2);
  Figures figures(state);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
}

// What a plain fresh copy costs: the copy plus the page faults of new memory.
void BM_MallocMemcpyFree(benchmark::State& state) {
  std::vector<std::uint8_t> source(static_cast<std::size_t>(imageBytes(state)), 1);
  Figures figures(state);
  for (auto _ : state) {
    void* destination = std::malloc(source.size());
    std::memcpy(destination, source.data(), source.size());
    benchmark::DoNotOptimize(destination);
    std::free(destination);
  }
}

// A well-known optimised swizzle from the render target's strided buffer into fresh memory.
void BM_LibyuvARGBToABGR(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  drawPattern(target);
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  const auto* source = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const auto stride = static_cast<int>(CVPixelBufferGetBytesPerRow(buffer));
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  {
    Figures figures(state);
    for (auto _ : state) {
      auto* destination = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(imageBytes(state))));
      libyuv::ARGBToABGR(source, stride, destination, width * 4, width, height);
      benchmark::DoNotOptimize(destination);
      std::free(destination);
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h"});
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {256, 256}, {1024, 1024}, {1920, 1080}, {4096, 4096}, {4097, 4096}}) {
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
BENCHMARK(BM_GetTextureBytes)->Apply(sizes);
BENCHMARK(BM_Memset)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_MallocMemcpyFree)->Apply(sizes);
BENCHMARK(BM_LibyuvARGBToABGR)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
