// The Vulkan device: not built yet; the machine's default device is the software one.

#include "platform/DeviceBackend.h"

namespace lunvaris::platform {

DeviceBackend* makeVulkanDevice() noexcept { return nullptr; }

}  // namespace lunvaris::platform
