#include "platform/devices/vulkan/VulkanContext.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/devices/vulkan/DeviceLoss.h"
#include "platform/devices/vulkan/DeviceMemory.h"
#include "platform/devices/vulkan/DriverRoom.h"
#include "platform/devices/vulkan/ImageWork.h"
#include "platform/devices/vulkan/TextureImage.h"

namespace lunvaris::platform::vulkan {
namespace {

// Vulkan 1.2 where the loader and the device have it, else 1.1 with the
// timeline-semaphore extension: renderer libraries need timeline semaphores.
constexpr std::uint32_t kLowestApiVersion = VK_API_VERSION_1_1;
constexpr std::uint32_t kHighestApiVersion = VK_API_VERSION_1_2;

// Images per batch of layout moves and uploads, and batches in flight before
// the library waits for the oldest: what one settle asks of the driver is bounded.
constexpr std::size_t kPendingPerBatch = 256;
constexpr std::size_t kBatchesInFlight = 8;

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
  std::uint32_t apiVersion;
  int preference;
};

// A real import of what a one-pixel render target is: a page of shareable
// memory with one row of pixel-buffer alignment, as a linear BGRA8 colour
// attachment. The image goes before its memory.
bool importsRenderTargets(const std::shared_ptr<VulkanContext>& context) noexcept {
  const auto memory = PixelMemory::makeShareable(pageSize());
  if (memory == nullptr) return false;
  TextureImage probe(context);
  return probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureImage::Memory::Imported) == kCVReturnSuccess &&
         probe.rowPitch() == kPixelRowAlignment && probe.bind(*memory) == kCVReturnSuccess &&
         probe.finishWork();
}

// The same in copy mode, with both copies run: into the image at a renderer's
// hold of the queue, and back for the CPU after it.
bool copiesRenderTargets(const std::shared_ptr<VulkanContext>& context) noexcept {
  const auto memory = PixelMemory::makeShareable(pageSize());
  if (memory == nullptr) return false;
  TextureImage probe(context);
  if (probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureImage::Memory::Copied, kPixelRowAlignment,
                   4 /* bytes of a BGRA8 texel */) != kCVReturnSuccess ||
      probe.bind(*memory) != kCVReturnSuccess) {
    return false;
  }
  const LunvarisVulkanImage& handle = probe.handle();
  handle.lockQueue(handle.queueLock);
  handle.unlockQueue(handle.queueLock);
  return probe.finishWork();
}

// The same over memory of the device's own, exported as a descriptor too.
bool exportsRenderTargets(const std::shared_ptr<VulkanContext>& context) noexcept {
  VkDeviceSize rowPitch = 0;
  const auto memory = DeviceMemory::make(context, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, rowPitch);
  if (memory == nullptr) return false;
  const int fd = memory->exportFd();
  if (fd < 0) return false;
  close(fd);
  TextureImage probe(context);
  return probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureImage::Memory::Exported) == kCVReturnSuccess &&
         probe.rowPitch() == rowPitch && probe.bind(*memory) == kCVReturnSuccess && probe.finishWork();
}

}  // namespace

namespace {

std::mutex sharedMutex;
// The process that made the process's context, 0 before; a child of fork()
// sees its parent's.
std::atomic<pid_t> contextMaker{0};

}  // namespace

VulkanContext::Shared& VulkanContext::sharedState() noexcept {
  // Made by the first call, so that it ends at exit before the driver and the
  // layers it loaded (static objects end in reverse order).
  static Shared shared{make(), true};
  return shared;
}

std::shared_ptr<VulkanContext> VulkanContext::shared() noexcept {
  std::lock_guard lock(sharedMutex);
  // A parent's context in a child of fork() is left alone, never ended: the
  // driver's threads stayed with the parent, so waiting for its device would hang.
  if (inheritedThroughFork()) return nullptr;
  // Chosen once per process: where no device can be had, no later creation
  // asks again.
  Shared& state = sharedState();
  if (!state.chosen) state = {make(), true};
  contextMaker.store(getpid());
  return state.context;
}

bool VulkanContext::inheritedThroughFork() noexcept {
  const pid_t maker = contextMaker.load();
  return maker != 0 && maker != getpid();
}

bool VulkanContext::endUnheld() noexcept {
  std::lock_guard lock(sharedMutex);
  if (contextMaker.load() != getpid()) return true;
  Shared& state = sharedState();
  if (state.context != nullptr && state.context.use_count() > 1) return false;
  state = {nullptr, false};
  contextMaker.store(0);
  return true;
}

std::shared_ptr<VulkanContext> VulkanContext::make() noexcept {
  if (!roomForDriver()) return nullptr;
  try {
    std::shared_ptr<VulkanContext> context(new VulkanContext());
    if (!context->createInstance()) return nullptr;
    const VulkanFunctions& vk = context->vk_;

    std::vector<Candidate> candidates;
    for (VkPhysicalDevice device :
         enumerate<VkPhysicalDevice>(vk.vkEnumeratePhysicalDevices, context->instance_)) {
      VkPhysicalDeviceProperties properties;
      vk.vkGetPhysicalDeviceProperties(device, &properties);
      const auto extensions = enumerate<VkExtensionProperties>(vk.vkEnumerateDeviceExtensionProperties,
                                                               device, static_cast<const char*>(nullptr));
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
      if (properties.apiVersion < kLowestApiVersion || !importsHostMemory || graphics == families.end())
        continue;
      // The device's own version, up to the instance's, in major.minor alone.
      const std::uint32_t apiVersion =
          std::min(VK_MAKE_API_VERSION(0, VK_API_VERSION_MAJOR(properties.apiVersion),
                                       VK_API_VERSION_MINOR(properties.apiVersion), 0),
                   context->apiVersion_);
      candidates.push_back({device, static_cast<std::uint32_t>(graphics - families.begin()), apiVersion,
                            preference(properties.deviceType)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.preference < b.preference; });

    for (const Candidate& candidate : candidates) {
      if (context->openDevice(candidate.device, candidate.queueFamily, candidate.apiVersion) &&
          context->chooseMode(context)) {
        return context;
      }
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
  if (instance_ != VK_NULL_HANDLE && vk_.vkDestroyInstance != nullptr)
    vk_.vkDestroyInstance(instance_, nullptr);
}

bool VulkanContext::createInstance() noexcept {
  std::uint32_t loaderVersion = 0;
  if (!vk_.loadGlobal() || vk_.vkEnumerateInstanceVersion(&loaderVersion) != VK_SUCCESS ||
      loaderVersion < kLowestApiVersion) {
    return false;
  }
  apiVersion_ = loaderVersion >= kHighestApiVersion ? kHighestApiVersion : kLowestApiVersion;
  // Renderer libraries name their objects for the validation layer's messages.
  const auto offered = enumerate<VkExtensionProperties>(vk_.vkEnumerateInstanceExtensionProperties,
                                                        static_cast<const char*>(nullptr));
  if (std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
      })) {
    try {
      instanceExtensions_.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  const VkApplicationInfo application{
      .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
      .pEngineName = "LunvarisTexture",
      .apiVersion = apiVersion_,
  };
  const VkInstanceCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
      .pApplicationInfo = &application,
      .enabledExtensionCount = static_cast<std::uint32_t>(instanceExtensions_.size()),
      .ppEnabledExtensionNames = instanceExtensions_.data(),
  };
  if (vk_.vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) {
    instance_ = VK_NULL_HANDLE;
    return false;
  }
  return vk_.loadInstance(instance_);
}

bool VulkanContext::openDevice(VkPhysicalDevice physicalDevice, std::uint32_t queueFamily,
                               std::uint32_t apiVersion) noexcept {
  physicalDevice_ = physicalDevice;
  queueFamily_ = queueFamily;
  idProperties_ = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostMemory{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT,
      .pNext = &idProperties_};
  VkPhysicalDeviceProperties2 properties{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                         .pNext = &hostMemory};
  vk_.vkGetPhysicalDeviceProperties2(physicalDevice, &properties);
  vk_.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties_);
  maxImageSide_ = properties.properties.limits.maxImageDimension2D;
  const VkPhysicalDeviceType type = properties.properties.deviceType;
  memoryIsTheCpus_ = type == VK_PHYSICAL_DEVICE_TYPE_CPU || type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  separateMemory_ = hasSeparateDeviceMemory(memoryProperties_, type);
  memoryCount_.setLimit(properties.properties.limits.maxMemoryAllocationCount);
  importAlignment_ = std::max<VkDeviceSize>(hostMemory.minImportedHostPointerAlignment, 1);
  if (!features_.choose(vk_, physicalDevice, apiVersion)) return false;
  apiVersion_ = apiVersion;

  const float priority = 1.0f;
  const VkDeviceQueueCreateInfo queueInfo{
      .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
      .queueFamilyIndex = queueFamily,
      .queueCount = 1,
      .pQueuePriorities = &priority,
  };
  const VkDeviceCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
      .pNext = features_.chain(),
      .queueCreateInfoCount = 1,
      .pQueueCreateInfos = &queueInfo,
      .enabledExtensionCount = static_cast<std::uint32_t>(features_.extensions().size()),
      .ppEnabledExtensionNames = features_.extensions().data(),
  };
  if (vk_.vkCreateDevice(physicalDevice, &info, nullptr, &device_) != VK_SUCCESS) {
    device_ = VK_NULL_HANDLE;
    return false;
  }
  if (!vk_.loadDevice(device_)) return false;
  vk_.vkGetDeviceQueue(device_, queueFamily, 0, &queue_);

  const VkSemaphoreTypeCreateInfo timelineType{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
      .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
  };
  const VkSemaphoreCreateInfo timelineInfo{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
                                           .pNext = &timelineType};
  if (vk_.vkCreateSemaphore(device_, &timelineInfo, nullptr, &timeline_) != VK_SUCCESS) {
    timeline_ = VK_NULL_HANDLE;
    return false;
  }
  const VkCommandPoolCreateInfo poolInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
      .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
      .queueFamilyIndex = queueFamily,
  };
  if (vk_.vkCreateCommandPool(device_, &poolInfo, nullptr, &commandPool_) != VK_SUCCESS) {
    commandPool_ = VK_NULL_HANDLE;
    return false;
  }
  return recordHostBarrier();
}

bool VulkanContext::chooseMode(const std::shared_ptr<VulkanContext>& self) noexcept {
  const RenderTilings tilings = renderTilings(vk_, physicalDevice_, VK_FORMAT_B8G8R8A8_UNORM,
                                              features_.enabled(VK_KHR_FORMAT_FEATURE_FLAGS_2_EXTENSION_NAME),
                                              features_.linearColorAttachment());
  const std::optional<TextureMode> forced = forcedTextureMode();
  // Linear where the device draws into linear images in memory that is the
  // CPU's: a device with memory of its own lays pixel buffers out as it
  // likes, only memory it imports must have the platform's rows.
  if (forced.value_or(TextureMode::Linear) == TextureMode::Linear && tilings.linear &&
      (forced || !separateMemory_)) {
    mode_ = TextureMode::Linear;
    exportsMemory_ =
        vk_.vkGetMemoryFdKHR != nullptr && features_.enabled(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
    exportsMemory_ = exportsMemory_ && exportsRenderTargets(self);
    if (exportsMemory_ || importsRenderTargets(self)) return true;
    exportsMemory_ = false;
  }
  if (forced.value_or(TextureMode::Copy) == TextureMode::Copy && tilings.optimal) {
    mode_ = TextureMode::Copy;
    return copiesRenderTargets(self);
  }
  return false;
}

// Recorded once and submitted as often as needed, several times at once.
bool VulkanContext::recordHostBarrier() noexcept {
  const VkCommandBufferAllocateInfo bufferInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
      .commandPool = commandPool_,
      .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
      .commandBufferCount = 1,
  };
  if (vk_.vkAllocateCommandBuffers(device_, &bufferInfo, &hostBarrier_) != VK_SUCCESS) return false;
  const VkCommandBufferBeginInfo begin{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
      .flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT,
  };
  if (vk_.vkBeginCommandBuffer(hostBarrier_, &begin) != VK_SUCCESS) return false;
  // After the renderers' work in queue order, this makes its writes visible to the CPU.
  const VkMemoryBarrier barrier{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
      .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
      .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
  };
  vk_.vkCmdPipelineBarrier(hostBarrier_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                           &barrier, 0, nullptr, 0, nullptr);
  return vk_.vkEndCommandBuffer(hostBarrier_) == VK_SUCCESS;
}

void VulkanContext::closeDevice() noexcept {
  if (device_ == VK_NULL_HANDLE) return;
  if (vk_.vkDeviceWaitIdle != nullptr) noticeDeviceLoss(vk_.vkDeviceWaitIdle(device_));
  // The pool frees its command buffers with it.
  if (commandPool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, commandPool_, nullptr);
  if (timeline_ != VK_NULL_HANDLE) vk_.vkDestroySemaphore(device_, timeline_, nullptr);
  if (vk_.vkDestroyDevice != nullptr) vk_.vkDestroyDevice(device_, nullptr);
  commandPool_ = VK_NULL_HANDLE;
  hostBarrier_ = VK_NULL_HANDLE;
  batches_.clear();
  timeline_ = VK_NULL_HANDLE;
  submittedValue_ = 0;
  hostBarrierValue_ = 0;
  queue_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
  exportsMemory_ = false;
}

bool VulkanContext::canBind(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                            std::uint32_t height,
                            VkExternalMemoryHandleTypeFlagBits handleType) const noexcept {
  const VkPhysicalDeviceExternalImageFormatInfo external{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
      .handleType = handleType,
  };
  const VkPhysicalDeviceImageFormatInfo2 info{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
      .pNext = &external,
      .format = format,
      .type = VK_IMAGE_TYPE_2D,
      .tiling = VK_IMAGE_TILING_LINEAR,
      .usage = usage,
  };
  VkExternalImageFormatProperties externalProperties{.sType =
                                                         VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
                                      .pNext = &externalProperties};
  if (!imageFits(info, width, height, properties)) return false;
  const VkExternalMemoryFeatureFlags features =
      externalProperties.externalMemoryProperties.externalMemoryFeatures;
  // Images of one pixel buffer share its memory: none may need it to itself.
  return handleType == VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT
             ? (features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) != 0 &&
                   (features & VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT) == 0
             : (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

bool VulkanContext::canMakeOptimal(VkFormat format, VkImageUsageFlags usage, std::uint32_t width,
                                   std::uint32_t height) const noexcept {
  const VkPhysicalDeviceImageFormatInfo2 info{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
      .format = format,
      .type = VK_IMAGE_TYPE_2D,
      .tiling = VK_IMAGE_TILING_OPTIMAL,
      .usage = usage,
  };
  VkImageFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  return imageFits(info, width, height, properties);
}

bool VulkanContext::imageFits(const VkPhysicalDeviceImageFormatInfo2& info, std::uint32_t width,
                              std::uint32_t height, VkImageFormatProperties2& properties) const noexcept {
  if (vk_.vkGetPhysicalDeviceImageFormatProperties2(physicalDevice_, &info, &properties) != VK_SUCCESS) {
    return false;
  }
  const VkExtent3D& largest = properties.imageFormatProperties.maxExtent;
  return width <= largest.width && height <= largest.height;
}

constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

bool VulkanContext::importableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                         std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, kHostCoherent, type);
}

bool VulkanContext::exportableMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                         std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, kHostCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, type) ||
         memoryType(typeBits, bytes, kHostCoherent, type);
}

bool VulkanContext::deviceLocalMemoryType(std::uint32_t typeBits, VkDeviceSize bytes,
                                          std::uint32_t& type) const noexcept {
  return memoryType(typeBits, bytes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, type) ||
         memoryType(typeBits, bytes, 0, type);
}

bool VulkanContext::memoryType(std::uint32_t typeBits, VkDeviceSize bytes, VkMemoryPropertyFlags wanted,
                               std::uint32_t& type) const noexcept {
  for (std::uint32_t i = 0; i < memoryProperties_.memoryTypeCount; ++i) {
    const VkMemoryType& memoryType = memoryProperties_.memoryTypes[i];
    if ((typeBits & (1u << i)) != 0 && (memoryType.propertyFlags & wanted) == wanted &&
        bytes <= memoryProperties_.memoryHeaps[memoryType.heapIndex].size) {
      type = i;
      return true;
    }
  }
  return false;
}

void VulkanContext::describe(LunvarisVulkanImage& handle) noexcept {
  handle.apiVersion = apiVersion_;
  handle.getInstanceProcAddr = vk_.vkGetInstanceProcAddr;
  handle.instance = instance_;
  handle.physicalDevice = physicalDevice_;
  handle.device = device_;
  handle.queueFamilyIndex = queueFamily_;
  handle.queue = queue_;
  handle.queueLock = &queueLock_;
  handle.lockQueue = &QueueLock::lockForRenderer;
  handle.unlockQueue = &QueueLock::unlockForRenderer;
  handle.enabledInstanceExtensionCount = static_cast<std::uint32_t>(instanceExtensions_.size());
  handle.enabledInstanceExtensions = instanceExtensions_.data();
  handle.enabledDeviceExtensionCount = static_cast<std::uint32_t>(features_.extensions().size());
  handle.enabledDeviceExtensions = features_.extensions().data();
  handle.enabledFeatures = features_.chain();
  handle.queueIndex = 0;
  handle.queueCount = 1;
}

void QueueLock::lockForRenderer(void* lock) noexcept {
  auto& queueLock = *static_cast<QueueLock*>(lock);
  queueLock.lock();
  VulkanContext& context = queueLock.context_;
  context.submitPendingLocked();
  context.rendererHeld_ = true;
  ++context.rendererHolds_;
}

void QueueLock::unlockForRenderer(void* lock) noexcept {
  auto& queueLock = *static_cast<QueueLock*>(lock);
  // A library call under the lock may have taken the mark; the renderer may
  // have submitted after it.
  queueLock.context_.rendererHeld_ = true;
  queueLock.context_.publishWorkValuesLocked();
  queueLock.unlock();
}

std::uint64_t VulkanContext::takeWorkValue(ImageWork& image) noexcept {
  std::lock_guard lock(queueLock_);
  if (image.takenValuePublished_) {
    try {
      takenWorkValues_.push_back(&image);
    } catch (const std::bad_alloc&) {
      // Waited for at once instead: a CPU access then waits until it is signalled.
      image.publishedValue_.store(image.takenValue_ + 1, std::memory_order_release);
      return ++image.takenValue_;
    }
    image.takenValuePublished_ = false;
  }
  return ++image.takenValue_;
}

void VulkanContext::publishWorkValuesLocked() noexcept {
  for (ImageWork* image : takenWorkValues_) {
    image->publishedValue_.store(image->takenValue_, std::memory_order_release);
    image->takenValuePublished_ = true;
    // Copy mode: the copy for the CPU is queued now, right after the work it
    // follows, so that what later holds submit does not delay the CPU's next
    // access on a queue that runs in order (frames in flight). A failed one
    // is made again at that access.
    if (image->buffer_ != VK_NULL_HANDLE && !image->uploadNeeded_) submitDownloadLocked(*image);
  }
  takenWorkValues_.clear();
}

// The list is threaded through the images, so that joining and leaving it
// take constant time and never fail.
void VulkanContext::addPendingLocked(ImageWork& image) noexcept {
  if (image.pending_) return;
  image.pending_ = true;
  image.pendingPrevious_ = pendingLast_;
  image.pendingNext_ = nullptr;
  (pendingLast_ != nullptr ? pendingLast_->pendingNext_ : pendingFirst_) = &image;
  pendingLast_ = &image;
}

void VulkanContext::removePendingLocked(ImageWork& image) noexcept {
  if (!image.pending_) return;
  image.pending_ = false;
  (image.pendingPrevious_ != nullptr ? image.pendingPrevious_->pendingNext_ : pendingFirst_) =
      image.pendingNext_;
  (image.pendingNext_ != nullptr ? image.pendingNext_->pendingPrevious_ : pendingLast_) =
      image.pendingPrevious_;
}

void VulkanContext::moveToGeneralLayout(ImageWork& image) noexcept {
  std::lock_guard lock(queueLock_);
  addPendingLocked(image);
  image.moveNeeded_ = true;
  // The CPU's memory may hold pixels already: a buffer made before the texture.
  image.uploadNeeded_ = image.buffer_ != VK_NULL_HANDLE;
}

void VulkanContext::noteCpuWrite(ImageWork& image) noexcept {
  if (image.buffer_ == VK_NULL_HANDLE || !ownedByThisProcess()) return;
  std::lock_guard lock(queueLock_);
  addPendingLocked(image);
  image.uploadNeeded_ = true;
}

void VulkanContext::release(ImageWork& image) noexcept {
  std::uint64_t libraryValue = 0;
  {
    std::lock_guard lock(queueLock_);
    removePendingLocked(image);
    // Values taken and not yet published: the semaphore goes with the image,
    // so nothing may wait for it after this (the list holds a few at most).
    if (!image.takenValuePublished_) std::erase(takenWorkValues_, &image);
    libraryValue = image.libraryValue_;
    // Only renderers' work can still be running: the library waits for its own.
    if (image.workValue() == 0) libraryValue = std::max(libraryValue, submitHostBarrierLocked());
  }
  // A lost device's semaphores may never be signalled.
  if (deviceLost()) return;
  waitFor(timeline_, libraryValue);
  if (const std::uint64_t workValue = image.workValue(); workValue != 0)
    waitFor(image.semaphore(), workValue);
}

bool VulkanContext::finish(ImageWork& image, bool* copiedIn) noexcept {
  // Before the lock: a child process may inherit it held by a thread it does
  // not have. A lost device's semaphores may never be signalled.
  if (!ownedByThisProcess() || deviceLost()) return false;
  const bool copied = image.buffer_ != VK_NULL_HANDLE;
  std::uint64_t libraryValue = 0;
  bool submitted = true;
  {
    std::lock_guard lock(queueLock_);
    if (!copied) {
      if (image.moveNeeded_) submitted = submitPendingLocked();
      libraryValue = image.libraryValue_;
      if (image.workValue() == 0) libraryValue = std::max(libraryValue, submitHostBarrierLocked());
    } else {
      // The CPU's memory holds the latest pixels while an upload waits, and
      // while no renderer work reached the image since the two last agreed:
      // none marked since, for an image whose renderer marks its work, else
      // no renderer hold of the queue since.
      const std::uint64_t workValue = image.workValue();
      const bool stale =
          workValue != 0 ? image.syncedAtWork_ != workValue : image.syncedAtHold_ != rendererHolds_;
      if (!image.uploadNeeded_ && stale) {
        submitted = submitDownloadLocked(image);
        if (copiedIn != nullptr) *copiedIn = submitted;
      }
      libraryValue = image.libraryValue_;
    }
  }
  // The waits are made without the lock: renderers go on submitting meanwhile.
  bool ran = submitted && waitFor(timeline_, libraryValue) == VK_SUCCESS;
  // A download waits for the renderer's work itself.
  if (const std::uint64_t workValue = image.workValue(); workValue != 0 && !copied) {
    ran = waitFor(image.semaphore(), workValue) == VK_SUCCESS && ran;
  }
  return ran;
}

bool VulkanContext::submitDownloadLocked(ImageWork& image) noexcept {
  if (deviceLost()) return false;
  const std::uint64_t workValue = image.workValue();
  const std::uint64_t holds = rendererHolds_;
  std::uint64_t value = 0;
  const bool submitted = submitBatchLocked(
      [&](VkCommandBuffer commands) {
        // After all the queue's work, unless the renderer marks its own: the
        // submit then waits for that on the image's semaphore.
        if (workValue == 0) {
          const VkMemoryBarrier before{
              .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
              .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
              .dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT,
          };
          vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0, nullptr, 0, nullptr);
        }
        vk_.vkCmdCopyImageToBuffer(commands, image.image(), VK_IMAGE_LAYOUT_GENERAL, image.buffer_, 1,
                                   &image.region_);
        // The CPU reads what the copy wrote; later work on the image waits
        // until the copy has read it.
        const VkMemoryBarrier after{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
        };
        vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                                 &after, 0, nullptr, 0, nullptr);
      },
      value, workValue == 0 ? VK_NULL_HANDLE : image.semaphore(), workValue);
  if (!submitted) return false;
  image.libraryValue_ = value;
  image.syncedAtHold_ = holds;
  image.syncedAtWork_ = workValue;
  return true;
}

bool VulkanContext::submitPendingLocked() noexcept {
  if (deviceLost()) return false;
  while (pendingFirst_ != nullptr) {
    ImageWork* batch[kPendingPerBatch];
    std::size_t count = 0;
    for (ImageWork* image = pendingFirst_; image != nullptr && count < kPendingPerBatch;
         image = image->pendingNext_)
      batch[count++] = image;
    const auto first = batch;
    const auto last = batch + count;
    std::uint64_t value = 0;
    const bool submitted = submitBatchLocked(
        [&](VkCommandBuffer commands) {
          VkImageMemoryBarrier barriers[kPendingPerBatch];
          std::uint32_t moves = 0;
          // General for life: the layout in which the host may touch a linear
          // image. Later work on the queue, a renderer's included, comes
          // after the move.
          for (auto image = first; image != last; ++image) {
            if (!(*image)->moveNeeded_) continue;
            barriers[moves++] = {
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT |
                                 VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
                .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = (*image)->image(),
                .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
            };
          }
          if (moves > 0) {
            vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                     nullptr, 0, nullptr, moves, barriers);
          }
          // Copy mode: what the CPU wrote, into the image, before later work.
          // The CPU waited for the image's earlier work before it wrote.
          bool uploads = false;
          for (auto image = first; image != last; ++image) {
            if (!(*image)->uploadNeeded_) continue;
            vk_.vkCmdCopyBufferToImage(commands, (*image)->buffer_, (*image)->image(),
                                       VK_IMAGE_LAYOUT_GENERAL, 1, &(*image)->region_);
            uploads = true;
          }
          if (uploads) {
            const VkMemoryBarrier after{
                .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
            };
            vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after, 0, nullptr, 0,
                                     nullptr);
          }
        },
        value);
    if (!submitted) return false;
    for (ImageWork* image : std::span(batch, count)) {
      removePendingLocked(*image);
      image->moveNeeded_ = false;
      image->uploadNeeded_ = false;
      image->libraryValue_ = value;
      image->syncedAtHold_ = rendererHolds_;
      image->syncedAtWork_ = image->workValue();
    }
  }
  return true;
}

template <typename Record>
bool VulkanContext::submitBatchLocked(Record record, std::uint64_t& value, VkSemaphore waitSemaphore,
                                      std::uint64_t waitValue) noexcept {
  const VkCommandBuffer commands = freeBatchLocked();
  if (commands == VK_NULL_HANDLE) return false;
  const VkCommandBufferBeginInfo begin{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
      .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
  };
  if (vk_.vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) return false;
  record(commands);
  if (vk_.vkEndCommandBuffer(commands) != VK_SUCCESS) return false;
  if (submitLocked(commands, value, waitSemaphore, waitValue) != VK_SUCCESS) return false;
  batches_.back().value = value;
  return true;
}

// A command buffer whose last batch has run, or a new one while few are in
// flight, or else the oldest once it has run; it is placed last in the list.
VkCommandBuffer VulkanContext::freeBatchLocked() noexcept {
  std::uint64_t completed = 0;
  if (vk_.vkGetSemaphoreCounterValue(device_, timeline_, &completed) != VK_SUCCESS) return VK_NULL_HANDLE;
  auto batch = std::find_if(batches_.begin(), batches_.end(),
                            [completed](const Batch& b) { return b.value <= completed; });
  if (batch == batches_.end() && batches_.size() >= kBatchesInFlight) {
    batch = std::min_element(batches_.begin(), batches_.end(),
                             [](const Batch& a, const Batch& b) { return a.value < b.value; });
    if (waitFor(timeline_, batch->value) != VK_SUCCESS) return VK_NULL_HANDLE;
  }
  if (batch == batches_.end()) {
    const VkCommandBufferAllocateInfo info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = commandPool_,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (vk_.vkAllocateCommandBuffers(device_, &info, &commands) != VK_SUCCESS) return VK_NULL_HANDLE;
    try {
      batches_.push_back({commands, 0});
    } catch (const std::bad_alloc&) {
      vk_.vkFreeCommandBuffers(device_, commandPool_, 1, &commands);
      return VK_NULL_HANDLE;
    }
    return commands;
  }
  std::iter_swap(batch, batches_.end() - 1);
  return batches_.back().commands;
}

std::uint64_t VulkanContext::submitHostBarrierLocked() noexcept {
  if (std::exchange(rendererHeld_, false)) {
    std::uint64_t value = 0;
    if (submitLocked(hostBarrier_, value) == VK_SUCCESS) hostBarrierValue_ = value;
  }
  return hostBarrierValue_;
}

VkResult VulkanContext::submitLocked(VkCommandBuffer commands, std::uint64_t& value,
                                     VkSemaphore waitSemaphore, std::uint64_t waitValue) noexcept {
  const std::uint64_t signalValue = submittedValue_ + 1;
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  const bool waits = waitSemaphore != VK_NULL_HANDLE;
  const VkTimelineSemaphoreSubmitInfo timeline{
      .sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
      .waitSemaphoreValueCount = waits ? 1u : 0u,
      .pWaitSemaphoreValues = &waitValue,
      .signalSemaphoreValueCount = 1,
      .pSignalSemaphoreValues = &signalValue,
  };
  const VkSubmitInfo submit{
      .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
      .pNext = &timeline,
      .waitSemaphoreCount = waits ? 1u : 0u,
      .pWaitSemaphores = &waitSemaphore,
      .pWaitDstStageMask = &waitStage,
      .commandBufferCount = 1,
      .pCommandBuffers = &commands,
      .signalSemaphoreCount = 1,
      .pSignalSemaphores = &timeline_,
  };
  const VkResult result = vk_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
  if (result == VK_SUCCESS) value = submittedValue_ = signalValue;
  noticeDeviceLoss(result);
  return result;
}

VkResult VulkanContext::waitFor(VkSemaphore semaphore, std::uint64_t value) noexcept {
  if (value == 0) return VK_SUCCESS;
  const VkSemaphoreWaitInfo info{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
      .semaphoreCount = 1,
      .pSemaphores = &semaphore,
      .pValues = &value,
  };
  const VkResult result = vk_.vkWaitSemaphores(device_, &info, UINT64_MAX);
  noticeDeviceLoss(result);
  return result;
}

}  // namespace lunvaris::platform::vulkan
