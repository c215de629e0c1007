/*
 * Formats the latest refusal of each kind into a fixed buffer shared by the whole process under
 * one lock. A lower step can first leave a cause in a buffer of its own thread, which needs no
 * lock; the refusing step must then run on that same thread to append it.
 */
#include "platform/objects/Refusals.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform {
namespace {

// Fixed rooms, so that keeping a reason never allocates.
using Text = std::array<char, 512>;
ForkSafeMutex reasonsMutex{LockLevel::Leaf};
std::array<Text, 2> reasons{};

// Zero-filled, so that a thread's cause needs no initialisation of its own.
thread_local std::array<char, 256> cause{};

Text& reasonOf(Refusal refusal) noexcept { return reasons[static_cast<std::size_t>(refusal)]; }

void keep(Refusal refusal, bool withCause, const char* format, std::va_list arguments) noexcept {
  std::lock_guard lock(reasonsMutex);
  Text& text = reasonOf(refusal);
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  // vsnprintf returns the length the whole text needed, so 512 or more means the reason was cut
  // and the cause is left out. A reason of up to 254 characters leaves room for ": ", a full
  // 255-character cause and the final zero.
  if (withCause && cause[0] != '\0' && length >= 0 && static_cast<std::size_t>(length) < text.size()) {
    std::snprintf(text.data() + length, text.size() - length, ": %s", cause.data());
  }
  // Cleared even where it did not fit, or it would be added to a later, unrelated refusal.
  if (withCause) cause[0] = '\0';
}

}  // namespace

void keepReason(Refusal refusal, const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  keep(refusal, false, format, arguments);
  va_end(arguments);
}

void keepReasonWithCause(Refusal refusal, const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  keep(refusal, true, format, arguments);
  va_end(arguments);
}

std::string latestReason(Refusal refusal) {
  std::lock_guard lock(reasonsMutex);
  // The string is built before the lock is let go, so no other thread can rewrite the text during
  // the copy.
  return reasonOf(refusal).data();
}

void forgetReason(Refusal refusal) noexcept {
  std::lock_guard lock(reasonsMutex);
  reasonOf(refusal)[0] = '\0';
}

void noteCause(const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(cause.data(), cause.size(), format, arguments);
  va_end(arguments);
}

void forgetCause() noexcept { cause[0] = '\0'; }

}  // namespace lunvaris::platform
