// A Vulkan layer of the tests' own, between the library and the real driver,
// for faults that lavapipe cannot be made to show:
// - lunvarisTestFaultsSetMaxAllocations(N) lowers the reported
//   maxMemoryAllocationCount to N, refuses every allocation past N live
//   (VK_ERROR_TOO_MANY_OBJECTS, as a driver may) and counts those tries;
// - lunvarisTestFaultsLoseDevice() makes the device lost: from then on
//   submits do not reach the driver and submits and waits return
//   VK_ERROR_DEVICE_LOST;
// - the likeness switches make lavapipe look like the GPUs this machine does
//   not have, in what it reports: a device that cannot draw into linear
//   images, its type, memory of a GPU's own, linear rows of another
//   alignment, no opaque-fd export. The library and the validation layer read
//   those as a device is made: a test sets them before it;
// - lunvarisTestFaultsSetDriver(ID, INFO) makes lavapipe report another
//   driver, or another release of itself;
// - lunvarisTestFaultsRefuseSubmits(R) makes submits fail with R;
// - lunvarisTestFaultsLeaveBytesInNewMemory(V) writes V over every new
//   allocation made for export, as a driver that hands out memory it used
//   before would give it.
// The tests link it to call those; the loader finds it through its manifest
// (VK_LAYER_PATH, VK_INSTANCE_LAYERS) and loads the same library.

#include "tests/vulkan/FaultLayer.h"

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Stands in for chosen Vulkan entry points: it forwards each call through a function table saved
// when the instance or device was made, and bends the answer or the result on the way. These
// switches are shared by the whole process, not held per instance or device. The exported setters
// write them and the intercepted calls read them afresh, so a change shows at the next call that
// looks. With every switch at its initial value the calls go through unaltered.
std::atomic<std::uint32_t> maxAllocations{0};  // 0: the driver's own
// Counted over all devices, and also while no limit is set, so a limit set later takes in the
// allocations already made.
std::atomic<std::uint32_t> liveAllocations{0};
// Runs on for the life of the process; no setter puts it back to zero.
std::atomic<std::uint32_t> triesPastTheLimit{0};
// One way: nothing here sets it back to false, so a process stays lost once a test has asked for
// it.
std::atomic<bool> lost{false};
std::atomic<bool> linearDrawingRefused{false};
std::atomic<VkPhysicalDeviceType> deviceType{VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM};  // MAX_ENUM: the driver's own
std::atomic<LunvarisTestFaultsVideoMemory> videoMemory{LunvarisTestFaultsVideoMemory::None};
std::atomic<std::uint32_t> linearRowAlignment{0};  // 0: the driver's own
std::atomic<bool> opaqueFdRefused{false};
std::atomic<int> leftover{-1};                     // -1: new memory as the driver gives it
std::atomic<VkResult> refusedSubmits{VK_SUCCESS};  // VK_SUCCESS: submits reach the driver

struct ReportedDriver {
  VkDriverId driverID = VK_DRIVER_ID_MAX_ENUM;  // MAX_ENUM: the driver's own
  char driverInfo[VK_MAX_DRIVER_INFO_SIZE] = {};
};
// The ID and the text have to change together, which separate atomics could not give; both the
// setter and the properties query hold this mutex.
std::mutex reportedDriverMutex;
ReportedDriver reportedDriver;

// Filled by position in CreateInstance, so the order of the members has to match the order of the
// lookups there. The functions are those of the next layer or the driver; calling them does not
// come back through this layer.
struct InstanceTable {
  PFN_vkGetInstanceProcAddr getInstanceProcAddr;
  PFN_vkDestroyInstance destroyInstance;
  PFN_vkGetPhysicalDeviceProperties getProperties;
  PFN_vkGetPhysicalDeviceProperties2 getProperties2;
  PFN_vkGetPhysicalDeviceMemoryProperties getMemoryProperties;
  PFN_vkGetPhysicalDeviceMemoryProperties2 getMemoryProperties2;
  PFN_vkGetPhysicalDeviceFormatProperties getFormatProperties;
  PFN_vkGetPhysicalDeviceFormatProperties2 getFormatProperties2;
  PFN_vkGetPhysicalDeviceImageFormatProperties getImageFormatProperties;
  PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2;
};

// Filled by position in CreateDevice. mapMemory and unmapMemory are not intercepted: they are here
// for AllocateMemory, which writes into new memory itself.
struct DeviceTable {
  PFN_vkGetDeviceProcAddr getDeviceProcAddr;
  PFN_vkDestroyDevice destroyDevice;
  PFN_vkAllocateMemory allocateMemory;
  PFN_vkFreeMemory freeMemory;
  PFN_vkMapMemory mapMemory;
  PFN_vkUnmapMemory unmapMemory;
  PFN_vkQueueSubmit queueSubmit;
  PFN_vkWaitForFences waitForFences;
  PFN_vkQueueWaitIdle queueWaitIdle;
  PFN_vkDeviceWaitIdle deviceWaitIdle;
  PFN_vkGetImageSubresourceLayout getImageSubresourceLayout;
};

// By dispatch key: the loader's table pointer at the start of every handle;
// a physical device shares its instance's, a queue its device's.
std::mutex tablesMutex;
// An entry lives from a successful create call to the matching destroy call.
std::unordered_map<void*, InstanceTable> instances;
std::unordered_map<void*, DeviceTable> devices;

// Works only for dispatchable handles (instance, physical device, device, queue), which point to
// an object that starts with that pointer. A fence, an image or a memory handle has no such
// pointer, so the functions below look up by the device or queue they are given with it.
template <typename Handle>
void* keyOf(Handle handle) {
  return *reinterpret_cast<void**>(handle);
}

// Returns a copy, so the lock is gone before the caller goes on to the driver: a slow call holds
// up no other thread, and the caller may take tablesMutex itself afterwards. A key that was never
// stored makes at() throw.
template <typename Handle>
InstanceTable instanceTable(Handle handle) {
  std::lock_guard lock(tablesMutex);
  return instances.at(keyOf(handle));
}

// A copy for the same reasons as instanceTable; it matters most for the waits, which may block for
// long while other threads submit or free.
template <typename Handle>
DeviceTable deviceTable(Handle handle) {
  std::lock_guard lock(tablesMutex);
  return devices.at(keyOf(handle));
}

// Only the reported number changes here; AllocateMemory is what holds callers to it.
void lowerLimit(VkPhysicalDeviceLimits& limits) {
  if (maxAllocations.load() != 0) limits.maxMemoryAllocationCount = maxAllocations.load();
}

// Runs after the driver has filled the structure, since the driver would otherwise write over
// these values. Both property queries come through here, so that they agree.
void reportLikeness(VkPhysicalDeviceProperties& properties) {
  lowerLimit(properties.limits);
  if (deviceType.load() != VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM) properties.deviceType = deviceType.load();
}

// After the driver's heaps and types, so that the driver's indices stay.
void addVideoMemory(VkPhysicalDeviceMemoryProperties& memory) {
  const LunvarisTestFaultsVideoMemory kind = videoMemory.load();
  // Asks for room for two types even when only one will be added, so the arrays cannot overflow in
  // either case. With no room the driver's answer is left whole rather than half extended.
  if (kind == LunvarisTestFaultsVideoMemory::None || memory.memoryHeapCount >= VK_MAX_MEMORY_HEAPS ||
      memory.memoryTypeCount + 2 > VK_MAX_MEMORY_TYPES) {
    return;
  }
  // The old count is the new heap's index. From a driver with one heap and one type, the new heap
  // gets index 1 and the new types indices 1 and 2, which leaves memoryTypeCount at 3 if the
  // mappable one is added too.
  const std::uint32_t heap = memory.memoryHeapCount++;
  // 8 GiB. The shift is done in the 64-bit VkDeviceSize, as 8 << 30 does not fit in an int.
  memory.memoryHeaps[heap] = {.size = VkDeviceSize{8} << 30, .flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  memory.memoryTypes[memory.memoryTypeCount++] = {.propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                                  .heapIndex = heap};
  // The mappable type comes second because its flags contain those of the plain one, and Vulkan
  // orders types so that the smaller set of flags is found first.
  if (kind == LunvarisTestFaultsVideoMemory::MappableToo) {
    memory.memoryTypes[memory.memoryTypeCount++] = {.propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                                    .heapIndex = heap};
  }
}

// In the 64-bit flags of VkFormatProperties3. The older structures have 32 bits: the cast used for
// them keeps the two COLOR_ATTACHMENT bits (0x80 and 0x100) and drops the NV bit, which lies above
// bit 31 and has no place there.
constexpr VkFormatFeatureFlags2 kDrawing = VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT |
                                           VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BLEND_BIT |
                                           VK_FORMAT_FEATURE_2_LINEAR_COLOR_ATTACHMENT_BIT_NV;

// One format only; every other format keeps the features the driver reports, even with the switch
// on.
bool refusesLinearDrawing(VkFormat format) {
  return linearDrawingRefused.load() && format == VK_FORMAT_B8G8R8A8_UNORM;
}

// All three must hold: a linear image that is only sampled or copied still goes to the driver, and
// so does an optimally tiled one that is drawn into.
bool refusesImage(VkFormat format, VkImageTiling tiling, VkImageUsageFlags usage) {
  return refusesLinearDrawing(format) && tiling == VK_IMAGE_TILING_LINEAR &&
         (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
}

// Every structure in a pNext chain begins with sType and pNext, so the walk can read them without
// knowing the type. The first match is returned, and null if there is none or the chain is empty.
// The caller must name the sType that belongs to Chained, as nothing checks the pair.
template <typename Chained>
Chained* findInChain(void* next, VkStructureType type) {
  for (auto* s = static_cast<VkBaseOutStructure*>(next); s != nullptr; s = s->pNext) {
    if (s->sType == type) return reinterpret_cast<Chained*>(s);
  }
  return nullptr;
}

// The same walk for the chains of input structures, which stay const.
template <typename Chained>
const Chained* findInChain(const void* next, VkStructureType type) {
  for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) {
    if (s->sType == type) return reinterpret_cast<const Chained*>(s);
  }
  return nullptr;
}

// The loader puts a link structure into the pNext chain that tells this layer what to call next.
// The real instance is made through it first, since the functions for the table can only be looked
// up with a live instance.
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
  auto* link = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(info->pNext));
  // The loader may chain more than one structure with this sType, so function has to be checked as
  // well; u is a union and holds pLayerInfo only for VK_LAYER_LINK_INFO. The cast is harmless for
  // other structures, as only their sType and pNext are read.
  while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                              link->function == VK_LAYER_LINK_INFO)) {
    link = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(link->pNext));
  }
  if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  // Moves the chain on by one, so that the next layer finds its own link and not this one's. It
  // must come after pfnNextGetInstanceProcAddr has been read and before create is called.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  const auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
  const VkResult result = create(info, allocator, instance);
  // On failure there is no handle to take a key from, so nothing is stored.
  if (result != VK_SUCCESS) return result;
  const InstanceTable table{
      next,
      reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(next(*instance, "vkGetPhysicalDeviceProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(next(*instance, "vkGetPhysicalDeviceProperties2")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
          next(*instance, "vkGetPhysicalDeviceMemoryProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
          next(*instance, "vkGetPhysicalDeviceMemoryProperties2")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
          next(*instance, "vkGetPhysicalDeviceFormatProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties2>(
          next(*instance, "vkGetPhysicalDeviceFormatProperties2")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties>(
          next(*instance, "vkGetPhysicalDeviceImageFormatProperties")),
      reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
          next(*instance, "vkGetPhysicalDeviceImageFormatProperties2")),
  };
  std::lock_guard lock(tablesMutex);
  instances[keyOf(*instance)] = table;
  return VK_SUCCESS;
}

// The key is read before the handle goes with the object.
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
  void* const key = keyOf(instance);
  // The table comes back as a copy and its lock is released at once, so the driver is called
  // unlocked and the lock below does not deadlock.
  instanceTable(instance).destroyInstance(instance, allocator);
  std::lock_guard lock(tablesMutex);
  instances.erase(key);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice device,
                                                       VkPhysicalDeviceProperties* properties) {
  instanceTable(device).getProperties(device, properties);
  reportLikeness(*properties);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice device,
                                                        VkPhysicalDeviceProperties2* properties) {
  instanceTable(device).getProperties2(device, properties);
  reportLikeness(properties->properties);
  // Held to the end, so that both structures below get an ID and a text from the same setting.
  std::lock_guard lock(reportedDriverMutex);
  if (reportedDriver.driverID == VK_DRIVER_ID_MAX_ENUM) return;
  // The same fields exist in two structures, and a caller may chain either of them. Each one found
  // is changed, so the answer does not depend on which was asked for. driverName stays the
  // driver's own.
  if (auto* driver = findInChain<VkPhysicalDeviceDriverProperties>(
          properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES)) {
    driver->driverID = reportedDriver.driverID;
    std::memcpy(driver->driverInfo, reportedDriver.driverInfo, VK_MAX_DRIVER_INFO_SIZE);
  }
  if (auto* vulkan12 = findInChain<VkPhysicalDeviceVulkan12Properties>(
          properties->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES)) {
    vulkan12->driverID = reportedDriver.driverID;
    std::memcpy(vulkan12->driverInfo, reportedDriver.driverInfo, VK_MAX_DRIVER_INFO_SIZE);
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice device,
                                                             VkPhysicalDeviceMemoryProperties* memory) {
  instanceTable(device).getMemoryProperties(device, memory);
  addVideoMemory(*memory);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice device,
                                                              VkPhysicalDeviceMemoryProperties2* memory) {
  instanceTable(device).getMemoryProperties2(device, memory);
  addVideoMemory(memory->memoryProperties);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice device, VkFormat format,
                                                             VkFormatProperties* properties) {
  instanceTable(device).getFormatProperties(device, format, properties);
  if (refusesLinearDrawing(format))
    properties->linearTilingFeatures &= ~static_cast<VkFormatFeatureFlags>(kDrawing);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties2(VkPhysicalDevice device, VkFormat format,
                                                              VkFormatProperties2* properties) {
  instanceTable(device).getFormatProperties2(device, format, properties);
  if (!refusesLinearDrawing(format)) return;
  // ~ acts on the 32-bit value: 0x180 becomes 0xFFFFFE7F, which clears the two drawing bits and
  // keeps the rest. Tiling features other than linear are not touched.
  properties->formatProperties.linearTilingFeatures &= ~static_cast<VkFormatFeatureFlags>(kDrawing);
  if (auto* features =
          findInChain<VkFormatProperties3>(properties->pNext, VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3)) {
    features->linearTilingFeatures &= ~kDrawing;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice device, VkFormat format, VkImageType type, VkImageTiling tiling, VkImageUsageFlags usage,
    VkImageCreateFlags flags, VkImageFormatProperties* properties) {
  // Answered before the driver is asked, so properties is not written. This has to agree with the
  // format features above, since a caller may go by either query.
  if (refusesImage(format, tiling, usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  return instanceTable(device).getImageFormatProperties(device, format, type, tiling, usage, flags,
                                                        properties);
}

VKAPI_ATTR VkResult VKAPI_CALL
GetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice device, const VkPhysicalDeviceImageFormatInfo2* info,
                                        VkImageFormatProperties2* properties) {
  if (refusesImage(info->format, info->tiling, info->usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  const auto* external = findInChain<VkPhysicalDeviceExternalImageFormatInfo>(
      info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO);
  // Only a query that names the opaque-fd handle type is refused; one without the external
  // structure, or with another handle type, is passed on.
  if (opaqueFdRefused.load() && external != nullptr &&
      external->handleType == VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  return instanceTable(device).getImageFormatProperties2(device, info, properties);
}

// Follows the same steps as CreateInstance, but the link carries two lookups: the instance one
// finds vkCreateDevice, the device one finds what works on the new device.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
  auto* link = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(info->pNext));
  while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                              link->function == VK_LAYER_LINK_INFO)) {
    link = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(link->pNext));
  }
  if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  const PFN_vkGetDeviceProcAddr next = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  // Both pointers above are taken first, because after this the link belongs to the next layer.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  const auto create = reinterpret_cast<PFN_vkCreateDevice>(nextInstance(VK_NULL_HANDLE, "vkCreateDevice"));
  const VkResult result = create(physicalDevice, info, allocator, device);
  if (result != VK_SUCCESS) return result;
  // Must not run before create has succeeded, as it reads the new handle. Functions looked up by
  // device lead to the next layer's own.
  const auto call = [&](const char* name) { return next(*device, name); };
  const DeviceTable table{
      next,
      reinterpret_cast<PFN_vkDestroyDevice>(call("vkDestroyDevice")),
      reinterpret_cast<PFN_vkAllocateMemory>(call("vkAllocateMemory")),
      reinterpret_cast<PFN_vkFreeMemory>(call("vkFreeMemory")),
      reinterpret_cast<PFN_vkMapMemory>(call("vkMapMemory")),
      reinterpret_cast<PFN_vkUnmapMemory>(call("vkUnmapMemory")),
      reinterpret_cast<PFN_vkQueueSubmit>(call("vkQueueSubmit")),
      reinterpret_cast<PFN_vkWaitForFences>(call("vkWaitForFences")),
      reinterpret_cast<PFN_vkQueueWaitIdle>(call("vkQueueWaitIdle")),
      reinterpret_cast<PFN_vkDeviceWaitIdle>(call("vkDeviceWaitIdle")),
      reinterpret_cast<PFN_vkGetImageSubresourceLayout>(call("vkGetImageSubresourceLayout")),
  };
  std::lock_guard lock(tablesMutex);
  devices[keyOf(*device)] = table;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
  // Read first, as the device's memory may be gone after the call below.
  void* const key = keyOf(device);
  deviceTable(device).destroyDevice(device, allocator);
  std::lock_guard lock(tablesMutex);
  devices.erase(key);
}

// Goes by the presence of the structure alone and does not look at which handle types it asks for.
bool forExport(const VkMemoryAllocateInfo* info) {
  for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next != nullptr; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO) return true;
  }
  return false;
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkDeviceMemory* memory) {
  // With a limit of 2, the allocations that bring the live count to 1 and 2 pass, and the next try
  // finds 2 >= 2 and is refused until something is freed. A refused try does not reach the driver
  // and leaves *memory unwritten.
  if (maxAllocations.load() != 0 && liveAllocations.load() >= maxAllocations.load()) {
    ++triesPastTheLimit;
    return VK_ERROR_TOO_MANY_OBJECTS;
  }
  const DeviceTable table = deviceTable(device);
  const VkResult result = table.allocateMemory(device, info, allocator, memory);
  if (result != VK_SUCCESS) return result;
  // Only successes count, so an allocation the driver itself refuses uses up nothing of the limit.
  ++liveAllocations;
  void* bytes = nullptr;
  // The tests run from left to right, so nothing is mapped unless the switch is on and the memory
  // is for export. If the memory cannot be mapped it stays as the driver gave it, and the
  // allocation still succeeds.
  if (leftover.load() >= 0 && forExport(info) &&
      table.mapMemory(device, *memory, 0, VK_WHOLE_SIZE, 0, &bytes) == VK_SUCCESS) {
    // memset takes the value as an unsigned char: 171 fills every byte with 0xAB.
    std::memset(bytes, leftover.load(), info->allocationSize);
    // The caller must get the memory unmapped, because Vulkan does not allow mapping it while it
    // is mapped already.
    table.unmapMemory(device, *memory);
  }
  return result;
}

VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice device, VkDeviceMemory memory,
                                      const VkAllocationCallbacks* allocator) {
  // Freeing a null handle is allowed and does nothing. It must not reach the decrement, which
  // would take the count down for an allocation that never was, and from 0 would wrap it to the
  // largest 32-bit value.
  if (memory == VK_NULL_HANDLE) return;
  deviceTable(device).freeMemory(device, memory, allocator);
  --liveAllocations;
}

// Once lost, a submit never reaches the driver; what it submitted before still
// runs there, and the waits let it finish before they report the loss, so that
// the driver's objects are never destroyed under its own work.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
  // Loss is checked first, so it wins over a refusal set by lunvarisTestFaultsRefuseSubmits. In
  // either case the fence is not handed on, so this submit will not signal it.
  if (lost.load()) return VK_ERROR_DEVICE_LOST;
  if (const VkResult refused = refusedSubmits.load(); refused != VK_SUCCESS) return refused;
  return deviceTable(queue).queueSubmit(queue, count, submits, fence);
}

// The flag is read after the driver's wait, so a loss declared while a thread is waiting here is
// reported by that same call.
VKAPI_ATTR VkResult VKAPI_CALL DeviceWaitIdle(VkDevice device) {
  const VkResult result = deviceTable(device).deviceWaitIdle(device);
  return lost.load() ? VK_ERROR_DEVICE_LOST : result;
}

VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue queue) {
  const VkResult result = deviceTable(queue).queueWaitIdle(queue);
  return lost.load() ? VK_ERROR_DEVICE_LOST : result;
}

// After a loss this waits for the whole device: the fences, waitAll and timeout no longer count,
// and the result is VK_ERROR_DEVICE_LOST.
VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, std::uint32_t count, const VkFence* fences,
                                             VkBool32 waitAll, std::uint64_t timeout) {
  // A fence of a submit that never reached the driver would never signal.
  if (lost.load()) return DeviceWaitIdle(device);
  return deviceTable(device).waitForFences(device, count, fences, waitAll, timeout);
}

VKAPI_ATTR void VKAPI_CALL GetImageSubresourceLayout(VkDevice device, VkImage image,
                                                     const VkImageSubresource* subresource,
                                                     VkSubresourceLayout* layout) {
  deviceTable(device).getImageSubresourceLayout(device, image, subresource, layout);
  // Rounds up to a multiple of the alignment, which need not be a power of two. With 256, a pitch
  // of 400 gives 655 / 256 = 2 and so 512, while 512 gives 767 / 256 = 2 and stays 512. Zero means
  // off and must not reach the division.
  if (const std::uint32_t alignment = linearRowAlignment.load(); alignment != 0)
    layout->rowPitch = (layout->rowPitch + alignment - 1) / alignment * alignment;
}

// Every function is kept under one general pointer type; the caller casts it back to its real type
// before calling it.
struct Intercept {
  const char* name;
  PFN_vkVoidFunction function;
};

// Builds the name from the function's own: CreateDevice becomes "vkCreateDevice". The KHR names
// below are written out, since they share a function whose name lacks the suffix.
#define LUNVARIS_INTERCEPT(name) \
  { "vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&name) }
// Commands on an instance or a physical device. CreateDevice belongs here because it is called
// with a physical device, before there is a device to look anything up with.
const Intercept kInstanceIntercepts[] = {
    LUNVARIS_INTERCEPT(CreateInstance),
    LUNVARIS_INTERCEPT(DestroyInstance),
    LUNVARIS_INTERCEPT(GetPhysicalDeviceProperties),
    LUNVARIS_INTERCEPT(GetPhysicalDeviceProperties2),
    {"vkGetPhysicalDeviceProperties2KHR",
     reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceProperties2)},
    LUNVARIS_INTERCEPT(GetPhysicalDeviceMemoryProperties),
    LUNVARIS_INTERCEPT(GetPhysicalDeviceMemoryProperties2),
    {"vkGetPhysicalDeviceMemoryProperties2KHR",
     reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceMemoryProperties2)},
    LUNVARIS_INTERCEPT(GetPhysicalDeviceFormatProperties),
    LUNVARIS_INTERCEPT(GetPhysicalDeviceFormatProperties2),
    {"vkGetPhysicalDeviceFormatProperties2KHR",
     reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceFormatProperties2)},
    LUNVARIS_INTERCEPT(GetPhysicalDeviceImageFormatProperties),
    LUNVARIS_INTERCEPT(GetPhysicalDeviceImageFormatProperties2),
    {"vkGetPhysicalDeviceImageFormatProperties2KHR",
     reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceImageFormatProperties2)},
    LUNVARIS_INTERCEPT(CreateDevice),
};
// Commands on a device or a queue. A function added to DeviceTable is not intercepted until it is
// listed here too.
const Intercept kDeviceIntercepts[] = {
    LUNVARIS_INTERCEPT(DestroyDevice),  LUNVARIS_INTERCEPT(AllocateMemory),
    LUNVARIS_INTERCEPT(FreeMemory),     LUNVARIS_INTERCEPT(QueueSubmit),
    LUNVARIS_INTERCEPT(WaitForFences),  LUNVARIS_INTERCEPT(QueueWaitIdle),
    LUNVARIS_INTERCEPT(DeviceWaitIdle), LUNVARIS_INTERCEPT(GetImageSubresourceLayout),
};
#undef LUNVARIS_INTERCEPT

// The name must match in full, so an alias is found only if it has its own entry. Null means that
// the layer does not intercept it, and the callers then ask further down.
template <std::size_t N>
PFN_vkVoidFunction find(const Intercept (&intercepts)[N], const char* name) {
  for (const Intercept& intercept : intercepts) {
    if (std::strcmp(intercept.name, name) == 0) return intercept.function;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Hands out this layer's function where there is one, and otherwise the next layer's, so the calls
// not intercepted skip this layer entirely.
LUNVARIS_TEST_FAULTS_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
LunvarisTestFaults_GetDeviceProcAddr(VkDevice device, const char* name) {
  if (PFN_vkVoidFunction function = find(kDeviceIntercepts, name)) return function;
  return deviceTable(device).getDeviceProcAddr(device, name);
}

LUNVARIS_TEST_FAULTS_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
LunvarisTestFaults_GetInstanceProcAddr(VkInstance instance, const char* name) {
  if (PFN_vkVoidFunction function = find(kInstanceIntercepts, name)) return function;
  // Device commands may be asked for through the instance as well. Without this line, a caller
  // that does so would go around the faults.
  if (PFN_vkVoidFunction function = find(kDeviceIntercepts, name)) return function;
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(&LunvarisTestFaults_GetDeviceProcAddr);
  }
  // Without an instance there is no key and so no table to look in. The intercepts are searched
  // before this, because vkCreateInstance is asked for while no instance exists.
  if (instance == VK_NULL_HANDLE) return nullptr;
  return instanceTable(instance).getInstanceProcAddr(instance, name);
}

// 0 lifts the limit again. Allocations already live stay live under a lower limit, but new ones
// are refused until the count falls below it.
void lunvarisTestFaultsSetMaxAllocations(std::uint32_t count) { maxAllocations.store(count); }

void lunvarisTestFaultsLoseDevice() { lost.store(true); }

void lunvarisTestFaultsSetLinearDrawingRefused(bool refused) { linearDrawingRefused.store(refused); }

// VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM brings back the driver's own type.
void lunvarisTestFaultsSetDeviceType(VkPhysicalDeviceType type) { deviceType.store(type); }

void lunvarisTestFaultsSetVideoMemory(LunvarisTestFaultsVideoMemory memory) { videoMemory.store(memory); }

void lunvarisTestFaultsSetLinearRowAlignment(std::uint32_t bytes) { linearRowAlignment.store(bytes); }

void lunvarisTestFaultsSetOpaqueFdRefused(bool refused) { opaqueFdRefused.store(refused); }

// Any negative value turns the filling off; 0 is a value like the others and writes zeros.
void lunvarisTestFaultsLeaveBytesInNewMemory(int value) { leftover.store(value); }

void lunvarisTestFaultsSetDriver(VkDriverId driverID, const char* driverInfo) {
  std::lock_guard lock(reportedDriverMutex);
  reportedDriver.driverID = driverID;
  // Copies at most one byte less than the array holds, so the last byte keeps its initial zero and
  // a longer text is cut but still ends. strncpy fills the rest with zeros, so nothing of a longer
  // text set before remains.
  std::strncpy(reportedDriver.driverInfo, driverInfo, VK_MAX_DRIVER_INFO_SIZE - 1);
}

// VK_SUCCESS lets submits through again, unlike a loss, which stays.
void lunvarisTestFaultsRefuseSubmits(VkResult result) { refusedSubmits.store(result); }

// A total since the process began; to count the tries of one step, take the difference between two
// readings.
std::uint32_t lunvarisTestFaultsAllocationsPastTheLimit() { return triesPastTheLimit.load(); }

}  // extern "C"
