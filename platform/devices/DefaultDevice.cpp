// The process's default device: one at a time, of the best kind the machine has.

#include "platform/devices/DefaultDevice.h"

#include <atomic>
#include <mutex>

#include "platform/objects/ForkSafeMutex.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {
namespace {

std::atomic<bool> deviceAbsent{false};
// -1: no kind forced; otherwise the DeviceKind's value.
std::atomic<int> forcedKind{-1};

// The default device alive, if any, and its kind; it owns no reference. Its
// kind is kept here: the device may be in its destructor, waiting for the lock.
ForkSafeMutex defaultDeviceMutex{LockLevel::DefaultDevice};
DeviceBackend* defaultDevice = nullptr;
DeviceKind defaultDeviceKind = DeviceKind::Software;

}  // namespace

void setDefaultDeviceAbsent(bool absent) noexcept { deviceAbsent.store(absent); }

void forceDefaultDeviceKind(std::optional<DeviceKind> kind) noexcept {
  forcedKind.store(kind ? static_cast<int>(*kind) : -1);
}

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
  if (deviceAbsent.load()) return nullptr;
  // Every kind, or only the one a test forced.
  const int forced = forcedKind.load();
  const auto allowed = [forced](DeviceKind kind) { return forced < 0 || forced == static_cast<int>(kind); };
  // A retired device is let go after the lock: its last release ends it, which takes the lock.
  InternalRef<DeviceBackend> retired;
  std::lock_guard lock(defaultDeviceMutex);
  if (defaultDevice != nullptr && allowed(defaultDeviceKind) && ObjectAccess::retainIfAlive(defaultDevice)) {
    if (!defaultDevice->retired()) return defaultDevice;
    retired = InternalRef<DeviceBackend>::adopt(defaultDevice);
  }
  // A Vulkan device where the machine has one that can view pixel buffers; the
  // software device everywhere else.
  DeviceBackend* device = nullptr;
#if defined(LUNVARIS_VULKAN_DEVICE)
  if (allowed(DeviceKind::Vulkan)) device = makeVulkanDevice();
#endif
  if (device == nullptr && allowed(DeviceKind::Software)) device = makeSoftwareDevice();
  if (device != nullptr) {
    defaultDevice = device;
    defaultDeviceKind = device->kind();
  }
  return device;
}
