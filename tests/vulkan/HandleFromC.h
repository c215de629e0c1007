#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The row pitch of the texture's Vulkan image, read by C code; 0 without one.
uint64_t rowPitchSeenFromC(const void* texture);
/// Whether a reader built against the first version of the handle reads the
/// same fields as the current header does; 0 without an image.
int version1ReaderSeesTheSameFromC(const void* texture);
/// Whether the handle lists the device extension `name` as enabled.
int deviceExtensionSeenFromC(const void* texture, const char* name);
/// Whether the handle's features chain has timeline semaphores enabled.
int timelineSemaphoresSeenFromC(const void* texture);
/// Whether the handle points to the process's device description, which
/// names the same device and a queue family with graphics.
int processDeviceSeenFromC(const void* texture);
/// Paints every pixel B, G, R, A through the pixel lock; 1 on success.
int pixelsPaintedFromC(const void* texture, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);

#ifdef __cplusplus
}
#endif
