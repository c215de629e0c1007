#pragma once

// Why the Vulkan device or a texture's image was refused, kept in words for
// whoever asks (LunvarisPlatformInfo, lunvaris-info). Nothing is printed: the
// fall back to the software device is quiet by design, but never without a
// reason someone can find.

#include <vulkan/vulkan.h>

#include <string>

namespace lunvaris::platform::vulkan {

/// What a reason explains.
enum class Refusal {
  Device,   // no Vulkan device for the process: the software device makes its textures
  Texture,  // the latest texture the Vulkan device could not make
};

/// Keeps the reason, replacing the one before of its kind. A reason too long
/// for the room kept for it is cut.
void keepReason(Refusal refusal, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
/// The latest reason of its kind; empty where there is none.
std::string latestReason(Refusal refusal);
/// Forgets the reasons of its kind (a device chosen afresh).
void forgetReason(Refusal refusal) noexcept;

/// The name of a result ("VK_ERROR_OUT_OF_DEVICE_MEMORY").
const char* resultName(VkResult result) noexcept;

}  // namespace lunvaris::platform::vulkan
