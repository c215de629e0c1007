// An example host with FFmpeg 5.1 on the library's own Vulkan device. First
// FFmpeg's scale_vulkan reads a chart from a texture that FFmpeg sees as one
// of its Vulkan frames and scales it to the target's size, in an access
// handed over with the layout; FFmpeg downloads the result straight into the
// target's pixels: ffmpeg-scaled.png.
// Then the example's Vulkan renderer draws 60 frames of a spinning triangle
// into a target, and ffv1 encodes each from the pixel buffer's own rows
// (B, G, R, A: no read-back to R, G, B, A, no conversion) into rendered.mkv,
// a lossless Matroska file that the tests decode back frame for frame.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/md5.h>
}

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/FFmpegVulkan.h"
#include "examples/FilterGraph.h"
#include "examples/LosslessVideo.h"
#include "examples/SpinningTriangle.h"
#include "examples/TestPattern.h"
#include "examples/TexturePixelsFrame.h"
#include "examples/VulkanRenderer.h"

namespace {

constexpr int kChartSide = 48;
constexpr int kFrames = 60;

void drawChart(LunvarisTexture& chart) {
  std::vector<std::uint8_t> bgra;
  for (int y = 0; y < kChartSide; ++y) {
    for (int x = 0; x < kChartSide; ++x) {
      const auto rgba = testPatternPixel(x, y, kChartSide, kChartSide);
      bgra.insert(bgra.end(), {rgba[2], rgba[1], rgba[0], rgba[3]});
    }
  }
  chart.metalTexture()->replaceRegion(MTLRegionMake2D(0, 0, kChartSide, kChartSide), 0, bgra.data(),
                                      kChartSide * 4);
}

// The chart's texture through scale_vulkan, downloaded into `scaled`'s pixels.
bool scaleChart(const LunvarisVulkanDevice& device, LunvarisTexture& scaled, std::string& error) {
  LunvarisTexture chart(kChartSide, kChartSide);
  drawChart(chart);
  const LunvarisVulkanImage& image = *MTLTextureGetVulkanImage(chart.metalTexture());
  const BufferRef context = importDevice(device, error);
  if (!context) return false;
  // FFmpeg 5.1 takes no lock callbacks: the host holds the lock around its calls.
  const QueueHold hold(device);
  const BufferRef frames = makeFrames(context.get(), image, error);
  if (!frames) return false;
  const FrameRef wrapped = wrapImage(frames.get(), image);
  if (!wrapped) {
    error = "the texture could not be wrapped";
    return false;
  }
  char filters[64];
  std::snprintf(filters, sizeof filters, "scale_vulkan=w=%zu:h=%zu",
                CVPixelBufferGetWidth(scaled.pixelBuffer()), CVPixelBufferGetHeight(scaled.pixelBuffer()));
  // Ended before the wrapped frame and the chart, of which it keeps its input.
  const auto graph = FilterGraph::make(frames.get(), kChartSide, kChartSide, filters, error);
  if (!graph) return false;
  if (beginFFmpegAccess(image, *wrapped) != VK_SUCCESS) {
    error = "the access could not begin";
    return false;
  }
  const FrameRef result = graph->filter(*wrapped, error);
  if (endFFmpegAccess(image, *wrapped) != VK_SUCCESS || !result) {
    if (error.empty()) error = "FFmpeg's access could not end";
    return false;
  }
  // Straight into the pixels, locked for writing until FFmpeg lets go.
  const FrameRef pixels = texturePixelsFrame(scaled.metalTexture(), 0);
  if (!pixels || av_hwframe_transfer_data(pixels.get(), result.get(), 0) != 0) {
    error = "FFmpeg could not download the scaled chart into the target";
    return false;
  }
  return true;
}

// 60 frames drawn by the renderer into `target`, each encoded from the pixel
// buffer; `digest` is the MD5 of all their rows, packed, in order.
bool encodeSpinningTriangle(LunvarisTexture& target, const std::filesystem::path& path, std::string& digest,
                            std::string& error) {
  const auto renderer =
      VulkanRenderer::make(target.metalTextureAddress(), VulkanRenderer::Device::Shared, error);
  if (!renderer) return false;
  const int width = static_cast<int>(CVPixelBufferGetWidth(target.pixelBuffer()));
  const int height = static_cast<int>(CVPixelBufferGetHeight(target.pixelBuffer()));
  const auto file = LosslessVideoFile::create(path, "ffv1", width, height, error);
  if (!file) return false;
  const std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), &av_free);
  av_md5_init(md5.get());
  for (int frame = 0; frame < kFrames; ++frame) {
    if (!renderer->draw(spinningTriangle(frame, kFrames), error)) return false;
    {
      const FrameRef rows = texturePixelsFrame(target.metalTexture(), LUNVARIS_TEXTURE_PIXELS_READ_ONLY);
      if (!rows) return false;
      for (int y = 0; y < height; ++y)
        av_md5_update(md5.get(), rows->data[0] + y * rows->linesize[0], width * 4);
    }
    if (!file->write(target.metalTexture(), error)) return false;
  }
  std::uint8_t sum[16];
  av_md5_final(md5.get(), sum);
  digest.clear();
  for (const std::uint8_t byte : sum) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    digest += hex;
  }
  return file->finish(error);
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  if (device == nullptr) {
    std::printf("no Vulkan drawing here: this machine has no Vulkan device for the textures\n");
    return 0;
  }
  LunvarisTexture target(options.width, options.height);
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress) return 1;

  std::string error;
  const bool scaled = scaleChart(*device, target, error);
  std::printf("scale_vulkan scaled a %dx%d chart to %" PRId64 "x%" PRId64 " from the texture: %s\n",
              kChartSide, kChartSide, options.width, options.height, verdict(scaled));
  if (!scaled) std::fprintf(stderr, "%s\n", error.c_str());
  const auto picture = options.output / "ffmpeg-scaled.png";
  if (!scaled || !writePng(picture, target.getTextureBytes(), options.width, options.height)) return 1;
  std::printf("wrote %s\n", picture.c_str());

  const auto video = options.output / "rendered.mkv";
  std::string digest;
  const bool encoded = encodeSpinningTriangle(target, video, digest, error);
  std::printf("ffv1 encoded %d frames of %" PRId64 "x%" PRId64 " from the pixel buffer: %s\n", kFrames,
              options.width, options.height, verdict(encoded));
  if (!encoded) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("frames md5 %s\n", digest.c_str());
  std::printf("wrote %s\n", video.c_str());
  return 0;
}
