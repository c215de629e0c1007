#pragma once

// Why the device choice or a step of a render target was refused, kept in
// words for whoever asks (LunvarisPlatformInfo, lunvaris-info). Nothing is
// printed: the fall back to the software device and a refused target's line
// stay as they are, but never without a reason someone can find. Every room
// that refuses keeps its own reason, so this sits below them all.

#include <string>

namespace lunvaris::platform {

/// What a reason explains.
enum class Refusal {
  Device,   // no Vulkan device for the process: the software device makes its textures
  Texture,  // the latest step of a render target that was refused (its pixel buffer or texture)
};

/// Keeps the reason, replacing the one before of its kind. A reason too long
/// for the room kept for it is cut. Never allocates: it is kept on the paths
/// where memory ran out, too.
void keepReason(Refusal refusal, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
/// The same, followed by ": " and the cause noted on this thread, where one
/// was; the cause is then forgotten.
void keepReasonWithCause(Refusal refusal, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
/// The latest reason of its kind; empty where there is none.
std::string latestReason(Refusal refusal);
/// Forgets the reason of its kind (a device chosen afresh).
void forgetReason(Refusal refusal) noexcept;

/// What lay under a refusal, noted on this thread by the step below that knows
/// it (which limit or call refused a texture's memory), for the reason the
/// refusing step keeps with keepReasonWithCause. A later note replaces it.
void noteCause(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
/// Forgets this thread's cause: a step whose refusals may or may not have one
/// starts with none.
void forgetCause() noexcept;

}  // namespace lunvaris::platform
