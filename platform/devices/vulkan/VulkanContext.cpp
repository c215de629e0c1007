#include "platform/devices/vulkan/VulkanContext.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/devices/vulkan/DeviceLoss.h"
#include "platform/devices/vulkan/DriverRoom.h"
#include "platform/devices/vulkan/ImportedImage.h"

namespace lunvaris::platform::vulkan {
namespace {

constexpr std::uint32_t kApiVersion = VK_API_VERSION_1_1;

template <typename T, typename... Args, typename Enumerate>
std::vector<T> enumerate(Enumerate enumerateFunction, Args... args) {
  std::uint32_t count = 0;
  if (enumerateFunction(args..., &count, nullptr) != VK_SUCCESS) return {};
  std::vector<T> items(count);
  if (enumerateFunction(args..., &count, items.data()) != VK_SUCCESS) return {};
  items.resize(count);
  return items;
}

// Discrete GPUs first, then integrated and virtual ones, then CPU devices.
int preference(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 3;
    default:
      return 4;
  }
}

struct Candidate {
  VkPhysicalDevice device;
  std::uint32_t queueFamily;
  int preference;
};

// A real import of what a one-pixel render target is: a page of shareable
// memory with one row of pixel-buffer alignment, as a linear BGRA8 colour
// attachment. The image goes before its memory.
bool importsRenderTargets(const std::shared_ptr<VulkanContext>& context) noexcept {
  const auto memory = PixelMemory::makeShareable(pageSize());
  if (memory == nullptr) return false;
  ImportedImage probe(context);
  return probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1) == kCVReturnSuccess &&
         probe.rowPitch() == kPixelRowAlignment && probe.bind(*memory) == kCVReturnSuccess &&
         context->settle();
}

}  // namespace

std::shared_ptr<VulkanContext> VulkanContext::make() noexcept {
  if (!roomForDriver()) return nullptr;
  try {
    std::shared_ptr<VulkanContext> context(new VulkanContext());
    if (!context->createInstance()) return nullptr;
    const VulkanFunctions& vk = context->vk_;

    std::vector<Candidate> candidates;
    for (VkPhysicalDevice device : enumerate<VkPhysicalDevice>(vk.vkEnumeratePhysicalDevices, context->instance_)) {
      VkPhysicalDeviceProperties properties;
      vk.vkGetPhysicalDeviceProperties(device, &properties);
      const auto extensions = enumerate<VkExtensionProperties>(vk.vkEnumerateDeviceExtensionProperties, device,
                                                               static_cast<const char*>(nullptr));
      const bool importsHostMemory = std::any_of(extensions.begin(), extensions.end(), [](const auto& e) {
        return std::strcmp(e.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
      });
      const auto families = enumerate<VkQueueFamilyProperties>(
          [&vk](VkPhysicalDevice d, std::uint32_t* count, VkQueueFamilyProperties* items) {
            vk.vkGetPhysicalDeviceQueueFamilyProperties(d, count, items);
            return VK_SUCCESS;
          },
          device);
      const auto graphics = std::find_if(families.begin(), families.end(), [](const auto& family) {
        return family.queueCount > 0 && (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
      });
      if (properties.apiVersion < kApiVersion || !importsHostMemory || graphics == families.end()) continue;
      candidates.push_back({device, static_cast<std::uint32_t>(graphics - families.begin()),
                            preference(properties.deviceType)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.preference < b.preference; });

    for (const Candidate& candidate : candidates) {
      if (!context->openDevice(candidate.device, candidate.queueFamily)) {
        context->closeDevice();
        continue;
      }
      if (importsRenderTargets(context)) return context;
      context->closeDevice();
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VulkanContext::~VulkanContext() {
  if (!ownedByThisProcess()) return;
  closeDevice();
  if (instance_ != VK_NULL_HANDLE && vk_.vkDestroyInstance != nullptr) vk_.vkDestroyInstance(instance_, nullptr);
}

bool VulkanContext::createInstance() noexcept {
  std::uint32_t loaderVersion = 0;
  if (!vk_.loadGlobal() || vk_.vkEnumerateInstanceVersion(&loaderVersion) != VK_SUCCESS ||
      loaderVersion < kApiVersion) {
    return false;
  }
  const VkApplicationInfo application{
      .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
      .pEngineName = "LunvarisTexture",
      .apiVersion = kApiVersion,
  };
  const VkInstanceCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
      .pApplicationInfo = &application,
  };
  if (vk_.vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) {
    instance_ = VK_NULL_HANDLE;
    return false;
  }
  return vk_.loadInstance(instance_);
}

bool VulkanContext::openDevice(VkPhysicalDevice physicalDevice, std::uint32_t queueFamily) noexcept {
  physicalDevice_ = physicalDevice;
  queueFamily_ = queueFamily;
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostMemory{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceProperties2 properties{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                         .pNext = &hostMemory};
  vk_.vkGetPhysicalDeviceProperties2(physicalDevice, &properties);
  vk_.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties_);
  maxImageSide_ = properties.properties.limits.maxImageDimension2D;
  memoryCount_.setLimit(properties.properties.limits.maxMemoryAllocationCount);
  importAlignment_ = std::max<VkDeviceSize>(hostMemory.minImportedHostPointerAlignment, 1);

  const float priority = 1.0f;
  const VkDeviceQueueCreateInfo queueInfo{
      .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
      .queueFamilyIndex = queueFamily,
      .queueCount = 1,
      .pQueuePriorities = &priority,
  };
  const char* const extensions[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
  const VkDeviceCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
      .queueCreateInfoCount = 1,
      .pQueueCreateInfos = &queueInfo,
      .enabledExtensionCount = 1,
      .ppEnabledExtensionNames = extensions,
  };
  if (vk_.vkCreateDevice(physicalDevice, &info, nullptr, &device_) != VK_SUCCESS) {
    device_ = VK_NULL_HANDLE;
    return false;
  }
  if (!vk_.loadDevice(device_)) return false;
  vk_.vkGetDeviceQueue(device_, queueFamily, 0, &queue_);

  const VkCommandPoolCreateInfo poolInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
      .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
      .queueFamilyIndex = queueFamily,
  };
  if (vk_.vkCreateCommandPool(device_, &poolInfo, nullptr, &commandPool_) != VK_SUCCESS) {
    commandPool_ = VK_NULL_HANDLE;
    return false;
  }
  const VkCommandBufferAllocateInfo bufferInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
      .commandPool = commandPool_,
      .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
      .commandBufferCount = 1,
  };
  if (vk_.vkAllocateCommandBuffers(device_, &bufferInfo, &commandBuffer_) != VK_SUCCESS) return false;
  const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vk_.vkCreateFence(device_, &fenceInfo, nullptr, &fence_) != VK_SUCCESS) {
    fence_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

void VulkanContext::closeDevice() noexcept {
  if (device_ == VK_NULL_HANDLE) return;
  if (vk_.vkDeviceWaitIdle != nullptr) noticeDeviceLoss(vk_.vkDeviceWaitIdle(device_));
  if (fence_ != VK_NULL_HANDLE) vk_.vkDestroyFence(device_, fence_, nullptr);
  // The pool frees its command buffer with it.
  if (commandPool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, commandPool_, nullptr);
  if (vk_.vkDestroyDevice != nullptr) vk_.vkDestroyDevice(device_, nullptr);
  fence_ = VK_NULL_HANDLE;
  commandPool_ = VK_NULL_HANDLE;
  commandBuffer_ = VK_NULL_HANDLE;
  queue_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
}

bool VulkanContext::canImport(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                              std::uint32_t height) const noexcept {
  const VkPhysicalDeviceExternalImageFormatInfo external{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
      .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
  };
  const VkPhysicalDeviceImageFormatInfo2 info{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
      .pNext = &external,
      .format = format,
      .type = VK_IMAGE_TYPE_2D,
      .tiling = VK_IMAGE_TILING_LINEAR,
      .usage = usage,
  };
  VkExternalImageFormatProperties externalProperties{
      .sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
                                      .pNext = &externalProperties};
  if (vk_.vkGetPhysicalDeviceImageFormatProperties2(physicalDevice_, &info, &properties) != VK_SUCCESS) {
    return false;
  }
  const VkExtent3D& largest = properties.imageFormatProperties.maxExtent;
  return (externalProperties.externalMemoryProperties.externalMemoryFeatures &
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0 &&
         width <= largest.width && height <= largest.height;
}

bool VulkanContext::importableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                         std::uint32_t& type) const noexcept {
  constexpr VkMemoryPropertyFlags kCoherent =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i) {
    const VkMemoryType& memoryType = memoryProperties_.memoryTypes[i];
    if ((typeBits & (1u << i)) != 0 && (memoryType.propertyFlags & kCoherent) == kCoherent &&
        bytes <= memoryProperties_.memoryHeaps[memoryType.heapIndex].size) {
      type = i;
      return true;
    }
  }
  return false;
}

void VulkanContext::describe(LunvarisVulkanImage& handle) noexcept {
  handle.apiVersion = kApiVersion;
  handle.getInstanceProcAddr = vk_.vkGetInstanceProcAddr;
  handle.instance = instance_;
  handle.physicalDevice = physicalDevice_;
  handle.device = device_;
  handle.queueFamilyIndex = queueFamily_;
  handle.queue = queue_;
  handle.queueLock = &queueLock_;
  handle.lockQueue = &QueueLock::lockForRenderer;
  handle.unlockQueue = &QueueLock::unlockForRenderer;
}

void QueueLock::lockForRenderer(void* lock) noexcept {
  auto& queueLock = *static_cast<QueueLock*>(lock);
  queueLock.lock();
  queueLock.context_.settleLocked();
  queueLock.rendererHeld_ = true;
}

void QueueLock::unlockForRenderer(void* lock) noexcept { static_cast<QueueLock*>(lock)->unlock(); }

bool VulkanContext::moveToGeneralLayout(VkImage image) noexcept {
  std::lock_guard lock(queueLock_);
  try {
    undefinedImages_.push_back(image);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void VulkanContext::release(VkImage image) noexcept {
  std::lock_guard lock(queueLock_);
  std::erase(undefinedImages_, image);
  // Only renderers' work can still be running: the library waits for its own.
  if (queueLock_.rendererHeld() && !deviceLost()) {
    noticeDeviceLoss(vk_.vkQueueWaitIdle(queue_));
  }
}

bool VulkanContext::settle() noexcept {
  // Before the lock: a child process may inherit it held by a thread it does not have.
  if (!ownedByThisProcess()) return false;
  std::lock_guard lock(queueLock_);
  return settleLocked();
}

bool VulkanContext::settleLocked() noexcept {
  const bool rendererWork = queueLock_.takeRendererHeld();
  if (deviceLost()) return false;
  if (undefinedImages_.empty() && !rendererWork) return true;
  const VkCommandBufferBeginInfo begin{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
      .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
  };
  if (vk_.vkBeginCommandBuffer(commandBuffer_, &begin) != VK_SUCCESS) return false;
  // General for life: the layout in which the host may touch a linear image.
  // Later work on the queue, a renderer's included, comes after the move.
  for (VkImage image : undefinedImages_) {
    const VkImageMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT |
                         VK_ACCESS_HOST_WRITE_BIT,
        .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .newLayout = VK_IMAGE_LAYOUT_GENERAL,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    vk_.vkCmdPipelineBarrier(commandBuffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
  }
  undefinedImages_.clear();
  // After the renderers' work, this makes its writes visible to the CPU.
  if (rendererWork) {
    const VkMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
    };
    vk_.vkCmdPipelineBarrier(commandBuffer_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &barrier, 0, nullptr, 0, nullptr);
  }
  if (vk_.vkEndCommandBuffer(commandBuffer_) != VK_SUCCESS) return false;
  const VkSubmitInfo submit{
      .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
      .commandBufferCount = 1,
      .pCommandBuffers = &commandBuffer_,
  };
  // The fence signals once everything submitted before has run too.
  const VkResult submitted = vk_.vkQueueSubmit(queue_, 1, &submit, fence_);
  if (submitted != VK_SUCCESS) {
    noticeDeviceLoss(submitted);
    return false;
  }
  const VkResult waited = vk_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX);
  // A lost device's fence may never signal, and is never used again.
  if (noticeDeviceLoss(waited)) return false;
  const bool reset = vk_.vkResetFences(device_, 1, &fence_) == VK_SUCCESS;
  return waited == VK_SUCCESS && reset;
}

}  // namespace lunvaris::platform::vulkan
