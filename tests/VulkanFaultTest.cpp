// Faults of the Vulkan device that lavapipe cannot be made to show, injected
// by the tests' own layer (tests/vulkan/FaultLayer.cpp) between the library
// and the driver, under the validation layer. The layer reports a
// maxMemoryAllocationCount of 8 from the start, before any device is made.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlatformTesting.h"
#include "platform/VulkanImage.h"
#include "tests/PlatformFixture.h"
#include "tests/vulkan/FaultLayer.h"
#include "texture/LunvarisTexture.h"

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
    for (int i = 0; i < kMaxAllocations + 2; ++i) targets.push_back(std::make_unique<LunvarisTexture>(16, 16));
  });
  EXPECT_EQ(madeCount(targets), std::size_t{kMaxAllocations});
  EXPECT_EQ(refused, "Error creating texture from image\nError creating texture from image\n");
  EXPECT_EQ(lunvarisTestFaultsAllocationsPastTheLimit(), 0u) << "the driver was asked for more than the count";

  targets.front()->fillColor();
  EXPECT_EQ(CFDataGetBytePtr(targets.front()->getTextureBytes().get())[2], 0xFF) << "a live target still works";
  targets.erase(targets.begin());
  const std::string remade = capturedStdout([&] { targets.push_back(std::make_unique<LunvarisTexture>(16, 16)); });
  EXPECT_NE(targets.back()->metalTextureAddress(), LunvarisTexture::kNoAddress) << "once one has ended";
  EXPECT_EQ(remade, "");
  EXPECT_EQ(lunvarisTestFaultsAllocationsPastTheLimit(), 0u);
}

}  // namespace
}  // namespace lunvaris::testing
