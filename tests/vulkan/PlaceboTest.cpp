// libplacebo, a real renderer library, draws into targets by its routes: on
// the shared device, imported from the process's device description, through
// the access calls or marking its work with a taken value; and on a device of
// its own over the imported host pointer. Each time a clear, a blit and a
// scaled render of a test chart, read back by the host and compared pixel
// for pixel with what libplacebo draws into a texture of its own.

#include <gtest/gtest.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <volk.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/PlaceboImport.h"
#include "examples/VulkanRendering.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/VulkanImageOf.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::testing {
namespace {

constexpr int kChartWidth = 61;
constexpr int kChartHeight = 37;
constexpr std::int64_t kTargetWidth = 203;
constexpr std::int64_t kTargetHeight = 117;

// Every warning or error libplacebo logs fails the test.
class PlaceboLog {
 public:
  PlaceboLog() {
    pl_log_params params{};
    params.log_cb = &PlaceboLog::record;
    params.log_priv = this;
    params.log_level = PL_LOG_WARN;
    log_ = pl_log_create(PL_API_VER, &params);
  }
  ~PlaceboLog() {
    pl_log_destroy(&log_);
    EXPECT_TRUE(messages_.empty()) << "libplacebo said: " << messages_;
  }
  PlaceboLog(const PlaceboLog&) = delete;
  PlaceboLog& operator=(const PlaceboLog&) = delete;
  pl_log get() const { return log_; }

 private:
  static void record(void* self, pl_log_level, const char* message) {
    static_cast<PlaceboLog*>(self)->messages_ += std::string(message) + "\n";
  }
  pl_log log_;
  std::string messages_;
};

// libplacebo on the process's device, for as long as it lives.
class PlaceboOnTheProcessDevice {
 public:
  explicit PlaceboOnTheProcessDevice(pl_log log) {
    const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
    EXPECT_NE(device, nullptr);
    if (device == nullptr) return;
    const pl_vulkan_import_params params = placeboImportParams(*device);
    vulkan_ = pl_vulkan_import(log, &params);
    EXPECT_NE(vulkan_, nullptr);
  }
  ~PlaceboOnTheProcessDevice() { pl_vulkan_destroy(&vulkan_); }
  PlaceboOnTheProcessDevice(const PlaceboOnTheProcessDevice&) = delete;
  PlaceboOnTheProcessDevice& operator=(const PlaceboOnTheProcessDevice&) = delete;
  pl_gpu gpu() const { return vulkan_ != nullptr ? vulkan_->gpu : nullptr; }

 private:
  pl_vulkan vulkan_ = nullptr;
};

// A chart with edges, gradients and a checkerboard, for the scalers to show.
std::vector<std::uint8_t> chartPixels() {
  std::vector<std::uint8_t> rgba(kChartWidth * kChartHeight * 4);
  for (int y = 0; y < kChartHeight; ++y) {
    for (int x = 0; x < kChartWidth; ++x) {
      std::uint8_t* pixel = &rgba[(y * kChartWidth + x) * 4];
      const bool check = ((x / 4) + (y / 4)) % 2 == 0;
      pixel[0] = static_cast<std::uint8_t>(x * 255 / (kChartWidth - 1));
      pixel[1] = static_cast<std::uint8_t>(y * 255 / (kChartHeight - 1));
      pixel[2] = check ? 230 : 20;
      pixel[3] = 255;
    }
  }
  return rgba;
}

// The chart as a texture of libplacebo's own; null where it cannot be made.
pl_tex makeChart(pl_gpu gpu) {
  const std::vector<std::uint8_t> pixels = chartPixels();
  pl_tex_params params{};
  params.w = kChartWidth;
  params.h = kChartHeight;
  params.format = pl_find_named_fmt(gpu, "rgba8");
  params.sampleable = true;
  params.blit_src = true;
  params.initial_data = pixels.data();
  return pl_tex_create(gpu, &params);
}

// The chart blitted unscaled into `target` with its top left corner at `left`, `top`.
void blitChart(pl_gpu gpu, pl_tex chart, pl_tex target, int left, int top) {
  pl_tex_blit_params blit{};
  blit.src = chart;
  blit.dst = target;
  blit.src_rc = {
      0, 0, 0, static_cast<int>(std::min<std::int64_t>(kChartWidth, kTargetWidth - left)), kChartHeight, 1};
  blit.dst_rc = {left, top, 0, left + blit.src_rc.x1, top + kChartHeight, 1};
  pl_tex_blit(gpu, &blit);
}

// The scene: a clear, the chart scaled into the left three quarters with the
// high-quality scalers, and blitted unscaled into the right quarter.
void drawScene(pl_gpu gpu, pl_log log, pl_tex target) {
  pl_tex chart = makeChart(gpu);
  ASSERT_NE(chart, nullptr);
  const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  pl_tex_clear(gpu, target, background);
  pl_renderer renderer = pl_renderer_create(log, gpu);
  const pl_frame image = placeboFrameOf(chart, {0, 0, kChartWidth, kChartHeight});
  const pl_frame scaled = placeboFrameOf(target, {0, 0, kTargetWidth * 3 / 4, kTargetHeight});
  // The high-quality scalers without dithering, whose noise differs from one
  // renderer to the next.
  pl_render_params params = pl_render_high_quality_params;
  params.dither_params = nullptr;
  EXPECT_TRUE(pl_render_image(renderer, &image, &scaled, &params));
  blitChart(gpu, chart, target, kTargetWidth * 3 / 4 + 1, 4);
  pl_renderer_destroy(&renderer);
  pl_tex_destroy(gpu, &chart);
}

// What the fill writes (B, G, R, A = 255, 0, 0, 255), as libplacebo clears a
// B8G8R8A8 texture to it.
constexpr float kFillColour[4] = {0.0f, 0.0f, 1.0f, 1.0f};

// The chart blitted into the middle of what is there.
void drawChartInTheMiddle(pl_gpu gpu, pl_tex target) {
  pl_tex chart = makeChart(gpu);
  ASSERT_NE(chart, nullptr);
  blitChart(gpu, chart, target, (kTargetWidth - kChartWidth) / 2, (kTargetHeight - kChartHeight) / 2);
  pl_tex_destroy(gpu, &chart);
}

// What `draw` draws into a texture of libplacebo's own with the target's
// capabilities, as bytes in the target's order.
std::vector<std::uint8_t> drawnIntoItsOwnTexture(pl_gpu gpu, pl_tex target,
                                                 const std::function<void(pl_tex)>& draw) {
  pl_tex_params params{};
  params.w = target->params.w;
  params.h = target->params.h;
  params.format = target->params.format;
  params.sampleable = target->params.sampleable;
  params.renderable = target->params.renderable;
  params.storable = target->params.storable;
  params.blit_src = target->params.blit_src;
  params.blit_dst = target->params.blit_dst;
  params.host_readable = true;
  pl_tex own = pl_tex_create(gpu, &params);
  std::vector<std::uint8_t> bytes(kTargetWidth * kTargetHeight * 4);
  EXPECT_NE(own, nullptr);
  if (own == nullptr) return bytes;
  draw(own);
  pl_tex_transfer_params download{};
  download.tex = own;
  download.row_pitch = kTargetWidth * 4;
  download.ptr = bytes.data();
  EXPECT_TRUE(pl_tex_download(gpu, &download));
  pl_tex_destroy(gpu, &own);
  return bytes;
}

// The target's read-back (RGBA) against libplacebo's own BGRA bytes.
void expectTheSamePixels(LunvarisTexture& target, const std::vector<std::uint8_t>& bgra) {
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_EQ(CFDataGetLength(rgba.get()), static_cast<CFIndex>(bgra.size()));
  const std::uint8_t* read = CFDataGetBytePtr(rgba.get());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const std::uint8_t expected[4] = {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]};
    ASSERT_EQ(std::memcmp(read + i, expected, 4), 0)
        << "pixel " << i / 4 % kTargetWidth << "," << i / 4 / kTargetWidth;
  }
  // Not a blank: the chart's checkerboard shows in both.
  EXPECT_NE(std::memcmp(read, read + (kTargetWidth * (kTargetHeight / 2) + kTargetWidth / 2) * 4, 4), 0);
}

class PlaceboTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

// libplacebo takes the process's device over once and keeps it while targets
// come and go. Each frame is one access: the host submits nothing. The first
// frame draws over what the CPU wrote, which libplacebo must wait for in copy
// mode; the second draws the whole scene.
TEST_F(PlaceboTest, LibplaceboKeptForItsLifeDrawsThroughTheAccessCallsIntoEachTargetWhatItDrawsIntoItsOwn) {
  PlaceboLog log;
  const PlaceboOnTheProcessDevice placebo(log.get());
  pl_gpu gpu = placebo.gpu();
  ASSERT_NE(gpu, nullptr);
  for (int made = 0; made < 2; ++made) {
    SCOPED_TRACE(made == 0 ? "the first target" : "a target made after the first ended");
    LunvarisTexture target(kTargetWidth, kTargetHeight);
    const LunvarisVulkanImage& image = imageOf(target);
    const pl_vulkan_wrap_params wrap = placeboWrapParams(image.image, image);
    pl_tex wrapped = pl_vulkan_wrap(gpu, &wrap);
    ASSERT_NE(wrapped, nullptr);

    target.fillColor();
    LunvarisVulkanAccess access{};
    ASSERT_TRUE(beginPlaceboAccess(gpu, wrapped, image, access));
    drawChartInTheMiddle(gpu, wrapped);
    ASSERT_TRUE(endPlaceboAccess(gpu, wrapped, image, access));
    expectTheSamePixels(target, drawnIntoItsOwnTexture(gpu, wrapped, [gpu](pl_tex texture) {
                          pl_tex_clear(gpu, texture, kFillColour);
                          drawChartInTheMiddle(gpu, texture);
                        }));

    ASSERT_TRUE(beginPlaceboAccess(gpu, wrapped, image, access));
    drawScene(gpu, log.get(), wrapped);
    ASSERT_TRUE(endPlaceboAccess(gpu, wrapped, image, access));
    expectTheSamePixels(target, drawnIntoItsOwnTexture(gpu, wrapped, [&](pl_tex texture) {
                          drawScene(gpu, log.get(), texture);
                        }));
    pl_tex_destroy(gpu, &wrapped);
  }
}

// The route without the access calls still works: libplacebo signals a value
// taken under the queue lock, and the host's own barrier to the host follows
// under the same hold.
TEST_F(PlaceboTest, LibplaceboMarkingItsWorkWithATakenValueAndTheHostsBarrierDrawsWhatItDrawsIntoItsOwn) {
  PlaceboLog log;
  const PlaceboOnTheProcessDevice placebo(log.get());
  pl_gpu gpu = placebo.gpu();
  ASSERT_NE(gpu, nullptr);
  LunvarisTexture target(kTargetWidth, kTargetHeight);
  const LunvarisVulkanImage& image = imageOf(target);
  const pl_vulkan_wrap_params wrap = placeboWrapParams(image.image, image);
  pl_tex wrapped = pl_vulkan_wrap(gpu, &wrap);
  ASSERT_NE(wrapped, nullptr);
  rendering::Commands hostVisibility(rendering::Queue::ofTheLibrary(image));
  const VkCommandBuffer hostBarrier = recordHostBarrierAfterHold(hostVisibility);
  ASSERT_NE(hostBarrier, VK_NULL_HANDLE) << hostVisibility.error();

  pl_vulkan_release(gpu, wrapped, image.layout, {});
  drawScene(gpu, log.get(), wrapped);
  image.lockQueue(image.queueLock);
  const std::uint64_t held = image.takeWorkValue(image.work);
  EXPECT_TRUE(pl_vulkan_hold(gpu, wrapped, image.layout, {image.workSemaphore, held}));
  EXPECT_NE(hostVisibility.submitMarked(image, hostBarrier), 0u) << "the barrier was not submitted";
  image.unlockQueue(image.queueLock);
  expectTheSamePixels(target, drawnIntoItsOwnTexture(
                                  gpu, wrapped, [&](pl_tex texture) { drawScene(gpu, log.get(), texture); }));
  pl_tex_destroy(gpu, &wrapped);
}

// A device of libplacebo's own, with an image of its own over the target's
// memory. Images over imported memory start undefined; the first draw is a
// clear of the whole image, so the move from there may discard what it likes.
// In copy mode the handle offers no host memory, and this route is closed.
TEST_F(PlaceboTest, LibplaceboOnADeviceOfItsOwnDrawsIntoTheHostPointerWhatItDrawsIntoItsOwnTexture) {
  LunvarisTexture target(kTargetWidth, kTargetHeight);
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  ASSERT_NE(image, nullptr);
  if (rendering::inCopyMode(*image)) {
    EXPECT_EQ(image->hostPointer, nullptr);
    EXPECT_EQ(image->allocationSize, 0u);
    return;
  }
  PlaceboLog log;
  pl_vk_inst_params instanceParams{};
  instanceParams.get_proc_addr = image->getInstanceProcAddr;
  // libplacebo names its objects for the validation layer.
  const char* const debugUtils[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  instanceParams.opt_extensions = debugUtils;
  instanceParams.num_opt_extensions = 1;
  pl_vk_inst instance = pl_vk_inst_create(log.get(), &instanceParams);
  ASSERT_NE(instance, nullptr);
  const char* const hostMemory[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
  pl_vulkan_params params{};
  params.instance = instance->instance;
  params.get_proc_addr = instance->get_proc_addr;
  params.allow_software = true;
  params.extensions = hostMemory;
  params.num_extensions = 1;
  pl_vulkan vulkan = pl_vulkan_create(log.get(), &params);
  ASSERT_NE(vulkan, nullptr);

  volkInitializeCustom(instance->get_proc_addr);
  volkLoadInstanceOnly(instance->instance);
  VolkDeviceTable vk;
  volkLoadDeviceTable(&vk, vulkan->device);
  const VkExternalMemoryImageCreateInfo external{.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
                                                 .handleTypes = image->handleType};
  const VkImageCreateInfo imageInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                    .pNext = &external,
                                    .imageType = VK_IMAGE_TYPE_2D,
                                    .format = image->format,
                                    .extent = image->extent,
                                    .mipLevels = 1,
                                    .arrayLayers = 1,
                                    .samples = VK_SAMPLE_COUNT_1_BIT,
                                    .tiling = image->tiling,
                                    .usage = image->usage,
                                    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
  VkImage own = VK_NULL_HANDLE;
  ASSERT_EQ(vk.vkCreateImage(vulkan->device, &imageInfo, nullptr, &own), VK_SUCCESS);
  const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
  VkSubresourceLayout layout{};
  vk.vkGetImageSubresourceLayout(vulkan->device, own, &level0, &layout);
  EXPECT_EQ(layout.rowPitch, image->rowPitch) << "the same layout on the other device";
  VkMemoryRequirements requirements{};
  vk.vkGetImageMemoryRequirements(vulkan->device, own, &requirements);
  VkMemoryHostPointerPropertiesEXT pointer{.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  ASSERT_EQ(
      vk.vkGetMemoryHostPointerPropertiesEXT(vulkan->device, image->handleType, image->hostPointer, &pointer),
      VK_SUCCESS);
  const std::uint32_t types = pointer.memoryTypeBits & requirements.memoryTypeBits;
  ASSERT_NE(types, 0u);
  const VkImportMemoryHostPointerInfoEXT import{
      .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
      .handleType = image->handleType,
      .pHostPointer = image->hostPointer};
  const VkMemoryAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                        .pNext = &import,
                                        .allocationSize = image->allocationSize,
                                        .memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(types))};
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(vk.vkAllocateMemory(vulkan->device, &allocation, nullptr, &memory), VK_SUCCESS);
  ASSERT_EQ(vk.vkBindImageMemory(vulkan->device, own, memory, image->memoryOffset), VK_SUCCESS);

  pl_gpu gpu = vulkan->gpu;
  const pl_vulkan_wrap_params wrap = placeboWrapParams(own, *image);
  pl_tex wrapped = pl_vulkan_wrap(gpu, &wrap);
  ASSERT_NE(wrapped, nullptr);
  pl_vulkan_release(gpu, wrapped, VK_IMAGE_LAYOUT_UNDEFINED, {});
  drawScene(gpu, log.get(), wrapped);
  const std::vector<std::uint8_t> reference =
      drawnIntoItsOwnTexture(gpu, wrapped, [&](pl_tex texture) { drawScene(gpu, log.get(), texture); });
  // Its own device: the renderer finishes its work before the host reads.
  pl_tex_destroy(gpu, &wrapped);
  pl_gpu_finish(gpu);
  expectTheSamePixels(target, reference);
  vk.vkDestroyImage(vulkan->device, own, nullptr);
  vk.vkFreeMemory(vulkan->device, memory, nullptr);
  pl_vulkan_destroy(&vulkan);
  pl_vk_inst_destroy(&instance);
}

}  // namespace
}  // namespace lunvaris::testing
