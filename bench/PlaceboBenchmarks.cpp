// libplacebo's frame loop on the shared device, at 1920x1080: each frame
// libplacebo scales a 480x270 picture to the whole target, and the host reads
// the target back. libplacebo imports the process's device once. Its frames
// are handed over through the access calls (beginAccess, pl_vulkan_release,
// the scale, pl_vulkan_hold, endAccess: the host submits nothing), or marked
// with a taken value and followed by the host's own barrier submission, the
// route without them. ratios.py turns the medians into ratios.

#include <benchmark/benchmark.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/PlaceboImport.h"
#include "examples/TestPattern.h"
#include "examples/VulkanRendering.h"
#include "platform/testing/PlatformTesting.h"

namespace {

using lunvaris::testing::DeviceKind;
using lunvaris::testing::forceDeviceKindForTesting;

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kPictureWidth = 480;
constexpr int kPictureHeight = 270;

// How libplacebo scales the picture: with its renderer's default scalers, or
// with one linear-filtered blit. The renderer times each of its passes with
// timestamp queries and reads them in the next frame; lavapipe (Mesa 22.3)
// waits for the device to be idle in vkGetQueryPoolResults, so there each
// frame of the renderer waits for all the work on the queue, another target's
// frame included. The blit reads no queries.
enum class Scale { Render, Blit };

// libplacebo on the process's device with the picture and a renderer; what
// it logs as a warning or an error is kept for the row to report.
class Placebo {
 public:
  explicit Placebo(Scale scale) : scale_(scale) {
    pl_log_params logParams{};
    logParams.log_cb = [](void* self, pl_log_level, const char* message) {
      static_cast<Placebo*>(self)->messages_ += std::string(message) + "; ";
    };
    logParams.log_priv = this;
    logParams.log_level = PL_LOG_WARN;
    log_ = pl_log_create(PL_API_VER, &logParams);
    const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
    if (device == nullptr) return;
    const pl_vulkan_import_params params = placeboImportParams(*device);
    vulkan_ = pl_vulkan_import(log_, &params);
    if (vulkan_ == nullptr) return;
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < kPictureHeight; ++y) {
      for (int x = 0; x < kPictureWidth; ++x) {
        const auto pixel = testPatternPixel(x, y, kPictureWidth, kPictureHeight);
        rgba.insert(rgba.end(), pixel.begin(), pixel.end());
      }
    }
    pl_tex_params pictureParams{};
    pictureParams.w = kPictureWidth;
    pictureParams.h = kPictureHeight;
    pictureParams.format = pl_find_named_fmt(gpu(), "rgba8");
    pictureParams.sampleable = true;
    pictureParams.blit_src = true;
    pictureParams.initial_data = rgba.data();
    picture_ = pl_tex_create(gpu(), &pictureParams);
    renderer_ = pl_renderer_create(log_, gpu());
    // No dithering: the frames are compared with a reference.
    params_.dither_params = nullptr;
  }
  ~Placebo() {
    if (vulkan_ != nullptr) {
      pl_renderer_destroy(&renderer_);
      pl_tex_destroy(gpu(), &picture_);
    }
    pl_vulkan_destroy(&vulkan_);
    pl_log_destroy(&log_);
  }
  Placebo(const Placebo&) = delete;
  Placebo& operator=(const Placebo&) = delete;

  bool ready() const { return picture_ != nullptr && renderer_ != nullptr; }
  pl_gpu gpu() const { return vulkan_->gpu; }
  const std::string& messages() const { return messages_; }

  /// The frame's draw into the whole of `target`, which libplacebo holds.
  bool scale(pl_tex target) {
    if (scale_ == Scale::Blit) {
      pl_tex_blit_params blit{};
      blit.src = picture_;
      blit.dst = target;
      blit.dst_rc = {0, 0, 0, target->params.w, target->params.h, 1};
      blit.sample_mode = PL_TEX_SAMPLE_LINEAR;
      pl_tex_blit(gpu(), &blit);
      return true;
    }
    const pl_frame source = placeboFrameOf(picture_);
    const pl_frame destination = placeboFrameOf(target);
    return pl_render_image(renderer_, &source, &destination, &params_);
  }

  /// The frame drawn into a texture of libplacebo's own like `target`, as
  /// B, G, R, A bytes; empty where it cannot be.
  std::vector<std::uint8_t> reference(pl_tex target) {
    pl_tex_params params{};
    params.w = target->params.w;
    params.h = target->params.h;
    params.format = target->params.format;
    params.renderable = target->params.renderable;
    params.blit_dst = target->params.blit_dst;
    params.host_readable = true;
    pl_tex own = pl_tex_create(gpu(), &params);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kFrameWidth) * kFrameHeight * 4);
    pl_tex_transfer_params download{};
    download.tex = own;
    download.row_pitch = kFrameWidth * 4;
    download.ptr = bytes.data();
    if (own == nullptr || !scale(own) || !pl_tex_download(gpu(), &download)) bytes.clear();
    pl_tex_destroy(gpu(), &own);
    return bytes;
  }

 private:
  Scale scale_;
  pl_log log_ = nullptr;
  pl_vulkan vulkan_ = nullptr;
  pl_tex picture_ = nullptr;
  pl_renderer renderer_ = nullptr;
  pl_render_params params_ = pl_render_default_params;
  std::string messages_;
};

// A 1920x1080 target and its image as libplacebo wraps it.
class Target {
 public:
  explicit Target(pl_gpu gpu) : gpu_(gpu), image_(MTLTextureGetVulkanImage(texture_.metalTexture())) {
    if (image_ == nullptr) return;
    const pl_vulkan_wrap_params params = placeboWrapParams(image_->image, *image_);
    wrapped_ = pl_vulkan_wrap(gpu_, &params);
  }
  ~Target() { pl_tex_destroy(gpu_, &wrapped_); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool ready() const { return wrapped_ != nullptr; }
  const LunvarisVulkanImage& image() const { return *image_; }
  pl_tex wrapped() const { return wrapped_; }
  void readBack() { benchmark::DoNotOptimize(texture_.getTextureBytes().get()); }
  /// Whether a read-back is `bgra` (libplacebo's bytes) in every pixel.
  bool holds(const std::vector<std::uint8_t>& bgra) {
    const CFRef<const CFData> rgba = texture_.getTextureBytes();
    if (!rgba || static_cast<std::size_t>(CFDataGetLength(rgba.get())) != bgra.size()) return false;
    const std::uint8_t* read = CFDataGetBytePtr(rgba.get());
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      const std::uint8_t expected[4] = {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]};
      if (std::memcmp(read + i, expected, 4) != 0) return false;
    }
    return true;
  }

 private:
  pl_gpu gpu_;
  LunvarisTexture texture_{kFrameWidth, kFrameHeight};
  const LunvarisVulkanImage* image_;
  pl_tex wrapped_ = nullptr;
};

// One frame into `target` as one access: the host submits nothing.
bool frameThroughTheAccessCalls(Placebo& placebo, Target& target) {
  LunvarisVulkanAccess access{};
  if (!beginPlaceboAccess(placebo.gpu(), target.wrapped(), target.image(), access)) return false;
  const bool drawn = placebo.scale(target.wrapped());
  return endPlaceboAccess(placebo.gpu(), target.wrapped(), target.image(), access) && drawn;
}

// One frame into `target` marked with a value taken under the queue lock,
// then the host's own barrier to the host, `hostBarrier`, under the same hold.
bool frameWithTheHostsBarrier(Placebo& placebo, Target& target, const rendering::Commands& commands,
                              VkCommandBuffer hostBarrier) {
  const LunvarisVulkanImage& image = target.image();
  pl_vulkan_release(placebo.gpu(), target.wrapped(), image.layout, {});
  bool drawn = placebo.scale(target.wrapped());
  image.lockQueue(image.queueLock);
  const std::uint64_t value = image.takeWorkValue(image.work);
  drawn =
      pl_vulkan_hold(placebo.gpu(), target.wrapped(), image.layout, {image.workSemaphore, value}) && drawn;
  drawn = commands.submitMarked(image, hostBarrier) != 0 && drawn;
  image.unlockQueue(image.queueLock);
  return drawn;
}

// range(0): the scale, 0 libplacebo's renderer, 1 a blit (see Scale).
// range(1): the loop, 0 serial frames through the access calls (libplacebo
// scales, then the host reads the same target back); 1 the same loop marked
// with taken values and the host's barrier submission; 2 two targets in
// flight through the access calls (libplacebo scales into one while the host
// reads the other's last frame). One iteration is one frame. Before the
// loop, each target's first frame is checked against the reference: a row
// that times wrong pixels would mean nothing.
void BM_PlaceboFrames(benchmark::State& state) {
  forceDeviceKindForTesting(DeviceKind::Vulkan);
  {
    Placebo placebo(state.range(0) == 1 ? Scale::Blit : Scale::Render);
    if (!placebo.ready()) {
      state.SkipWithError("libplacebo could not take the process's device over");
    } else {
      Target targets[2] = {Target(placebo.gpu()), Target(placebo.gpu())};
      const bool marked = state.range(1) == 1;
      const bool inFlight = state.range(1) == 2;
      std::optional<rendering::Commands> commands;
      VkCommandBuffer hostBarrier = VK_NULL_HANDLE;
      if (targets[0].ready() && targets[1].ready() && marked) {
        rendering::loadEntryPoints(targets[0].image());
        commands.emplace(rendering::Queue::ofTheLibrary(targets[0].image()));
        hostBarrier = recordHostBarrierAfterHold(*commands);
      }
      const auto frame = [&](Target& target) {
        return marked ? frameWithTheHostsBarrier(placebo, target, *commands, hostBarrier)
                      : frameThroughTheAccessCalls(placebo, target);
      };
      const std::vector<std::uint8_t> reference =
          targets[0].ready() ? placebo.reference(targets[0].wrapped()) : std::vector<std::uint8_t>{};
      bool drawn = !reference.empty() && targets[1].ready() && (!marked || hostBarrier != VK_NULL_HANDLE);
      for (Target& target : targets) drawn = drawn && frame(target) && target.holds(reference);
      if (!drawn) {
        state.SkipWithError("libplacebo's frame differs from what it draws into its own texture");
      } else {
        int frames = 0;
        for (auto _ : state) {
          const int drawnInto = inFlight ? frames % 2 : 0;
          drawn = frame(targets[drawnInto]) && drawn;
          targets[inFlight ? 1 - drawnInto : 0].readBack();
          ++frames;
        }
        for (Target& target : targets) target.readBack();
        if (!drawn) state.SkipWithError("libplacebo's frame failed");
      }
    }
    if (!placebo.messages().empty()) state.SkipWithError(("libplacebo said: " + placebo.messages()).c_str());
  }
  forceDeviceKindForTesting(DeviceKind::Software);
}

BENCHMARK(BM_PlaceboFrames)
    ->ArgNames({"scale", "loop"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
