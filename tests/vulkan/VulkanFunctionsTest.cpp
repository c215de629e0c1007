// The library's table of Vulkan entry points: a load that finds one missing
// fails and names it. The lookups are the test's own, so that every entry
// point can be the missing one; no driver is involved.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/devices/vulkan/api/VulkanFunctions.h"

namespace lunvaris::platform::vulkan {
namespace {

// What the lookups give for every name but the one they lack: any function
// will do, the table only keeps it.
void present() {}

const char* lacking = nullptr;

PFN_vkVoidFunction lookUp(const char* name) { return std::strcmp(name, lacking) == 0 ? nullptr : &present; }
PFN_vkVoidFunction VKAPI_PTR instanceLookup(VkInstance, const char* name) { return lookUp(name); }
PFN_vkVoidFunction VKAPI_PTR deviceLookup(VkDevice, const char* name) { return lookUp(name); }

#define LUNVARIS_VULKAN_NAME(name) #name,
const std::vector<std::string> kInstanceNames{LUNVARIS_VULKAN_INSTANCE_FUNCTIONS(LUNVARIS_VULKAN_NAME)};
const std::vector<std::string> kDeviceNames{LUNVARIS_VULKAN_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_NAME)};
#undef LUNVARIS_VULKAN_NAME

TEST(VulkanFunctions, InstanceLoadNamesTheEntryPointItLacks) {
  for (const std::string& name : kInstanceNames) {
    lacking = name.c_str();
    VulkanFunctions vk;
    vk.vkGetInstanceProcAddr = &instanceLookup;
    EXPECT_FALSE(vk.loadInstance(VK_NULL_HANDLE)) << name;
    EXPECT_STREQ(vk.missing, name.c_str());
  }
}

TEST(VulkanFunctions, DeviceLoadNamesTheEntryPointItLacks) {
  for (const std::string& name : kDeviceNames) {
    lacking = name.c_str();
    VulkanFunctions vk;
    vk.vkGetDeviceProcAddr = &deviceLookup;
    EXPECT_FALSE(vk.loadDevice(VK_NULL_HANDLE)) << name;
    EXPECT_STREQ(vk.missing, name.c_str());
  }
}

// The first name missing is the one kept: a device load after a failed
// instance load does not hide why the instance failed. (Each load overwrites
// vkGetDeviceProcAddr with what the lookup gave, so it is set again after.)
TEST(VulkanFunctions, FirstMissingEntryPointIsKept) {
  VulkanFunctions vk;
  vk.vkGetInstanceProcAddr = &instanceLookup;
  lacking = "vkCreateDevice";
  EXPECT_FALSE(vk.loadInstance(VK_NULL_HANDLE));
  vk.vkGetDeviceProcAddr = &deviceLookup;
  lacking = "vkQueueSubmit";
  EXPECT_FALSE(vk.loadDevice(VK_NULL_HANDLE));
  EXPECT_STREQ(vk.missing, "vkCreateDevice");
}

TEST(VulkanFunctions, CompleteLoadNamesNothing) {
  lacking = "";
  VulkanFunctions vk;
  vk.vkGetInstanceProcAddr = &instanceLookup;
  EXPECT_TRUE(vk.loadInstance(VK_NULL_HANDLE));
  vk.vkGetDeviceProcAddr = &deviceLookup;  // the instance load put `present` there
  EXPECT_TRUE(vk.loadDevice(VK_NULL_HANDLE));
  EXPECT_EQ(vk.missing, nullptr);
  EXPECT_NE(vk.vkQueueSubmit, nullptr);
}

}  // namespace
}  // namespace lunvaris::platform::vulkan
