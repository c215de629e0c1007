#pragma once

// How the Vulkan device's textures hold their pixels; the device takes one
// mode for all of them (chosen in choice/DeviceChoice.cpp), and every image
// carries it. No Vulkan header is needed for it, so that the test hooks name
// it in every build.
//  - Linear: the image is linear and bound to the CPU's memory, so renderer and
//    CPU share every byte.
//  - Copy: the image is optimally tiled in memory of the device's own, and the
//    library copies it to and from the CPU's memory around CPU accesses; for
//    devices that cannot render into linear images, whose linear rows the pixel
//    buffer cannot follow, or whose own memory is across a bus (discrete GPUs).

namespace lunvaris::platform::vulkan {

enum class TextureMode { Linear, Copy };

}  // namespace lunvaris::platform::vulkan
