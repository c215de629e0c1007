// The main of the suites that run on the Vulkan device. CTest runs each of
// them twice: as the device chooses, and with `--vulkan-mode=copy`, which
// forces the device's copy mode (see the testing hooks) before any test makes
// a device. `--vulkan-mode=linear` forces the linear mode.

#include <gtest/gtest.h>

#include <string_view>

#include "platform/testing/PlatformTesting.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--vulkan-mode=copy") {
      lunvaris::testing::forceVulkanTextureModeForTesting(lunvaris::testing::VulkanTextureMode::Copy);
    } else if (argument == "--vulkan-mode=linear") {
      lunvaris::testing::forceVulkanTextureModeForTesting(lunvaris::testing::VulkanTextureMode::Linear);
    }
  }
  return RUN_ALL_TESTS();
}
