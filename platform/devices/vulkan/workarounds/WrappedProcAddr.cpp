/*
 * Stands between an application and the Vulkan loader by answering vkGetInstanceProcAddr itself
 * and handing out its own functions for the few calls that matter to the semaphore workaround.
 * Creating an instance records its version and extensions; creating a device on a recorded
 * instance asks whether the driver needs the workaround and, if so, gives the device an entry with
 * a SubmitThreadTracker. The wrapped device and queue calls look that entry up by dispatch key and
 * go to its tracker, or on to the loader's function where there is none. Instances and devices
 * made elsewhere can be adopted, and must be forgotten while their handles are still alive. One
 * process-wide registry holds all of this.
 */
#include "platform/devices/vulkan/workarounds/WrappedProcAddr.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/devices/vulkan/workarounds/SubmitThreadTracker.h"
#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform::vulkan::workarounds {
namespace {

// A dispatchable handle starts with the loader's dispatch table, which a device
// shares with its queues and an instance with its physical devices (the
// loader's interface with drivers and layers): entries are keyed on it.
template <typename Handle>
const void* dispatchKey(Handle handle) noexcept {
  // Reads memory through the handle, so the handle must be neither null nor already destroyed.
  // Callers that may be given a null handle test for it first.
  return *reinterpret_cast<const void* const*>(handle);
}

// What Registry::track needs to know of an instance to choose the right name of the properties
// query.
struct Instance {
  VkInstance handle = VK_NULL_HANDLE;
  std::uint32_t apiVersion = VK_API_VERSION_1_0;
  bool properties2Extension = false;  // VK_KHR_get_physical_device_properties2 enabled
};

// One device with the workaround on. The members are initialised in the order declared, and
// `tracker` copies `vk`, so `vk` has to stay above it.
struct Device {
  Device(VkDevice device, PFN_vkGetDeviceProcAddr lookUp) noexcept
      : getDeviceProcAddr(lookUp),
        destroyDevice(reinterpret_cast<PFN_vkDestroyDevice>(lookUp(device, "vkDestroyDevice"))),
        vk(TrackedDeviceFunctions::load(lookUp, device)),
        tracker(device, vk) {}
  // The loader's own lookup and not the wrapper's, so that loading `vk` and later lookups through
  // the entry do not come back to the wrapper.
  PFN_vkGetDeviceProcAddr getDeviceProcAddr;
  PFN_vkDestroyDevice destroyDevice;
  TrackedDeviceFunctions vk;
  SubmitThreadTracker tracker;
};

// The entry points the wrapper hands out in place of the loader's.
enum Wrapped : std::size_t {
  kCreateDevice,
  kGetDeviceProcAddr,
  kDestroyDevice,
  kCreateSemaphore,
  kDestroySemaphore,
  kQueueSubmit,
  kQueueSubmit2,
  kQueueSubmit2KHR,
  // Has to stay last, as it gives the size of the registry's `next_` array, which the values above
  // index.
  kWrappedCount,
};

// Over the registry's maps: a child of fork() may call through the wrapper.
ForkSafeMutex registryMutex{LockLevel::Leaf};
using RegistryLock = std::lock_guard<ForkSafeMutex>;

// Calls come from any thread: the loader and the functions below the wrappers are atomics read
// without a lock, while the two maps are touched under registryMutex alone.
class Registry {
 public:
  PFN_vkGetInstanceProcAddr loader() const noexcept { return loader_.load(std::memory_order_acquire); }
  // Keeps `loader` if none is kept yet; whether it is the one kept.
  bool keep(PFN_vkGetInstanceProcAddr loader) noexcept {
    // When the exchange fails it writes the kept loader into `none`. Keeping the same loader a
    // second time therefore gives true, and a different one gives false and changes nothing.
    PFN_vkGetInstanceProcAddr none = nullptr;
    return loader_.compare_exchange_strong(none, loader) || none == loader;
  }

  // The loader's entry point under a wrapper handed out through an instance:
  // the loader's trampolines dispatch on the handle they are given, the same
  // for every instance, so the last one looked up serves all.
  template <typename Function>
  Function next(Wrapped wrapped) const noexcept {
    // The release store in setNext pairs with this acquire load. A wrapper obtained through an
    // instance has had its slot filled before it was returned.
    return reinterpret_cast<Function>(next_[wrapped].load(std::memory_order_acquire));
  }
  void setNext(Wrapped wrapped, PFN_vkVoidFunction function) noexcept {
    next_[wrapped].store(function, std::memory_order_release);
  }

  // Gives out a copy, so the caller can go on using it after the lock is dropped, even if the
  // instance is removed meanwhile.
  std::optional<Instance> instance(const void* key) const noexcept {
    RegistryLock lock(registryMutex);
    const auto found = instances_.find(key);
    if (found == instances_.end()) return std::nullopt;
    return found->second;
  }
  void addInstance(const Instance& instance) noexcept {
    try {
      RegistryLock lock(registryMutex);
      // Assigns over an old entry, because a new instance may get the dispatch key of one that
      // went without being removed.
      instances_.insert_or_assign(dispatchKey(instance.handle), instance);
    } catch (const std::bad_alloc&) {
      // Without its entry, the devices made on the instance go without workarounds.
    }
  }
  void removeInstance(VkInstance instance) noexcept {
    RegistryLock lock(registryMutex);
    instances_.erase(dispatchKey(instance));
  }

  // The entry of a device with the workaround on, or null. A device's entry
  // goes only when the device is destroyed, which no call on it may overlap.
  Device* device(const void* key) const noexcept {
    RegistryLock lock(registryMutex);
    const auto found = devices_.find(key);
    return found == devices_.end() ? nullptr : found->second.get();
  }
  // Applies to `device` the workarounds its driver needs; those on.
  DriverWorkarounds track(const Instance& instance, VkPhysicalDevice physicalDevice,
                          VkDevice device) noexcept;
  // Hands the entry to the caller instead of destroying it here. The tracker's destructor may wait
  // for the driver, and that wait should not hold the registry's lock against other devices.
  std::unique_ptr<Device> take(VkDevice device) noexcept {
    RegistryLock lock(registryMutex);
    const auto found = devices_.find(dispatchKey(device));
    if (found == devices_.end()) return nullptr;
    std::unique_ptr<Device> entry = std::move(found->second);
    devices_.erase(found);
    return entry;
  }

  std::size_t instanceCount() const noexcept {
    RegistryLock lock(registryMutex);
    return instances_.size();
  }
  std::size_t deviceCount() const noexcept {
    RegistryLock lock(registryMutex);
    return devices_.size();
  }

 private:
  std::atomic<PFN_vkGetInstanceProcAddr> loader_{nullptr};
  std::array<std::atomic<PFN_vkVoidFunction>, kWrappedCount> next_{};
  std::unordered_map<const void*, Instance> instances_;
  // Held by pointer, so that the Device that device() returns stays where it is when the map
  // grows, and because a Device, with its tracker, can be neither copied nor moved.
  std::unordered_map<const void*, std::unique_ptr<Device>> devices_;
};

// Never destroyed: a thread may still call through it while the process exits.
Registry& registry() noexcept {
  static Registry* const kRegistry = new Registry;
  return *kRegistry;
}

DriverWorkarounds Registry::track(const Instance& instance, VkPhysicalDevice physicalDevice,
                                  VkDevice device) noexcept {
  const PFN_vkGetInstanceProcAddr lookUp = loader();
  // The core name may be used from 1.1 on, and the KHR name only with the extension enabled. An
  // instance made for 1.0 without it has no way to ask for the driver's identity, so its devices
  // get no workaround.
  const char* properties2 = instance.apiVersion >= VK_API_VERSION_1_1 ? "vkGetPhysicalDeviceProperties2"
                            : instance.properties2Extension           ? "vkGetPhysicalDeviceProperties2KHR"
                                                                      : nullptr;
  if (properties2 == nullptr) return {};
  const DriverWorkarounds on = workaroundsOn(
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
          lookUp(instance.handle, "vkGetPhysicalDeviceProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(lookUp(instance.handle, properties2)),
      physicalDevice);
  // Devices of other drivers get no entry, and their calls go straight on to the loader's
  // functions.
  if (!on.test(static_cast<std::size_t>(DriverWorkaround::kSemaphoreDestroyWaitsForSubmitThread))) return on;
  const PFN_vkVoidFunction getDeviceProcAddr = lookUp(instance.handle, "vkGetDeviceProcAddr");
  // The wrapper's own vkGetDeviceProcAddr, which this device's hands out, passes other devices' lookups on.
  setNext(kGetDeviceProcAddr, getDeviceProcAddr);
  try {
    // Built before the lock is taken, since it looks up the device's entry points.
    auto entry =
        std::make_unique<Device>(device, reinterpret_cast<PFN_vkGetDeviceProcAddr>(getDeviceProcAddr));
    RegistryLock lock(registryMutex);
    devices_.insert_or_assign(dispatchKey(device), std::move(entry));
  } catch (const std::bad_alloc&) {
    // Nothing was entered, so the result must not claim that the workaround is on.
    return {};
  }
  return on;
}

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
  Registry& wrapper = registry();
  // Looked up with a null instance, as Vulkan requires for calls that exist before any instance
  // does.
  const auto create =
      reinterpret_cast<PFN_vkCreateInstance>(wrapper.loader()(VK_NULL_HANDLE, "vkCreateInstance"));
  const VkResult result = create(info, allocator, instance);
  if (result != VK_SUCCESS) return result;
  // Starts at version 1.0 and keeps it where the application gives no version or 0, which Vulkan
  // treats as 1.0.
  Instance entry{.handle = *instance};
  if (info->pApplicationInfo != nullptr && info->pApplicationInfo->apiVersion != 0)
    entry.apiVersion = info->pApplicationInfo->apiVersion;
  entry.properties2Extension =
      std::any_of(info->ppEnabledExtensionNames, info->ppEnabledExtensionNames + info->enabledExtensionCount,
                  [](const char* name) {
                    return std::strcmp(name, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME) == 0;
                  });
  wrapper.addInstance(entry);
  return result;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
  Registry& wrapper = registry();
  const auto destroy =
      reinterpret_cast<PFN_vkDestroyInstance>(wrapper.loader()(instance, "vkDestroyInstance"));
  // Before the destroy, because the key is read through the handle. vkDestroyInstance accepts
  // null, which has no key to read.
  if (instance != VK_NULL_HANDLE) wrapper.removeInstance(instance);
  destroy(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
  Registry& wrapper = registry();
  // The real device must exist first: its handle supplies the key, and the tracker loads its
  // functions from it.
  const VkResult result =
      wrapper.next<PFN_vkCreateDevice>(kCreateDevice)(physicalDevice, info, allocator, device);
  if (result != VK_SUCCESS) return result;
  // A device on an instance the wrapper did not see made cannot be keyed.
  if (const std::optional<Instance> instance = wrapper.instance(dispatchKey(physicalDevice)))
    wrapper.track(*instance, physicalDevice, *device);
  return result;
}

VKAPI_ATTR void VKAPI_CALL destroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
  Registry& wrapper = registry();
  std::unique_ptr<Device> entry = device == VK_NULL_HANDLE ? nullptr : wrapper.take(device);
  // Reached for a null device and for one with no entry; the loader's function deals with both.
  if (entry == nullptr) return wrapper.next<PFN_vkDestroyDevice>(kDestroyDevice)(device, allocator);
  // Copied out because the entry, which holds the pointer, is gone by the time of the call. The
  // order matters: the tracker waits on the device and destroys its progress semaphores there, so
  // the device has to outlive it.
  const PFN_vkDestroyDevice destroy = entry->destroyDevice;
  entry.reset();  // waits for the driver to be done with the calls it tracked
  destroy(device, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createSemaphore(VkDevice device, const VkSemaphoreCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkSemaphore* semaphore) {
  Registry& wrapper = registry();
  // The test shared by the semaphore and queue wrappers: an entry means the workaround is on for
  // this device, and its tracker then makes the real call.
  if (Device* entry = wrapper.device(dispatchKey(device)))
    return entry->tracker.createSemaphore(info, allocator, semaphore);
  return wrapper.next<PFN_vkCreateSemaphore>(kCreateSemaphore)(device, info, allocator, semaphore);
}

VKAPI_ATTR void VKAPI_CALL destroySemaphore(VkDevice device, VkSemaphore semaphore,
                                            const VkAllocationCallbacks* allocator) {
  Registry& wrapper = registry();
  if (Device* entry = wrapper.device(dispatchKey(device)))
    return entry->tracker.destroySemaphore(semaphore, allocator);
  wrapper.next<PFN_vkDestroySemaphore>(kDestroySemaphore)(device, semaphore, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
  Registry& wrapper = registry();
  // A queue shares its device's dispatch table, so the key read from the queue finds the device's
  // entry.
  if (Device* entry = wrapper.device(dispatchKey(queue)))
    return entry->tracker.submit(queue, count, submits, fence);
  return wrapper.next<PFN_vkQueueSubmit>(kQueueSubmit)(queue, count, submits, fence);
}

// One body for both names of the call. `kWhich` picks the loader's function for devices without an
// entry, and `kBelow` the entry point of the same name for tracked ones.
template <Wrapped kWhich, PFN_vkQueueSubmit2 TrackedDeviceFunctions::*kBelow>
VKAPI_ATTR VkResult VKAPI_CALL queueSubmit2(VkQueue queue, std::uint32_t count, const VkSubmitInfo2* submits,
                                            VkFence fence) {
  Registry& wrapper = registry();
  Device* entry = wrapper.device(dispatchKey(queue));
  // A device may have just one of the two names. Where this one is null there is nothing to give
  // the tracker, and the call goes to the loader's function.
  if (entry != nullptr && entry->vk.*kBelow != nullptr)
    return entry->tracker.submit2(entry->vk.*kBelow, queue, count, submits, fence);
  return wrapper.next<PFN_vkQueueSubmit2>(kWhich)(queue, count, submits, fence);
}

// Declared ahead because the table below holds its address while its body searches that table.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name);

struct WrappedName {
  std::string_view name;
  Wrapped wrapped;
  PFN_vkVoidFunction function;
};

template <typename Function>
PFN_vkVoidFunction erased(Function function) noexcept {
  return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// Each row names its slot itself, so the order of rows does not matter. vkCreateInstance,
// vkDestroyInstance and vkGetInstanceProcAddr are not here: getInstanceProcAddr handles them
// before it searches the table.
const WrappedName kWrappedNames[] = {
    {"vkCreateDevice", kCreateDevice, erased(&createDevice)},
    {"vkGetDeviceProcAddr", kGetDeviceProcAddr, erased(&getDeviceProcAddr)},
    {"vkDestroyDevice", kDestroyDevice, erased(&destroyDevice)},
    {"vkCreateSemaphore", kCreateSemaphore, erased(&createSemaphore)},
    {"vkDestroySemaphore", kDestroySemaphore, erased(&destroySemaphore)},
    {"vkQueueSubmit", kQueueSubmit, erased(&queueSubmit)},
    {"vkQueueSubmit2", kQueueSubmit2,
     erased(&queueSubmit2<kQueueSubmit2, &TrackedDeviceFunctions::vkQueueSubmit2>)},
    {"vkQueueSubmit2KHR", kQueueSubmit2KHR,
     erased(&queueSubmit2<kQueueSubmit2KHR, &TrackedDeviceFunctions::vkQueueSubmit2KHR>)},
};

const WrappedName* wrappedNamed(const char* name) noexcept {
  const auto found = std::find_if(std::begin(kWrappedNames), std::end(kWrappedNames),
                                  [name](const WrappedName& wrapped) { return wrapped.name == name; });
  return found == std::end(kWrappedNames) ? nullptr : found;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getDeviceProcAddr(VkDevice device, const char* name) {
  Registry& wrapper = registry();
  Device* entry = device == VK_NULL_HANDLE ? nullptr : wrapper.device(dispatchKey(device));
  // The loader's function goes on to answer for devices without an entry, so their calls skip the
  // wrapper altogether when looked up this way.
  if (entry == nullptr) return wrapper.next<PFN_vkGetDeviceProcAddr>(kGetDeviceProcAddr)(device, name);
  const PFN_vkVoidFunction below = entry->getDeviceProcAddr(device, name);
  // A function the device lacks stays null, so that an application testing for it, say
  // vkQueueSubmit2KHR, is not told it exists.
  const WrappedName* wrapped = below == nullptr ? nullptr : wrappedNamed(name);
  // vkCreateDevice is not a device's function, so whatever came from below is returned for it. The
  // other wrappers need no setNext here, as they find this device's entry.
  return wrapped == nullptr || wrapped->wrapped == kCreateDevice ? below : wrapped->function;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL getInstanceProcAddr(VkInstance instance, const char* name) {
  Registry& wrapper = registry();
  const PFN_vkVoidFunction below = wrapper.loader()(instance, name);
  if (below == nullptr) return nullptr;
  const std::string_view wanted(name);
  // Returned for a null instance as well, so that an application which looks the lookup up again
  // stays with the wrapper.
  if (wanted == "vkGetInstanceProcAddr") return erased(&getInstanceProcAddr);
  // Without an instance there are only global calls, of which the creation of an instance alone is
  // wrapped.
  if (instance == VK_NULL_HANDLE) return wanted == "vkCreateInstance" ? erased(&createInstance) : below;
  if (wanted == "vkDestroyInstance") return erased(&destroyInstance);
  const WrappedName* wrapped = wrappedNamed(name);
  if (wrapped == nullptr) return below;
  // Stored before the wrapper is returned, so the wrapper has somewhere to pass calls for devices
  // without an entry.
  wrapper.setNext(wrapped->wrapped, below);
  return wrapped->function;
}

}  // namespace

// The registry serves one loader. Given null or a second, different loader, this returns the
// argument unchanged and calls through it are not wrapped.
PFN_vkGetInstanceProcAddr wrapInstanceProcAddr(PFN_vkGetInstanceProcAddr loader) noexcept {
  if (loader == nullptr || !registry().keep(loader)) return loader;
  return &getInstanceProcAddr;
}

// For an instance that was not made through createInstance. Its extensions are not given, so
// `properties2Extension` stays false and track needs an `apiVersion` of at least 1.1 to turn
// anything on.
void adoptInstance(PFN_vkGetInstanceProcAddr loader, VkInstance instance, std::uint32_t apiVersion) noexcept {
  Registry& wrapper = registry();
  if (loader != nullptr && wrapper.keep(loader))
    wrapper.addInstance({.handle = instance, .apiVersion = apiVersion});
}

// Call it before the instance is destroyed, as the key is read through the handle.
void forgetInstance(VkInstance instance) noexcept { registry().removeInstance(instance); }

// For a device that was not made through createDevice. Its instance must have been recorded first,
// by adoptInstance or createInstance; otherwise the result is empty and the device gets no entry.
DriverWorkarounds adoptDevice(VkInstance instance, VkPhysicalDevice physicalDevice,
                              VkDevice device) noexcept {
  Registry& wrapper = registry();
  const std::optional<Instance> entry = wrapper.instance(dispatchKey(instance));
  return entry ? wrapper.track(*entry, physicalDevice, device) : DriverWorkarounds{};
}

// Destroying the entry waits for the driver to finish the tracked submissions, so this comes
// before the device's own destruction. A device without an entry gives null, and the reset does
// nothing.
void forgetDevice(VkDevice device) noexcept { registry().take(device).reset(); }

std::size_t instanceCountForTesting() noexcept { return registry().instanceCount(); }
std::size_t deviceCountForTesting() noexcept { return registry().deviceCount(); }

std::size_t trackedSemaphoreCountForTesting(VkDevice device) noexcept {
  const Device* entry = registry().device(dispatchKey(device));
  return entry == nullptr ? 0 : entry->tracker.trackedSemaphoreCountForTesting();
}

}  // namespace lunvaris::platform::vulkan::workarounds
