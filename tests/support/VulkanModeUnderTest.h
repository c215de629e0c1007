#pragma once

// The Vulkan device's texture mode a test runs in (see VulkanTestMain.cpp).

#include <optional>

#include "platform/testing/PlatformTesting.h"

namespace lunvaris::testing {

/// The mode the test's run forced; none where the device chooses.
std::optional<VulkanTextureMode> vulkanModeUnderTest();

}  // namespace lunvaris::testing
