// The main of the suites that run on the Vulkan device. CTest runs each of
// them twice: as the device chooses, and with `--vulkan-mode=copy`, which
// forces the device's copy mode (see the testing hooks) before any test makes
// a device. `--vulkan-mode=linear` forces the linear mode.

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/VulkanModeUnderTest.h"

namespace lunvaris::testing {
namespace {

std::optional<VulkanTextureMode> forcedMode;

}  // namespace

std::optional<VulkanTextureMode> vulkanModeUnderTest() { return forcedMode; }

}  // namespace lunvaris::testing

int main(int argc, char** argv) {
  using lunvaris::testing::VulkanTextureMode;
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--vulkan-mode=copy") lunvaris::testing::forcedMode = VulkanTextureMode::Copy;
    if (argument == "--vulkan-mode=linear") lunvaris::testing::forcedMode = VulkanTextureMode::Linear;
  }
  if (lunvaris::testing::forcedMode)
    lunvaris::testing::forceVulkanTextureModeForTesting(*lunvaris::testing::forcedMode);
  return RUN_ALL_TESTS();
}
