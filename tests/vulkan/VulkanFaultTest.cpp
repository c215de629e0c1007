// Faults of the Vulkan device that lavapipe cannot be made to show, injected
// by the tests' own layer (tests/vulkan/FaultLayer.cpp) between the library
// and the driver, under the validation layer. The layer reports a
// maxMemoryAllocationCount of 8 from the start, before any device is made. A
// lost device stays lost for its process: each loss is a child process's.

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
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlatformFixture.h"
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

// Each target holds one allocation: past the count the library refuses the
// texture step itself, and never asks the driver for more than it may give.
TEST_F(VulkanFaultTest, TargetsPastTheDevicesAllocationCountAreRefusedBeforeTheDriverIsAsked) {
  std::vector<std::unique_ptr<LunvarisTexture>> targets;
  const std::string refused = capturedStdout([&] {
    for (int i = 0; i < kMaxAllocations + 2; ++i)
      targets.push_back(std::make_unique<LunvarisTexture>(16, 16));
  });
  EXPECT_EQ(madeCount(targets), std::size_t{kMaxAllocations});
  EXPECT_EQ(refused, "Error creating texture from image\nError creating texture from image\n");
  EXPECT_EQ(lunvarisTestFaultsAllocationsPastTheLimit(), 0u)
      << "the driver was asked for more than the count";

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
// own memory still reads zero, padding included.
TEST_F(VulkanFaultTest, NewTargetsReadZeroOverMemoryTheDriverGivesWithBytesInIt) {
  struct Leftovers {
    Leftovers() { lunvarisTestFaultsLeaveBytesInNewMemory(0xA5); }
    ~Leftovers() { lunvarisTestFaultsLeaveBytesInNewMemory(-1); }
  } leftovers;
  for (const auto& [width, height] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {852, 7}, {1024, 1024}}) {
    LunvarisTexture target(width, height);
    LunvarisExportedMemory exported{};
    exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
    ASSERT_EQ(MTLTextureExportMemory(target.metalTexture(), &exported), 1) << "memory of the device's own";
    close(exported.fd);
    EXPECT_EQ(nonZeroBytes(target.pixelBuffer()), 0u) << width << "x" << height;
  }
}

const LunvarisVulkanImage* vulkanImageOf(const LunvarisTexture& target) {
  return MTLTextureGetVulkanImage(target.metalTexture());
}

bool readsBackBlue(LunvarisTexture& target) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  const CFIndex length = CFDataGetLength(bytes.get());
  for (CFIndex i = 0; i < length; i += 4) {
    if (std::memcmp(CFDataGetBytePtr(bytes.get()) + i, "\x00\x00\xFF\xFF", 4) != 0) return false;
  }
  return length > 0;
}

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
                             // The library's own next submit meets the loss.
                             Loss{"FromTheLibrarysOwnSubmit", [](const LunvarisVulkanImage&) {}},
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

}  // namespace
}  // namespace lunvaris::testing
