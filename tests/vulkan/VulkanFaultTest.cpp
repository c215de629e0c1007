// Faults of the Vulkan device that lavapipe cannot be made to show, injected
// by the tests' own layer (tests/vulkan/FaultLayer.cpp) between the library
// and the driver, under the validation layer; and the device's choice of
// texture mode on GPUs this machine does not have, which the layer makes
// lavapipe look like. The layer reports a maxMemoryAllocationCount of 8 from
// the start, before any device is made. A lost device stays lost for its
// process: each loss is a child process's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/VulkanRendering.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/PlatformInfoLines.h"
#include "tests/support/VulkanModeUnderTest.h"
#include "tests/vulkan/FaultLayer.h"

namespace lunvaris::testing {
namespace {

constexpr int kMaxAllocations = 8;

// The validation layer nearest the library, the fault layer below it.
const bool layersNamed = [] {
  setenv("VK_LAYER_PATH", LUNVARIS_FAULT_LAYER_FOLDER ":/usr/share/vulkan/explicit_layer.d", 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation:VK_LAYER_LUNVARIS_test_faults", 1);
  lunvarisTestFaultsSetMaxAllocations(kMaxAllocations);
  return true;
}();

using VulkanFaultTest = PlatformFixture;

std::size_t madeCount(const std::vector<std::unique_ptr<LunvarisTexture>>& targets) {
  std::size_t made = 0;
  for (const auto& target : targets) made += target->metalTextureAddress() != LunvarisTexture::kNoAddress;
  return made;
}

// Each target holds one allocation (two in copy mode: the image's own memory
// too): past the count the library refuses the texture step itself, and never
// asks the driver for more than it may give.
TEST_F(VulkanFaultTest, TargetsPastTheDevicesAllocationCountAreRefusedBeforeTheDriverIsAsked) {
  std::vector<std::unique_ptr<LunvarisTexture>> targets;
  std::size_t perTarget = 1;
  const std::string refused = capturedStdout([&] {
    targets.push_back(std::make_unique<LunvarisTexture>(16, 16));
    const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(targets.front()->metalTexture());
    if (image != nullptr && rendering::inCopyMode(*image)) perTarget = 2;
    while (targets.size() < kMaxAllocations / perTarget + 2)
      targets.push_back(std::make_unique<LunvarisTexture>(16, 16));
  });
  EXPECT_EQ(madeCount(targets), kMaxAllocations / perTarget);
  EXPECT_EQ(refused, "Error creating texture from image\nError creating texture from image\n");
  EXPECT_EQ(lunvarisTestFaultsAllocationsPastTheLimit(), 0u)
      << "the driver was asked for more than the count";
  EXPECT_EQ(platformInfoLine("device memory allocations"), "8 of 8 (maxMemoryAllocationCount)");
  const std::string reason = platformInfoLine("latest texture refused").value_or("");
  EXPECT_EQ(reason.rfind("16 x 16: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("the device's maxMemoryAllocationCount is reached"), std::string::npos) << reason;

  targets.front()->fillColor();
  EXPECT_EQ(CFDataGetBytePtr(targets.front()->getTextureBytes().get())[2], 0xFF)
      << "a live target still works";
  targets.erase(targets.begin());
  const std::string remade =
      capturedStdout([&] { targets.push_back(std::make_unique<LunvarisTexture>(16, 16)); });
  EXPECT_NE(targets.back()->metalTextureAddress(), LunvarisTexture::kNoAddress) << "once one has ended";
  EXPECT_EQ(remade, "");
  EXPECT_EQ(lunvarisTestFaultsAllocationsPastTheLimit(), 0u);
}

// A driver may hand out memory it used before: a new target over the device's
// own memory still reads zero, padding included. (In copy mode the pixel
// buffer's memory is never the device's: the target reads zero all the same.)
TEST_F(VulkanFaultTest, NewTargetsReadZeroOverMemoryTheDriverGivesWithBytesInIt) {
  struct Leftovers {
    Leftovers() { lunvarisTestFaultsLeaveBytesInNewMemory(0xA5); }
    ~Leftovers() { lunvarisTestFaultsLeaveBytesInNewMemory(-1); }
  } leftovers;
  for (const auto& [width, height] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {852, 7}, {1024, 1024}}) {
    LunvarisTexture target(width, height);
    LunvarisExportedMemory exported{};
    exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
    const bool copyMode = rendering::inCopyMode(*MTLTextureGetVulkanImage(target.metalTexture()));
    ASSERT_EQ(MTLTextureExportMemory(target.metalTexture(), &exported), copyMode ? 0 : 1)
        << "memory of the device's own";
    if (!copyMode) close(exported.fd);
    EXPECT_EQ(nonZeroBytes(target.pixelBuffer()), 0u) << width << "x" << height;
  }
}

const LunvarisVulkanImage* vulkanImageOf(const LunvarisTexture& target) {
  return MTLTextureGetVulkanImage(target.metalTexture());
}

// Whether every pixel reads back as the bytes R, G, B, A = `rgba`.
bool readsBackEveryPixelAs(LunvarisTexture& target, const char (&rgba)[5]) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  const CFIndex length = CFDataGetLength(bytes.get());
  for (CFIndex i = 0; i < length; i += 4) {
    if (std::memcmp(CFDataGetBytePtr(bytes.get()) + i, rgba, 4) != 0) return false;
  }
  return length > 0;
}

bool readsBackBlue(LunvarisTexture& target) { return readsBackEveryPixelAs(target, "\x00\x00\xFF\xFF"); }

// How a loss reaches the library.
struct Loss {
  const char* name;
  void (*report)(const LunvarisVulkanImage& image);
  friend void PrintTo(const Loss& value, std::ostream* out) { *out << value.name; }
};

class DeviceLoss : public PlatformFixture, public ::testing::WithParamInterface<Loss> {};

// The loss is said once; the targets made before it fill and read back their
// memory as the CPU sees it, without waiting; every target after it is the
// software device's; all of them end without hanging.
TEST_P(DeviceLoss, IsSaidOnceAndNewTargetsAreMadeOnTheSoftwareDevice) {
  EXPECT_EQ(inChildProcess([](Report& report) {
              CapturedOutput output;
              // The library chooses: after the loss it is not the Vulkan device.
              resetPlatformForTesting();
              auto before = std::make_unique<LunvarisTexture>(16, 16);
              report.check(vulkanImageOf(*before) != nullptr, "the first target is the Vulkan device's");
              before->fillColor();
              // Made on the device before the library knows: its layout move is still to run.
              auto unaware = std::make_unique<LunvarisTexture>(16, 16);
              lunvarisTestFaultsLoseDevice();
              GetParam().report(*vulkanImageOf(*before));
              unaware->fillColor();
              before->fillColor();
              report.check(readsBackBlue(*before) && readsBackBlue(*unaware),
                           "the targets made before fill and read back");
              auto after = std::make_unique<LunvarisTexture>(16, 16);
              report.check(after->metalTextureAddress() != -1 && vulkanImageOf(*after) == nullptr,
                           "a target made after the loss is the software device's");
              after->fillColor();
              report.check(readsBackBlue(*after), "it fills and reads back");
              report.check(
                  platformInfoLine("vulkan device") == "not taken: the process's Vulkan device is lost",
                  "the description says why");
              LunvarisVulkanDeviceLost(vulkanImageOf(*before)->device);
              before.reset();
              unaware.reset();
              after.reset();
              report.check(output.take() == "Vulkan device lost: new textures use the software device\n",
                           "one line says so, once");
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Reports, DeviceLoss,
                         ::testing::Values(
                             // The library's own next submit meets the loss. In copy
                             // mode fills and read-backs with no renderer submit
                             // nothing: the next is the upload of what the CPU wrote,
                             // which the library submits as a renderer takes the queue.
                             Loss{"FromTheLibrarysOwnSubmit",
                                  [](const LunvarisVulkanImage& image) {
                                    if (!rendering::inCopyMode(image)) return;
                                    image.lockQueue(image.queueLock);
                                    image.unlockQueue(image.queueLock);
                                  }},
                             // A renderer's submit meets it first, and the renderer says so.
                             Loss{"FromARendererThroughItsCall",
                                  [](const LunvarisVulkanImage& image) {
                                    const auto getDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
                                        image.getInstanceProcAddr(image.instance, "vkGetDeviceProcAddr"));
                                    const auto submit = reinterpret_cast<PFN_vkQueueSubmit>(
                                        getDeviceProcAddr(image.device, "vkQueueSubmit"));
                                    image.lockQueue(image.queueLock);
                                    const VkResult result = submit(image.queue, 0, nullptr, VK_NULL_HANDLE);
                                    image.unlockQueue(image.queueLock);
                                    if (result == VK_ERROR_DEVICE_LOST)
                                      LunvarisVulkanDeviceLost(image.device);
                                  }}),
                         [](const auto& info) { return info.param.name; });

// A device that is not the library's is no loss of its own.
TEST_F(VulkanFaultTest, AnotherDevicesLossIsIgnored) {
  LunvarisTexture target(16, 16);
  ASSERT_NE(vulkanImageOf(target), nullptr);
  const std::string output = capturedStdout([&] {
    LunvarisVulkanDeviceLost(VK_NULL_HANDLE);
    LunvarisVulkanDeviceLost(reinterpret_cast<VkDevice>(&target));
    target.fillColor();
    EXPECT_TRUE(readsBackBlue(target));
    EXPECT_NE(vulkanImageOf(LunvarisTexture(16, 16)), nullptr);
  });
  EXPECT_EQ(output, "");
}

// A device this machine does not have: what the layer makes lavapipe report,
// and the mode the device then takes by itself.
struct LookAlike {
  const char* name;
  void (*switchOn)();
  VulkanTextureMode chosen;
  friend void PrintTo(const LookAlike& value, std::ostream* out) { *out << value.name; }
};

void switchLikenessOff() {
  lunvarisTestFaultsSetLinearDrawingRefused(false);
  lunvarisTestFaultsSetDeviceType(VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM);
  lunvarisTestFaultsSetVideoMemory(LunvarisTestFaultsVideoMemory::None);
  lunvarisTestFaultsSetLinearRowAlignment(0);
  lunvarisTestFaultsSetOpaqueFdRefused(false);
}

// The device is chosen afresh under the switches, and again after them, so
// that the tests after this one have lavapipe as it is.
class DeviceChoice : public PlatformFixture, public ::testing::WithParamInterface<LookAlike> {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    ASSERT_TRUE(endVulkanDeviceForTesting()) << "something still holds the device";
    GetParam().switchOn();
  }
  void TearDown() override {
    PlatformFixture::TearDown();
    EXPECT_TRUE(endVulkanDeviceForTesting()) << "something still holds the device";
    switchLikenessOff();
  }
};

// The mode shows in the handle; the texture fills and reads back, and so does
// what a renderer clears it to through the handle. A run that forces the copy
// mode has it on every device.
TEST_P(DeviceChoice, TakesTheModeTheDeviceIsMeantForByItself) {
  const bool copy = vulkanModeUnderTest().value_or(GetParam().chosen) == VulkanTextureMode::Copy;
  LunvarisTexture target(37, 23);
  const LunvarisVulkanImage* image = vulkanImageOf(target);
  ASSERT_NE(image, nullptr) << "the Vulkan device serves";
  EXPECT_EQ(image->tiling, copy ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR);
  EXPECT_EQ(image->hostPointer == nullptr, copy);
  target.fillColor();
  EXPECT_TRUE(readsBackBlue(target));
  {
    rendering::loadEntryPoints(*image);
    rendering::Commands renderer(rendering::Queue::ofTheLibrary(*image));
    image->lockQueue(image->queueLock);
    EXPECT_EQ(renderer.submitClear(*image, {30, 20, 10, 255}), VK_SUCCESS) << renderer.error();
    image->unlockQueue(image->queueLock);
  }
  EXPECT_TRUE(readsBackEveryPixelAs(target, "\x0A\x14\x1E\xFF"));
}

INSTANTIATE_TEST_SUITE_P(
    OnLavapipeLookingLike, DeviceChoice,
    ::testing::Values(LookAlike{"ItselfWithNothingSwitchedOn", [] {}, VulkanTextureMode::Linear},
                      // As NVIDIA's driver without VK_NV_linear_color_attachment.
                      LookAlike{"ADeviceThatCannotDrawIntoLinearImages",
                                [] { lunvarisTestFaultsSetLinearDrawingRefused(true); },
                                VulkanTextureMode::Copy},
                      LookAlike{"ADiscreteGpu",
                                [] {
                                  lunvarisTestFaultsSetDeviceType(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
                                  lunvarisTestFaultsSetVideoMemory(LunvarisTestFaultsVideoMemory::Unmappable);
                                },
                                VulkanTextureMode::Copy},
                      // Its memory is across the bus all the same.
                      LookAlike{"ADiscreteGpuWhoseMemoryTheCpuCanMapThroughAResizableBar",
                                [] {
                                  lunvarisTestFaultsSetDeviceType(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
                                  lunvarisTestFaultsSetVideoMemory(
                                      LunvarisTestFaultsVideoMemory::MappableToo);
                                },
                                VulkanTextureMode::Copy},
                      // The carve-out is a part of the CPU's memory.
                      LookAlike{"AnIntegratedGpuWithMemoryCarvedOutForIt",
                                [] {
                                  lunvarisTestFaultsSetDeviceType(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
                                  lunvarisTestFaultsSetVideoMemory(LunvarisTestFaultsVideoMemory::Unmappable);
                                },
                                VulkanTextureMode::Linear},
                      // As RADV's 256-byte rows, where no memory of the device's own can
                      // be had with them: not the software device.
                      LookAlike{"ADeviceWhoseLinearRowsThePixelBufferCannotFollowAndThatExportsNoMemory",
                                [] {
                                  lunvarisTestFaultsSetLinearRowAlignment(256);
                                  lunvarisTestFaultsSetOpaqueFdRefused(true);
                                },
                                VulkanTextureMode::Copy}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvaris::testing
