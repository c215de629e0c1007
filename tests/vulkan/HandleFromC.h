#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The row pitch of the texture's Vulkan image, read by C code; 0 without one.
uint64_t rowPitchSeenFromC(const void *texture);

#ifdef __cplusplus
}
#endif
