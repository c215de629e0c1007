#pragma once

// Testing hooks of the platform: faults to inject, counts of live objects, and
// a log of dropped references. For tests only: nothing in the library includes
// this header, it is not installed, and its functions are exported under the
// library's private symbol version. Faults stay in force until reset.

#include <cstddef>
#include <optional>
#include <vector>

#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/LunvarisExport.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/corevideo/CoreVideoFaults.h"
#include "platform/devices/DeviceBackend.h"
#include "platform/devices/vulkan/device/TextureMode.h"
#include "platform/objects/EventLog.h"
#include "platform/objects/ObjectKinds.h"

namespace lunvaris::testing {

/// The platform calls whose outcome a test can force.
using PlatformCall = platform::CoreVideoCall;
inline constexpr std::size_t kPlatformCallCount = platform::kCoreVideoCallCount;
/// The kinds of platform object, as the platform lists them.
using platform::kObjectKindCount;
using platform::ObjectKind;
/// The two kinds of device behind MTLCreateSystemDefaultDevice.
using platform::DeviceKind;
/// The two modes of the Vulkan device's textures.
using VulkanTextureMode = platform::vulkan::TextureMode;
using PlatformEvent = platform::Event;

/// MTLCreateSystemDefaultDevice yields no device.
LUNVARIS_EXPORT void setDefaultDeviceAbsentForTesting(bool absent) noexcept;
/// The call makes nothing and returns `status` (not for CVMetalTextureGetTexture).
LUNVARIS_EXPORT void forceStatusForTesting(PlatformCall call, CVReturn status) noexcept;
/// The call returns status 0 (or, for CVMetalTextureGetTexture, its result) but
/// leaves its out-reference empty.
LUNVARIS_EXPORT void forceEmptyResultForTesting(PlatformCall call) noexcept;
/// MTLCreateSystemDefaultDevice makes only devices of this kind (none where the
/// machine cannot have one) instead of choosing by what the machine has.
LUNVARIS_EXPORT void forceDeviceKindForTesting(DeviceKind kind) noexcept;
/// The kind of a device from MTLCreateSystemDefaultDevice.
LUNVARIS_EXPORT DeviceKind deviceKindForTesting(MTLDevice* device) noexcept;
/// How many times a texture of the device holds its pixels in the process's
/// memory: 1, the memory it views, or 2 where it keeps a copy of its own too
/// (the Vulkan device's copy mode on a device whose memory is the CPU's).
LUNVARIS_EXPORT std::size_t pixelCopiesInProcessForTesting(MTLDevice* device) noexcept;
/// CVPixelBufferGetBaseAddress yields null even on a locked buffer.
LUNVARIS_EXPORT void setNullBaseAddressForTesting(bool null) noexcept;
/// Surface-backed buffers made from now on map only their rows, not the whole
/// pages and groups of four rows that a device may ask of their image.
LUNVARIS_EXPORT void setExactSurfaceMemoryForTesting(bool exact) noexcept;
/// Memory limits read the process's cgroup files (/proc/self/cgroup,
/// /proc/self/mountinfo and the cgroup folders they name) under `root` instead
/// of "/"; null reads them where the kernel has them.
LUNVARIS_EXPORT void setCgroupFilesRootForTesting(const char* root);
/// The pixel kernels run the portable code that every CPU other than x86-64
/// runs, whatever this CPU has.
LUNVARIS_EXPORT void forcePortableKernelsForTesting(bool portable) noexcept;
/// Ends the process's Vulkan device where nothing holds it (no device object,
/// texture or renderer), so that the next device is chosen afresh, as in a new
/// process; false if something still holds it. A child of fork() then makes
/// its own.
LUNVARIS_EXPORT bool endVulkanDeviceForTesting() noexcept;
/// The Vulkan device chosen from now on (the next one after
/// endVulkanDeviceForTesting) takes only this mode, where it can; with none,
/// the mode the device chooses again. Unlike the choices above it stays until
/// changed: the device outlives each test.
LUNVARIS_EXPORT void forceVulkanTextureModeForTesting(std::optional<VulkanTextureMode> mode) noexcept;
/// Clears every fault and forced choice above (but the Vulkan texture mode)
/// and stops the log.
LUNVARIS_EXPORT void resetPlatformForTesting() noexcept;

/// Objects of this kind that are alive now, in the whole process. The
/// platform's constants (the allocator, the string keys) are not counted.
LUNVARIS_EXPORT CFIndex liveObjectCountForTesting(ObjectKind kind) noexcept;
/// Locks taken on the buffer and not yet released.
LUNVARIS_EXPORT CFIndex lockCountForTesting(CVPixelBufferRef pixelBuffer) noexcept;

/// Bytes of freed allocator blocks that the process keeps for blocks to come
/// (at most 512 MiB in at most four blocks).
LUNVARIS_EXPORT std::size_t keptAllocatorBytesForTesting() noexcept;

/// Starts recording, from empty, every CFRelease and every cache flush.
LUNVARIS_EXPORT void startPlatformLogForTesting();
/// What was recorded since the start, in order; recording stops.
LUNVARIS_EXPORT std::vector<PlatformEvent> takePlatformLogForTesting();

}  // namespace lunvaris::testing
