// The process's default device: one at a time, of the best kind the machine has.

#include <mutex>

#include "platform/DeviceBackend.h"

namespace lunvaris::platform {
namespace {

using testing::DeviceKind;

// The default device alive, if any, and its kind; it owns no reference. Its
// kind is kept here: the device may be in its destructor, waiting for the lock.
std::mutex defaultDeviceMutex;
DeviceBackend* defaultDevice = nullptr;
DeviceKind defaultDeviceKind = DeviceKind::Software;

}  // namespace

DeviceBackend::~DeviceBackend() {
  std::lock_guard lock(defaultDeviceMutex);
  if (defaultDevice == this) defaultDevice = nullptr;
}

std::shared_ptr<PixelMemory> newSurfaceMemoryOfDefaultDevice(std::size_t width, std::size_t height,
                                                             std::size_t& bytesPerRow) noexcept {
  InternalRef<DeviceBackend> device;
  {
    std::lock_guard lock(defaultDeviceMutex);
    if (defaultDevice == nullptr || !ObjectAccess::retainIfAlive(defaultDevice)) return nullptr;
    device = InternalRef<DeviceBackend>::adopt(defaultDevice);
  }
  // Asked, and let go, without the lock: the last release ends the device, which takes it.
  return device->newSurfaceMemory(width, height, bytesPerRow);
}

}  // namespace lunvaris::platform

using namespace lunvaris::platform;

MTLDevice* MTLCreateSystemDefaultDevice() noexcept {
  if (defaultDeviceAbsent()) return nullptr;
  const std::optional<DeviceKind> wanted = forcedDeviceKind();
  std::lock_guard lock(defaultDeviceMutex);
  if (defaultDevice != nullptr && (!wanted || defaultDeviceKind == *wanted) &&
      ObjectAccess::retainIfAlive(defaultDevice)) {
    return defaultDevice;
  }
  // A Vulkan device where the machine has one that can view pixel buffers; the
  // software device everywhere else.
  DeviceBackend* device = nullptr;
#if defined(LUNVARIS_VULKAN_DEVICE)
  if (wanted != DeviceKind::Software) device = makeVulkanDevice();
#endif
  if (device == nullptr && wanted != DeviceKind::Vulkan) device = makeSoftwareDevice();
  if (device != nullptr) {
    defaultDevice = device;
    defaultDeviceKind = device->kind();
  }
  return device;
}
