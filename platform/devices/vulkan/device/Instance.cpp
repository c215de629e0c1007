#include "platform/devices/vulkan/device/Instance.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/devices/vulkan/api/Enumerate.h"
#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/workarounds/WrappedProcAddr.h"

namespace lunvaris::platform::vulkan {
namespace {

constexpr std::uint32_t kHighestApiVersion = VK_API_VERSION_1_2;

// What windowing toolkits look for on an instance they adopt (Qt Quick will
// not start without VK_KHR_surface), each where the loader offers it: the
// library itself makes no surface.
constexpr const char* kSurfaceExtensions[] = {
    VK_KHR_SURFACE_EXTENSION_NAME, "VK_KHR_display",      "VK_EXT_headless_surface",
    "VK_KHR_xcb_surface",          "VK_KHR_xlib_surface",
};
// Only in a Wayland session: with it on, Mesa's device selection connects to
// the compositor, and without one it prints errors on every host's stderr.
constexpr const char* kWaylandSurfaceExtension = "VK_KHR_wayland_surface";

bool offered(const std::vector<VkExtensionProperties>& extensions, const char* name) noexcept {
  return std::any_of(extensions.begin(), extensions.end(), [name](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

}  // namespace

Instance::~Instance() {
  // Once the process has begun to end the device, only its teardown ends it.
  const DeviceUse use;
  if (instance_ == VK_NULL_HANDLE || !use || !ownedByThisProcess()) return;
  workarounds::forgetInstance(instance_);
  vk_.vkDestroyInstance(instance_, nullptr);
}

bool Instance::create(std::string& why) noexcept {
  try {
    if (!vk_.loadGlobal()) {
      why = vk_.vkGetInstanceProcAddr == nullptr ? "no Vulkan loader (libvulkan.so.1)"
                                                 : std::string("the loader has no ") + vk_.missing;
      return false;
    }
    std::uint32_t loaderVersion = 0;
    if (vk_.vkEnumerateInstanceVersion(&loaderVersion) != VK_SUCCESS || loaderVersion < kLowestApiVersion) {
      why = "the Vulkan loader is older than Vulkan 1.1";
      return false;
    }
    apiVersion_ = loaderVersion >= kHighestApiVersion ? kHighestApiVersion : kLowestApiVersion;
    // Renderer libraries name their objects for the validation layer's messages.
    const auto extensions = enumerate<VkExtensionProperties>(vk_.vkEnumerateInstanceExtensionProperties,
                                                             static_cast<const char*>(nullptr));
    if (offered(extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME))
      extensions_.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (offered(extensions, VK_KHR_SURFACE_EXTENSION_NAME)) {
      for (const char* surface : kSurfaceExtensions) {
        if (offered(extensions, surface)) extensions_.push_back(surface);
      }
      if (std::getenv("WAYLAND_DISPLAY") != nullptr && offered(extensions, kWaylandSurfaceExtension))
        extensions_.push_back(kWaylandSurfaceExtension);
    }
    const VkApplicationInfo application{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pEngineName = "LunvarisTexture",
        .apiVersion = apiVersion_,
    };
    const VkInstanceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &application,
        .enabledExtensionCount = static_cast<std::uint32_t>(extensions_.size()),
        .ppEnabledExtensionNames = extensions_.data(),
    };
    if (const VkResult result = vk_.vkCreateInstance(&info, nullptr, &instance_); result != VK_SUCCESS) {
      instance_ = VK_NULL_HANDLE;
      why = std::string("vkCreateInstance: ") + resultName(result);
      return false;
    }
    if (!vk_.loadInstance(instance_)) {
      why = std::string("the instance has no ") + vk_.missing;
      return false;
    }
    // Renderers that make devices of their own on it through the handle's
    // vkGetInstanceProcAddr get the workarounds their drivers need.
    workarounds::adoptInstance(vk_.vkGetInstanceProcAddr, instance_, apiVersion_);
    return true;
  } catch (const std::bad_alloc&) {
    why = "no memory for the instance";
    return false;
  }
}

std::vector<Instance::Candidate> Instance::candidates(std::string& passedOver) const {
  std::vector<Candidate> found;
  for (VkPhysicalDevice device : enumerate<VkPhysicalDevice>(vk_.vkEnumeratePhysicalDevices, instance_)) {
    VkPhysicalDeviceProperties properties;
    vk_.vkGetPhysicalDeviceProperties(device, &properties);
    const auto extensions = enumerate<VkExtensionProperties>(vk_.vkEnumerateDeviceExtensionProperties, device,
                                                             static_cast<const char*>(nullptr));
    const auto families = enumerate<VkQueueFamilyProperties>(
        [this](VkPhysicalDevice d, std::uint32_t* count, VkQueueFamilyProperties* items) {
          vk_.vkGetPhysicalDeviceQueueFamilyProperties(d, count, items);
          return VK_SUCCESS;
        },
        device);
    const auto graphics = std::find_if(families.begin(), families.end(), [](const auto& family) {
      return family.queueCount > 0 && (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
    });
    const char* lacks = properties.apiVersion < kLowestApiVersion ? "Vulkan 1.1"
                        : !offered(extensions, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)
                            ? "host memory import"
                        : graphics == families.end() ? "a graphics queue"
                                                     : nullptr;
    if (lacks != nullptr) {
      passedOver += std::string(properties.deviceName) + ": no " + lacks + "; ";
      continue;
    }
    const std::uint32_t apiVersion =
        std::min(VK_MAKE_API_VERSION(0, VK_API_VERSION_MAJOR(properties.apiVersion),
                                     VK_API_VERSION_MINOR(properties.apiVersion), 0),
                 apiVersion_);
    found.push_back({.device = device,
                     .type = properties.deviceType,
                     .queueFamily = static_cast<std::uint32_t>(graphics - families.begin()),
                     .queueFlags = graphics->queueFlags,
                     .apiVersion = apiVersion});
  }
  return found;
}

}  // namespace lunvaris::platform::vulkan
