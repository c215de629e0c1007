/*
 * Finds Vulkan at run time instead of linking to it, so a machine without the loader gets false
 * from loadGlobal. The order matters: loadGlobal sets the entry point that loadInstance calls
 * through, and loadDevice needs vkGetDeviceProcAddr set before it.
 */
#include "platform/vulkan/VulkanFunctions.h"

#include <dlfcn.h>

#include <mutex>

namespace lunvaris::platform::vulkan {
namespace {

PFN_vkGetInstanceProcAddr openLoader() noexcept {
  static std::once_flag opened;
  static PFN_vkGetInstanceProcAddr entry = nullptr;
  // One attempt per process: a failure is remembered as null and not retried. The library is never
  // closed on success, so the entry point stays valid.
  std::call_once(opened, [] {
    if (void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL)) {
      entry = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    }
  });
  return entry;
}

}  // namespace

bool VulkanFunctions::loadGlobal() noexcept {
  vkGetInstanceProcAddr = openLoader();
  if (vkGetInstanceProcAddr == nullptr) return false;
  // &= does not short-circuit, so one missing name still lets the later ones load; the missing one
  // stays null.
  bool complete = true;
#define LUNVARIS_VULKAN_LOAD(name) \
  complete &= (name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(nullptr, #name))) != nullptr;
  LUNVARIS_VULKAN_GLOBAL_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
#undef LUNVARIS_VULKAN_LOAD
  return complete;
}

bool VulkanFunctions::loadInstance(VkInstance instance) noexcept {
  bool complete = true;
#define LUNVARIS_VULKAN_LOAD(name) \
  complete &= (name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name))) != nullptr;
  LUNVARIS_VULKAN_INSTANCE_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
#undef LUNVARIS_VULKAN_LOAD
  return complete;
}

bool VulkanFunctions::loadDevice(VkDevice device) noexcept {
  bool complete = true;
#define LUNVARIS_VULKAN_LOAD(name) \
  complete &= (name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name))) != nullptr;
  LUNVARIS_VULKAN_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_LOAD)
#undef LUNVARIS_VULKAN_LOAD
  return complete;
}

}  // namespace lunvaris::platform::vulkan
