// An example host with libplacebo as its renderer on the library's own Vulkan
// device: libplacebo imports the process's device, wraps the published image
// and scales a test chart into it with its high-quality scalers, in one
// access handed over with the access calls: the library makes libplacebo's
// writes the host's, and the read-back waits for this work only. The host
// submits nothing. The picture lands in placebo-scaled.png.

#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/PlaceboImport.h"
#include "examples/TestPattern.h"

namespace {

// Draws a small generated chart into a render target on the Vulkan device both sides share. main
// gets the device and the target's image, drawScaledChart imports the one and wraps the other, and
// rendering runs strictly between beginPlaceboAccess and endPlaceboAccess. Success needs both a
// finished access and a read-back; main then reads the target again for the picture.
constexpr int kChartSide = 48;

pl_tex makeChart(pl_gpu gpu) {
  // Rows follow each other without padding, four bytes a texel as rgba8 takes them: texel (5, 2)
  // starts at byte (2 * 48 + 5) * 4 = 404, and the whole chart is 9216 bytes.
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < kChartSide; ++y) {
    for (int x = 0; x < kChartSide; ++x) {
      const auto pixel = testPatternPixel(x, y, kChartSide, kChartSide);
      rgba.insert(rgba.end(), pixel.begin(), pixel.end());
    }
  }
  pl_tex_params params{};
  params.w = kChartSide;
  params.h = kChartSide;
  params.format = pl_find_named_fmt(gpu, "rgba8");
  params.sampleable = true;
  // The vector ends with this function, so the upload has to take its bytes during pl_tex_create.
  params.initial_data = rgba.data();
  return pl_tex_create(gpu, &params);
}

bool drawScaledChart(LunvarisTexture& target, const LunvarisVulkanDevice& device,
                     const LunvarisVulkanImage& image) {
  pl_log_params logParams{};
  logParams.log_cb = pl_log_color;
  logParams.log_level = PL_LOG_WARN;
  pl_log log = pl_log_create(PL_API_VER, &logParams);
  const pl_vulkan_import_params importParams = placeboImportParams(device);
  pl_vulkan vulkan = pl_vulkan_import(log, &importParams);
  if (vulkan == nullptr) {
    std::fprintf(stderr, "libplacebo could not import the device\n");
    pl_log_destroy(&log);
    return false;
  }
  pl_gpu gpu = vulkan->gpu;
  const pl_vulkan_wrap_params wrapParams = placeboWrapParams(image.image, image);
  pl_tex wrapped = pl_vulkan_wrap(gpu, &wrapParams);
  pl_tex chart = makeChart(gpu);
  pl_renderer renderer = pl_renderer_create(log, gpu);
  LunvarisVulkanAccess access{};
  // The chain stops at the first failure, so no access begins unless both textures exist, and a
  // failed begin skips the render and the end alike.
  bool drawn = wrapped != nullptr && chart != nullptr && beginPlaceboAccess(gpu, wrapped, image, access);
  if (drawn) {
    const pl_frame source = placeboFrameOf(chart);
    const pl_frame destination = placeboFrameOf(wrapped);
    drawn = pl_render_image(renderer, &source, &destination, &pl_render_high_quality_params);
    // The call stands left of && so that a begun access is ended even when rendering failed.
    drawn = endPlaceboAccess(gpu, wrapped, image, access) && drawn;
  }
  const CFRef<const CFData> rgba = target.getTextureBytes();
  // Reverse order of creation: the textures need the gpu, which belongs to vulkan, and the log
  // outlives everything that reports to it. After a failure, either texture may be null here,
  // which pl_tex_destroy accepts.
  pl_renderer_destroy(&renderer);
  pl_tex_destroy(gpu, &chart);
  pl_tex_destroy(gpu, &wrapped);
  pl_vulkan_destroy(&vulkan);
  pl_log_destroy(&log);
  return drawn && rgba;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  LunvarisTexture target(options.width, options.height);
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  // A machine that cannot draw counts as a skipped run with exit status 0, unlike a failed
  // drawing, which gives 1.
  if (device == nullptr || image == nullptr || image->version < 3) {
    std::printf("no Vulkan drawing here: the target has no Vulkan image on this machine\n");
    return 0;
  }

  const bool drawn = drawScaledChart(target, *device, *image);
  std::printf("libplacebo scaled a %dx%d chart to %lldx%lld on the shared device: %s\n", kChartSide,
              kChartSide, static_cast<long long>(options.width), static_cast<long long>(options.height),
              verdict(drawn));
  const auto path = options.output / "placebo-scaled.png";
  if (!drawn || !writePng(path, target.getTextureBytes(), options.width, options.height)) return 1;
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
