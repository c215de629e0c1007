/*
 * Fills the table of Vulkan entry points in three stages that must run in order. loadGlobal opens
 * the loader for vkGetInstanceProcAddr, loadInstance looks its functions up through that, and
 * loadDevice goes through the vkGetDeviceProcAddr that loadInstance found. Once the loader is
 * there, a stage carries on past a missing function and returns false at its end, while `missing`
 * keeps the first name.
 */
#include "platform/devices/vulkan/api/VulkanFunctions.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace lunvaris::platform::vulkan {
namespace {

PFN_vkGetInstanceProcAddr openLoader() noexcept {
  static std::once_flag opened;
  static PFN_vkGetInstanceProcAddr entry = nullptr;
  // The open is tried once: after a failure, later calls return null without trying again.
  std::call_once(opened, [] {
    if (void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL)) {
      entry = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    }
  });
  return entry;
}

}  // namespace

// Looks each entry point of a list up; false if any is missing, and the first
// missing one is kept.
#define LUNVARIS_VULKAN_LOOK_UP(name, lookup)                            \
  if ((name = reinterpret_cast<PFN_##name>(lookup(#name))) == nullptr) { \
    complete = false;                                                    \
    if (missing == nullptr) missing = #name;                             \
  }
// These macros expand inside the load functions and use the local names `complete`, `lookup` and
// `lookupEither`, which must be declared before each list.
#define LUNVARIS_VULKAN_LOAD(name) LUNVARIS_VULKAN_LOOK_UP(name, lookup)
#define LUNVARIS_VULKAN_LOAD_EITHER(name) LUNVARIS_VULKAN_LOOK_UP(name, lookupEither)

bool VulkanFunctions::loadGlobal() noexcept {
  vkGetInstanceProcAddr = openLoader();
  if (vkGetInstanceProcAddr == nullptr) {
    if (missing == nullptr) missing = "vkGetInstanceProcAddr";
    return false;
  }
  const auto lookup = [this](const char* name) { return vkGetInstanceProcAddr(nullptr, name); };
  bool complete = true;
  LUNVARIS_VULKAN_GLOBAL_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
  return complete;
}

bool VulkanFunctions::loadInstance(VkInstance instance) noexcept {
  const auto lookup = [this, instance](const char* name) { return vkGetInstanceProcAddr(instance, name); };
  bool complete = true;
  LUNVARIS_VULKAN_INSTANCE_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
  return complete;
}

// vkGetMemoryFdKHR may stay null without making this false; chooseMode tests the pointer before it
// tries an export.
bool VulkanFunctions::loadDevice(VkDevice device) noexcept {
  const auto lookup = [this, device](const char* name) { return vkGetDeviceProcAddr(device, name); };
  bool complete = true;
  LUNVARIS_VULKAN_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
  const auto lookupEither = [this, device](const char* name) {
    const PFN_vkVoidFunction core = vkGetDeviceProcAddr(device, name);
    if (core != nullptr) return core;
    char extensionName[64];
    // vkWaitSemaphores becomes vkWaitSemaphoresKHR. The longest name in the timeline list,
    // vkGetSemaphoreCounterValue, needs 30 characters with its suffix and terminator; a longer one
    // must still fit in 64, or it would be cut and not found.
    std::snprintf(extensionName, sizeof extensionName, "%sKHR", name);
    return vkGetDeviceProcAddr(device, extensionName);
  };
  LUNVARIS_VULKAN_TIMELINE_FUNCTIONS(LUNVARIS_VULKAN_LOAD_EITHER)
#define LUNVARIS_VULKAN_LOAD_OPTIONAL(name) name = reinterpret_cast<PFN_##name>(lookup(#name));
  LUNVARIS_VULKAN_OPTIONAL_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_LOAD_OPTIONAL)
#undef LUNVARIS_VULKAN_LOAD_OPTIONAL
  return complete;
}

#undef LUNVARIS_VULKAN_LOOK_UP
#undef LUNVARIS_VULKAN_LOAD
#undef LUNVARIS_VULKAN_LOAD_EITHER

}  // namespace lunvaris::platform::vulkan
