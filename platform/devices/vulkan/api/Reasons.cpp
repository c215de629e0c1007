/*
 * Keeps the latest refusal text of each kind for the whole process, and names VkResult values. One
 * mutex guards the texts: keepReason overwrites the one its Refusal selects, latestReason copies
 * it out and forgetReason empties it. resultName uses none of that state and takes no lock.
 */
#include "platform/devices/vulkan/api/Reasons.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lunvaris::platform::vulkan {
namespace {

// Fixed rooms, so that keeping a reason never allocates: it is kept on the
// paths where memory ran out, too.
using Text = std::array<char, 512>;
std::mutex reasonsMutex;
// A Refusal's value is the index here, unchecked, so a further kind needs a larger array. Zeroed
// storage makes a reason not yet kept read as empty.
std::array<Text, 2> reasons{};

Text& reasonOf(Refusal refusal) noexcept { return reasons[static_cast<std::size_t>(refusal)]; }

}  // namespace

void keepReason(Refusal refusal, const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  std::lock_guard lock(reasonsMutex);
  Text& text = reasonOf(refusal);
  // A reason longer than 511 characters is cut there and still ends in a null.
  std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
}

std::string latestReason(Refusal refusal) {
  std::lock_guard lock(reasonsMutex);
  // The string is built before the lock is released, so a keepReason on another thread cannot
  // change the text halfway through the copy.
  return reasonOf(refusal).data();
}

void forgetReason(Refusal refusal) noexcept {
  std::lock_guard lock(reasonsMutex);
  reasonOf(refusal)[0] = '\0';
}

const char* resultName(VkResult result) noexcept {
  switch (result) {
#define LUNVARIS_RESULT(name) \
  case name:                  \
    return #name;
    LUNVARIS_RESULT(VK_SUCCESS)
    LUNVARIS_RESULT(VK_NOT_READY)
    LUNVARIS_RESULT(VK_TIMEOUT)
    LUNVARIS_RESULT(VK_INCOMPLETE)
    LUNVARIS_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    LUNVARIS_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    LUNVARIS_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    LUNVARIS_RESULT(VK_ERROR_DEVICE_LOST)
    LUNVARIS_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    LUNVARIS_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    LUNVARIS_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    LUNVARIS_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    LUNVARIS_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    LUNVARIS_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
    LUNVARIS_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    LUNVARIS_RESULT(VK_ERROR_FRAGMENTED_POOL)
    LUNVARIS_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
    LUNVARIS_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE)
    LUNVARIS_RESULT(VK_ERROR_FRAGMENTATION)
    LUNVARIS_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
#undef LUNVARIS_RESULT
    default:
      // Results not listed, such as those of other extensions, share this text.
      return "an unknown VkResult";
  }
}

}  // namespace lunvaris::platform::vulkan
