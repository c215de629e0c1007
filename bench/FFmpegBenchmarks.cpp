// Lossless encoding of 1920x1080 frames of a render target with FFmpeg's
// encoders that take B, G, R, A: straight from the pixel buffer (a read-only
// lock of the texture's pixels, the rows handed to the encoder as they are) against the route without
// it: getTextureBytes (R, G, B, A) and libyuv's swizzle back to B, G, R, A
// into a reused frame, then the same encoder. ratios.py turns the medians into
// ratios. On the platform's own device, as a host gets it.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/LosslessVideo.h"
#include "examples/TexturePixelsFrame.h"

namespace {

// The encoders by the benchmarks' argument: the fast one first.
constexpr const char* kCodecs[] = {"ffvhuff", "ffv1"};

std::unique_ptr<LosslessEncoder> openEncoder(benchmark::State& state) {
  std::string error;
  auto encoder = LosslessEncoder::open(kCodecs[state.range(0)], static_cast<int>(state.range(1)),
                                       static_cast<int>(state.range(2)), {60, 1}, error);
  if (!encoder) state.SkipWithError(error.c_str());
  return encoder;
}

// A picture with edges and gradients, so that the encoders have work to do.
void drawPicture(LunvarisTexture& target, std::int64_t width, std::int64_t height) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width * height * 4));
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &bgra[static_cast<std::size_t>((y * width + x) * 4)];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = ((x / 64 + y / 64) % 2 == 0) ? 230 : 20;
      pixel[3] = 255;
    }
  }
  target.metalTexture()->replaceRegion(
      MTLRegionMake2D(0, 0, static_cast<NSUInteger>(width), static_cast<NSUInteger>(height)), 0, bgra.data(),
      static_cast<NSUInteger>(width * 4));
}

bool encode(LosslessEncoder& encoder, AVFrame* frame, benchmark::State& state) {
  std::string error;
  std::int64_t bytes = 0;
  const bool encoded = encoder.encode(
      frame,
      [&bytes](AVPacket& packet) {
        bytes += packet.size;
        return true;
      },
      error);
  if (!encoded) state.SkipWithError(error.c_str());
  benchmark::DoNotOptimize(bytes);
  return encoded;
}

void BM_EncodeFromPixelBuffer(benchmark::State& state) {
  LunvarisTexture target(state.range(1), state.range(2));
  drawPicture(target, state.range(1), state.range(2));
  const auto encoder = openEncoder(state);
  if (!encoder) return;
  for (auto _ : state) {
    const FrameRef frame = texturePixelsFrame(target.metalTexture(), LUNVARIS_TEXTURE_PIXELS_READ_ONLY);
    if (!frame || !encode(*encoder, frame.get(), state)) break;
  }
}

void BM_EncodeFromTextureBytes(benchmark::State& state) {
  LunvarisTexture target(state.range(1), state.range(2));
  drawPicture(target, state.range(1), state.range(2));
  const auto encoder = openEncoder(state);
  if (!encoder) return;
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const FrameRef frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    state.SkipWithError("no frame");
    return;
  }
  for (auto _ : state) {
    const CFRef<const CFData> rgba = target.getTextureBytes();
    if (!rgba || av_frame_make_writable(frame.get()) < 0) {
      state.SkipWithError("no read-back");
      break;
    }
    // libyuv's "ABGR" is R, G, B, A in memory and its "ARGB" B, G, R, A.
    libyuv::ABGRToARGB(CFDataGetBytePtr(rgba.get()), width * 4, frame->data[0], frame->linesize[0], width,
                       height);
    if (!encode(*encoder, frame.get(), state)) break;
  }
}

void frameSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"codec", "w", "h"})->Args({0, 1920, 1080})->Args({1, 1920, 1080});
  benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EncodeFromPixelBuffer)->Apply(frameSizes);
BENCHMARK(BM_EncodeFromTextureBytes)->Apply(frameSizes);

}  // namespace

BENCHMARK_MAIN();
