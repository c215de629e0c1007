// FFmpeg, a real media framework, on the library's shared device: its Vulkan
// device context made from the process's device description alone, uploads
// and downloads through the texture's image wrapped as an FFmpeg frame,
// scale_vulkan reading the texture, each in an access handed over with the
// layout, and lossless video encoded from the pixel buffer's own rows.
// Every pixel is compared with what the CPU wrote or with what FFmpeg does
// with frames of its own.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/FFmpegVulkan.h"
#include "examples/FilterGraph.h"
#include "examples/LosslessVideo.h"
#include "tests/ffmpeg/DecodedVideo.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

constexpr int kWidth = 203;  // rows of 812 bytes in a buffer of 832
constexpr int kHeight = 117;
constexpr int kScaledWidth = 311;
constexpr int kScaledHeight = 173;

// Every warning or error FFmpeg logs fails the test.
class FFmpegLog {
 public:
  FFmpegLog() {
    messages().clear();
    av_log_set_callback(&FFmpegLog::record);
  }
  ~FFmpegLog() {
    av_log_set_callback(&av_log_default_callback);
    EXPECT_TRUE(messages().empty()) << "FFmpeg said: " << messages();
  }
  FFmpegLog(const FFmpegLog&) = delete;
  FFmpegLog& operator=(const FFmpegLog&) = delete;

 private:
  static std::string& messages() {
    static std::string text;
    return text;
  }
  static void record(void*, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING) return;
    std::string line(1024, '\0');
    const int length = std::vsnprintf(line.data(), line.size(), format, arguments);
    line.resize(static_cast<std::size_t>(std::clamp(length, 0, 1023)));
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    messages() += line;
  }
};

// B, G, R, A bytes of a picture, packed rows, that differ at every texel and
// for each `seed`.
std::vector<std::uint8_t> picture(int width, int height, int seed) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int channel = 0; channel < 4; ++channel)
        bgra[(static_cast<std::size_t>(y) * width + x) * 4 + channel] = patternByte(x + seed, y, channel);
  return bgra;
}

FrameRef softwareFrame(int width, int height) {
  FrameRef frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

FrameRef softwareFrameOf(const std::vector<std::uint8_t>& bgra, int width, int height) {
  FrameRef frame = softwareFrame(width, height);
  for (int y = 0; y < height; ++y)
    std::memcpy(frame->data[0] + y * frame->linesize[0], &bgra[static_cast<std::size_t>(y) * width * 4],
                static_cast<std::size_t>(width) * 4);
  return frame;
}

std::vector<std::uint8_t> packedRows(const AVFrame& frame) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(frame.width) * frame.height * 4);
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(&bgra[static_cast<std::size_t>(y) * frame.width * 4], frame.data[0] + y * frame.linesize[0],
                static_cast<std::size_t>(frame.width) * 4);
  return bgra;
}

// The target's read-back (R, G, B, A) in the texture's byte order.
std::vector<std::uint8_t> readBackAsBgra(LunvarisTexture& target) {
  const CFRef<const CFData> rgba = target.getTextureBytes();
  EXPECT_TRUE(rgba);
  if (!rgba) return {};
  const std::uint8_t* bytes = CFDataGetBytePtr(rgba.get());
  std::vector<std::uint8_t> bgra(bytes, bytes + CFDataGetLength(rgba.get()));
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

void writeIntoTarget(LunvarisTexture& target, const std::vector<std::uint8_t>& bgra) {
  target.metalTexture()->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight), 0, bgra.data(), kWidth * 4);
}

// The first texel that differs, or "none".
std::string firstDifference(const std::vector<std::uint8_t>& actual,
                            const std::vector<std::uint8_t>& expected, int width) {
  if (actual.size() != expected.size())
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      const std::size_t texel = i / 4;
      return "texel " + std::to_string(texel % width) + "," + std::to_string(texel / width);
    }
  }
  return "none";
}

// scale_vulkan, then the download in the graph; made and ended under the
// hold, as both wait for the device.
std::unique_ptr<FilterGraph> scaleGraph(AVBufferRef* frames, const LunvarisVulkanDevice& device) {
  char filters[96];
  std::snprintf(filters, sizeof filters, "scale_vulkan=w=%d:h=%d,hwdownload,format=bgra", kScaledWidth,
                kScaledHeight);
  const QueueHold hold(device);
  std::string error;
  auto graph = FilterGraph::make(frames, kWidth, kHeight, filters, error);
  EXPECT_TRUE(graph) << error;
  return graph;
}

class FFmpegTest : public PlatformFixture {
 protected:
  void SetUp() override {
    runOn(DeviceKind::Vulkan);
    if (IsSkipped() || HasFatalFailure()) return;
    // FFmpeg takes the device from its description alone, before any target.
    device_ = LunvarisGetVulkanDevice();
    ASSERT_NE(device_, nullptr);
    std::string error;
    context_ = importDevice(*device_, error);
    ASSERT_TRUE(context_) << error;
    target_ = std::make_unique<LunvarisTexture>(kWidth, kHeight);
    image_ = MTLTextureGetVulkanImage(target_->metalTexture());
    ASSERT_NE(image_, nullptr);
    ASSERT_EQ(image_->vulkanDevice, device_);
    {
      const QueueHold hold(*device_);
      frames_ = makeFrames(context_.get(), *image_, error);
    }
    ASSERT_TRUE(frames_) << error;
    wrapped_ = wrapImage(frames_.get(), *image_);
    ASSERT_TRUE(wrapped_);
  }
  void TearDown() override {
    if (device_ != nullptr) {
      const QueueHold hold(*device_);
      wrapped_.reset();
      frames_.reset();
      context_.reset();
    }
    target_.reset();
    PlatformFixture::TearDown();
  }

  // `call` on the wrapped frame in one access, under the hold FFmpeg needs.
  template <typename Call>
  void throughFFmpeg(Call call) {
    const QueueHold hold(*device_);
    ASSERT_EQ(beginFFmpegAccess(*image_, *wrapped_), VK_SUCCESS);
    call();
    ASSERT_EQ(endFFmpegAccess(*image_, *wrapped_), VK_SUCCESS);
  }

  FFmpegLog log_;
  const LunvarisVulkanDevice* device_ = nullptr;
  BufferRef context_;
  std::unique_ptr<LunvarisTexture> target_;
  const LunvarisVulkanImage* image_ = nullptr;
  BufferRef frames_;
  FrameRef wrapped_;
};

class FFmpegRecipeTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
  FFmpegLog log_;
};

// docs/renderers.md's recipe, line for line: FFmpeg takes the process's device
// from its description, and uploads a picture into the texture through its
// image wrapped as one of FFmpeg's frames, in one access.
TEST_F(FFmpegRecipeTest, FFmpegUploadsAPictureThroughTheTexturesImageThatTheReadBackReturns) {
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device->queueFlags & VK_QUEUE_COMPUTE_BIT, 0u);  // for FFmpeg's filters and transfers
  const BufferRef context(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN));
  auto* vulkan =
      static_cast<AVVulkanDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(context->data)->hwctx);
  vulkan->get_proc_addr = device->getInstanceProcAddr;
  vulkan->inst = device->instance;
  vulkan->phys_dev = device->physicalDevice;
  vulkan->act_dev = device->device;
  vulkan->device_features = *device->enabledFeatures;
  vulkan->enabled_inst_extensions = device->enabledInstanceExtensions;
  vulkan->nb_enabled_inst_extensions = static_cast<int>(device->enabledInstanceExtensionCount);
  vulkan->enabled_dev_extensions = device->enabledDeviceExtensions;
  vulkan->nb_enabled_dev_extensions = static_cast<int>(device->enabledDeviceExtensionCount);
  // FFmpeg 5.1 takes queue 0 of each family it is given: the shared queue.
  const int family = static_cast<int>(device->queueFamilyIndex);
  vulkan->queue_family_index = vulkan->queue_family_tx_index = vulkan->queue_family_comp_index = family;
  vulkan->nb_graphics_queues = vulkan->nb_tx_queues = vulkan->nb_comp_queues = 1;
  vulkan->queue_family_encode_index = vulkan->queue_family_decode_index = -1;
  ASSERT_EQ(av_hwdevice_ctx_init(context.get()), 0);

  LunvarisTexture target(kWidth, kHeight);
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  const auto bgra = picture(kWidth, kHeight, 0);
  // FFmpeg reads the picture after the upload returns: it lives until the read-back.
  const FrameRef source = softwareFrameOf(bgra, kWidth, kHeight);
  {
    // FFmpeg 5.1 takes no lock callbacks: the host holds the queue lock around its calls.
    const QueueHold hold(*device);
    const BufferRef frames(av_hwframe_ctx_alloc(context.get()));
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VULKAN;
    framesContext->sw_format = AV_PIX_FMT_BGRA;
    framesContext->width = kWidth;
    framesContext->height = kHeight;
    static_cast<AVVulkanFramesContext*>(framesContext->hwctx)->usage =
        static_cast<VkImageUsageFlagBits>(image->usage);
    ASSERT_EQ(av_hwframe_ctx_init(frames.get()), 0);

    AVVkFrame* vulkanFrame = av_vk_frame_alloc();
    vulkanFrame->img[0] = image->image;
    vulkanFrame->tiling = image->tiling;
    vulkanFrame->mem[0] = image->memory;
    vulkanFrame->offset[0] = static_cast<ptrdiff_t>(image->memoryOffset);
    vulkanFrame->size[0] = image->allocationSize;
    // The library keeps host-visible memory mapped: FFmpeg must not map it again.
    vulkanFrame->flags = static_cast<VkMemoryPropertyFlagBits>(image->memoryPropertyFlags &
                                                               ~VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    const FrameRef wrapped(av_frame_alloc());
    wrapped->buf[0] = av_buffer_create(
        reinterpret_cast<std::uint8_t*>(vulkanFrame), sizeof *vulkanFrame,
        [](void*, std::uint8_t* data) { av_free(data); }, nullptr, 0);
    wrapped->data[0] = reinterpret_cast<std::uint8_t*>(vulkanFrame);
    wrapped->hw_frames_ctx = av_buffer_ref(frames.get());
    wrapped->format = AV_PIX_FMT_VULKAN;
    wrapped->width = kWidth;
    wrapped->height = kHeight;

    // One access: FFmpeg starts from the library's layout and semaphore value,
    // then signals the next values itself; the library learns where it stopped.
    LunvarisVulkanAccess access{};
    ASSERT_EQ(image->beginAccess(image->work, &access), VK_SUCCESS);
    vulkanFrame->layout[0] = access.layout;
    vulkanFrame->sem[0] = access.semaphore;
    vulkanFrame->sem_value[0] = access.value;
    EXPECT_EQ(av_hwframe_transfer_data(wrapped.get(), source.get(), 0), 0);
    ASSERT_EQ(image->endAccess(image->work, vulkanFrame->layout[0], vulkanFrame->sem_value[0]), VK_SUCCESS);
  }
  // The read-back waits for FFmpeg's access.
  EXPECT_EQ(firstDifference(readBackAsBgra(target), bgra, kWidth), "none");
}

// Each download sees what the CPU wrote last: a write after FFmpeg's work
// reaches FFmpeg's next one.
TEST_F(FFmpegTest, DownloadThroughTheWrappedFrameGivesWhatTheCpuWroteLast) {
  for (int seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE("picture " + std::to_string(seed));
    const auto bgra = picture(kWidth, kHeight, seed);
    writeIntoTarget(*target_, bgra);
    const FrameRef downloaded = softwareFrame(kWidth, kHeight);
    throughFFmpeg([&] { ASSERT_EQ(av_hwframe_transfer_data(downloaded.get(), wrapped_.get(), 0), 0); });
    EXPECT_EQ(firstDifference(packedRows(*downloaded), bgra, kWidth), "none");
  }
}

// The reference is the same picture uploaded into a frame of FFmpeg's own:
// the same shader samples both, so the scaled pixels agree exactly. Two
// pictures go through one graph, which keeps its last input meanwhile.
TEST_F(FFmpegTest, ScaleVulkanReadsTheTextureAsItReadsAFrameOfItsOwn) {
  std::string error;
  BufferRef ownFrames;
  FrameRef own(av_frame_alloc());
  {
    const QueueHold hold(*device_);
    ownFrames.reset(av_hwframe_ctx_alloc(context_.get()));
    auto& context = *reinterpret_cast<AVHWFramesContext*>(ownFrames->data);
    context.format = AV_PIX_FMT_VULKAN;
    context.sw_format = AV_PIX_FMT_BGRA;
    context.width = kWidth;
    context.height = kHeight;
    ASSERT_EQ(av_hwframe_ctx_init(ownFrames.get()), 0);
    ASSERT_EQ(av_hwframe_get_buffer(ownFrames.get(), own.get(), 0), 0);
  }
  auto fromTexture = scaleGraph(frames_.get(), *device_);
  auto fromOwn = scaleGraph(ownFrames.get(), *device_);
  ASSERT_TRUE(fromTexture && fromOwn);
  for (int seed = 0; seed < 2; ++seed) {
    SCOPED_TRACE("picture " + std::to_string(seed));
    const auto bgra = picture(kWidth, kHeight, seed * 5);
    writeIntoTarget(*target_, bgra);
    FrameRef scaled;
    throughFFmpeg([&] { scaled = fromTexture->filter(*wrapped_, error); });
    FrameRef expected;
    {
      const QueueHold hold(*device_);
      const FrameRef source = softwareFrameOf(bgra, kWidth, kHeight);
      ASSERT_EQ(av_hwframe_transfer_data(own.get(), source.get(), 0), 0);
      expected = fromOwn->filter(*own, error);
    }
    ASSERT_TRUE(scaled && expected) << error;
    ASSERT_EQ(scaled->width, kScaledWidth);
    const auto scaledBytes = packedRows(*scaled);
    EXPECT_EQ(firstDifference(scaledBytes, packedRows(*expected), kScaledWidth), "none");
    // Not a blank: the picture's gradient shows.
    EXPECT_NE(std::memcmp(&scaledBytes[0], &scaledBytes[scaledBytes.size() / 2], 4), 0);
    // scale_vulkan only read the texture.
    EXPECT_EQ(firstDifference(readBackAsBgra(*target_), bgra, kWidth), "none");
  }
  const QueueHold hold(*device_);
  fromTexture.reset();
  fromOwn.reset();
  own.reset();
  ownFrames.reset();
}

// The encoder is handed the pixel buffer's rows themselves; what the file
// decodes to is what the texture held, frame for frame.
TEST_F(FFmpegTest, FramesEncodedFromThePixelBufferDecodeToTheTexturesPixels) {
  const auto path =
      std::filesystem::temp_directory_path() / ("lunvaris-ffmpeg-" + std::to_string(::getpid()) + ".mkv");
  std::vector<std::vector<std::uint8_t>> written;
  for (const char* codec : {"ffv1", "ffvhuff"}) {
    SCOPED_TRACE(codec);
    std::string error;
    written.clear();
    {
      auto file = LosslessVideoFile::create(path, codec, kWidth, kHeight, error);
      ASSERT_TRUE(file) << error;
      for (int seed = 0; seed < 3; ++seed) {
        // FFmpeg's upload draws the first picture; the CPU the others. FFmpeg
        // reads the source's memory after the upload returns, keeping no
        // reference to it: it lives until the CPU's access has waited.
        const auto bgra = picture(kWidth, kHeight, seed * 11);
        FrameRef source;
        if (seed == 0) {
          source = softwareFrameOf(bgra, kWidth, kHeight);
          throughFFmpeg([&] { ASSERT_EQ(av_hwframe_transfer_data(wrapped_.get(), source.get(), 0), 0); });
        } else {
          writeIntoTarget(*target_, bgra);
        }
        ASSERT_TRUE(file->write(target_->metalTexture(), error)) << error;
        written.push_back(bgra);
      }
      ASSERT_TRUE(file->finish(error)) << error;
    }
    DecodedVideo decoded;
    ASSERT_TRUE(decodeVideo(path, decoded, error)) << error;
    std::filesystem::remove(path);
    EXPECT_EQ(decoded.codec, codec);
    ASSERT_EQ(decoded.frames.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i)
      EXPECT_EQ(firstDifference(decoded.frames[i], written[i], kWidth), "none") << "frame " << i;
  }
}

}  // namespace
}  // namespace lunvaris::testing
