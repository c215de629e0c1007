// A GL frame at 1920x1080 that the host then reads: drawn into the texture
// (the host reads the pixel buffer's own memory, or through getTextureBytes),
// against the same frame drawn into a renderbuffer of GL's own and read with
// glReadPixels into CPU memory. The frame is a clear and a triangle with
// glFinish (rows ...Picture: the GL example's whole picture, a clear and three
// shapes); the renderer is OpenGL ES 3.2, drawing into the Vulkan device's
// memory. The frame's draw alone, into either target, shows what share of the
// time is GL's own. ratios.py turns the medians into ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/GlRenderer.h"
#include "platform/testing/PlatformTesting.h"

namespace {

using lunvaris::testing::DeviceKind;
using lunvaris::testing::forceDeviceKindForTesting;

enum class Read { Nothing, BaseAddress, GetTextureBytes };

// The frame into the texture on the Vulkan device, then the host's read.
template <GlRenderer::Frame frame, Read read>
void BM_GlFrameIntoTexture(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  {
    LunvarisTexture target(state.range(0), state.range(1));
    std::string error;
    const auto renderer = GlRenderer::make(GlRenderer::Api::OpenGLES32, error);
    if (renderer == nullptr ||
        !renderer->importTexture(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()), error)) {
      state.SkipWithError(error.c_str());
    } else {
      for (auto _ : state) {
        renderer->drawScene(frame);
        if constexpr (read == Read::BaseAddress) {
          // The pixels are there to read where they are: no copy.
          CVPixelBufferLockBaseAddress(target.pixelBuffer(), kCVPixelBufferLock_ReadOnly);
          benchmark::DoNotOptimize(CVPixelBufferGetBaseAddress(target.pixelBuffer()));
          CVPixelBufferUnlockBaseAddress(target.pixelBuffer(), kCVPixelBufferLock_ReadOnly);
        } else if constexpr (read == Read::GetTextureBytes) {
          benchmark::DoNotOptimize(target.getTextureBytes());
        }
      }
    }
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

// The same frame into a renderbuffer, read back as RGBA into a reused buffer
// (or not read at all).
template <GlRenderer::Frame frame, bool readBack = true>
void BM_GlFrameReadPixels(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  const auto height = static_cast<std::size_t>(state.range(1));
  std::string error;
  const auto renderer = GlRenderer::make(GlRenderer::Api::OpenGLES32, error);
  if (renderer == nullptr || !renderer->useRenderbuffer(width, height, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::uint8_t> rgba(width * height * 4);
  for (auto _ : state) {
    renderer->drawScene(frame);
    if constexpr (readBack) {
      renderer->readTarget(rgba.data());
      benchmark::DoNotOptimize(rgba.data());
    }
  }
}

void frameSize(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h"})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

using Frame = GlRenderer::Frame;
BENCHMARK(BM_GlFrameIntoTexture<Frame::ClearAndTriangle, Read::BaseAddress>)
    ->Name("BM_GlFrameIntoTexture")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameIntoTexture<Frame::ClearAndTriangle, Read::GetTextureBytes>)
    ->Name("BM_GlFrameIntoTextureGetTextureBytes")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameReadPixels<Frame::ClearAndTriangle>)->Name("BM_GlFrameReadPixels")->Apply(frameSize);
BENCHMARK(BM_GlFrameIntoTexture<Frame::ClearAndTriangle, Read::Nothing>)
    ->Name("BM_GlDrawIntoTexture")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameReadPixels<Frame::ClearAndTriangle, false>)
    ->Name("BM_GlDrawIntoRenderbuffer")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameIntoTexture<Frame::Picture, Read::BaseAddress>)
    ->Name("BM_GlPictureIntoTexture")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameIntoTexture<Frame::Picture, Read::GetTextureBytes>)
    ->Name("BM_GlPictureIntoTextureGetTextureBytes")
    ->Apply(frameSize);
BENCHMARK(BM_GlFrameReadPixels<Frame::Picture>)->Name("BM_GlPictureReadPixels")->Apply(frameSize);

}  // namespace
