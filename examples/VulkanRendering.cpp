/*
 * Builds the Vulkan objects a renderer needs and submits their work. A Queue value, copied from
 * the library's image handle or made by OwnDevice, carries the device, family, queue and lock
 * callbacks; the other classes are constructed from it. Constructors do not report failure by
 * themselves: each stops at the first failed step and leaves a text in its error string, so
 * callers check error() before they use the object. Commands records into buffers of its pool and
 * submits them, and the image class borrows a short-lived Commands for its first layout change.
 * volk's table must be loaded for the device before these device calls are made.
 */
#include "examples/VulkanRendering.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace rendering {
namespace {

// Memory for `requirements` of the first type that has every property of
// `wanted`; `what` names it in the error.
bool allocate(const Queue& queue, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
              const char* what, DeviceObject<VkDeviceMemory, vkFreeMemory>& memory, std::string& error) {
  VkPhysicalDeviceMemoryProperties properties{};
  vkGetPhysicalDeviceMemoryProperties(queue.physicalDevice, &properties);
  for (std::uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
    // Bit n of memoryTypeBits says that the resource may live in type n: with bits 0b0110, type 0
    // is passed over and types 1 and 2 are considered. The second test needs all wanted flags at
    // once, so a type that is host-visible but not coherent fails when both are asked for.
    if ((requirements.memoryTypeBits & (1u << type)) == 0 ||
        (properties.memoryTypes[type].propertyFlags & wanted) != wanted) {
      continue;
    }
    const VkMemoryAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                          .allocationSize = requirements.size,
                                          .memoryTypeIndex = type};
    // The first match settles the outcome: if its allocation fails, that failure is returned and
    // no later type is tried.
    return succeeded(memory.make(vkAllocateMemory, queue.device, &allocation), "vkAllocateMemory", error);
  }
  error = std::string("no ") + what;
  return false;
}

}  // namespace

// The order matters: volk resolves the instance's functions through the loader entry point given
// first, and the device's functions through what the instance load provides. Afterwards the global
// device calls belong to image.device, and loading another device replaces them.
void loadEntryPoints(const LunvarisVulkanImage& image) {
  volkInitializeCustom(image.getInstanceProcAddr);
  volkLoadInstanceOnly(image.instance);
  volkLoadDevice(image.device);
}

// On success `error` is left as it was, so an earlier failure's text is not erased by a later step
// that works.
bool succeeded(VkResult result, const char* what, std::string& error) {
  if (result == VK_SUCCESS) return true;
  error = std::string(what) + " failed with VkResult " + std::to_string(result);
  return false;
}

// Copies handles only and takes ownership of none. The library's lock callbacks replace the empty
// defaults, so locked() then excludes the library's own submissions too.
Queue Queue::ofTheLibrary(const LunvarisVulkanImage& image) {
  return {.physicalDevice = image.physicalDevice,
          .device = image.device,
          .family = image.queueFamilyIndex,
          .queue = image.queue,
          .lock = image.queueLock,
          .lockQueue = image.lockQueue,
          .unlockQueue = image.unlockQueue};
}

OwnDevice::OwnDevice(VkPhysicalDevice physicalDevice, std::uint32_t family,
                     const std::vector<const char*>& extensions) {
  const float priority = 1.0f;
  const VkDeviceQueueCreateInfo queueInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                          .queueFamilyIndex = family,
                                          .queueCount = 1,
                                          .pQueuePriorities = &priority};
  const VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                .queueCreateInfoCount = 1,
                                .pQueueCreateInfos = &queueInfo,
                                .enabledExtensionCount = static_cast<std::uint32_t>(extensions.size()),
                                .ppEnabledExtensionNames = extensions.data()};
  VkDevice device = VK_NULL_HANDLE;
  if (!succeeded(vkCreateDevice(physicalDevice, &info, nullptr, &device), "vkCreateDevice", error_)) return;
  // The lock members are not named, so they keep their defaults, whose callbacks do nothing. Until
  // this assignment queue_.device is null, which is how the destructor knows that there is no
  // device to end.
  queue_ = {.physicalDevice = physicalDevice, .device = device, .family = family};
  // Through the device's own entry point: volk may hold only the instance's so far.
  const auto getDeviceQueue =
      reinterpret_cast<PFN_vkGetDeviceQueue>(vkGetDeviceProcAddr(device, "vkGetDeviceQueue"));
  // Index 0 is the one queue requested above.
  getDeviceQueue(device, family, 0, &queue_.queue);
}

OwnDevice::~OwnDevice() {
  if (queue_.device == VK_NULL_HANDLE) return;
  // A device may not be destroyed while its queues still have work pending.
  vkDeviceWaitIdle(queue_.device);
  vkDestroyDevice(queue_.device, nullptr);
}

// Buffers from this pool may be submitted only to queues of this family. If the pool cannot be
// made, record() returns null and the destructor skips its wait.
Commands::Commands(const Queue& queue) : queue_(queue) {
  const VkCommandPoolCreateInfo info{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                     .queueFamilyIndex = queue.family};
  succeeded(pool_.make(vkCreateCommandPool, queue.device, &info), "vkCreateCommandPool", error_);
}

// The wait comes first because pool_ is destroyed after this body, and a pool may not go while the
// device still runs its buffers. waitIdle() takes the queue's lock, so the caller must not be
// holding it here.
Commands::~Commands() {
  if (pool_.get() != VK_NULL_HANDLE) waitIdle();
}

VkCommandBuffer Commands::record(const std::function<void(VkCommandBuffer)>& body,
                                 VkCommandBufferUsageFlags usage) {
  if (pool_.get() == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  const VkCommandBufferAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                               .commandPool = pool_.get(),
                                               .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                               .commandBufferCount = 1};
  VkCommandBuffer commands = VK_NULL_HANDLE;
  if (!succeeded(vkAllocateCommandBuffers(queue_.device, &allocation, &commands), "vkAllocateCommandBuffers",
                 error_)) {
    return VK_NULL_HANDLE;
  }
  const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, .flags = usage};
  if (!succeeded(vkBeginCommandBuffer(commands, &begin), "vkBeginCommandBuffer", error_))
    return VK_NULL_HANDLE;
  // Recording commands return no result; a failure among them surfaces in vkEndCommandBuffer
  // below.
  body(commands);
  return succeeded(vkEndCommandBuffer(commands), "vkEndCommandBuffer", error_) ? commands : VK_NULL_HANDLE;
}

// Only the type and the command buffer fields of `with` are overwritten; its semaphores and pNext
// chain pass through. No fence is attached, so completion is seen through a semaphore or
// waitIdle().
VkResult Commands::submit(VkCommandBuffer commands, VkSubmitInfo with) const {
  with.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  with.commandBufferCount = 1;
  with.pCommandBuffers = &commands;
  return vkQueueSubmit(queue_.queue, 1, &with, VK_NULL_HANDLE);
}

VkResult Commands::submitClear(const LunvarisVulkanImage& image, const std::uint8_t (&bgra)[4],
                               VkSubmitInfo with) {
  const VkCommandBuffer clear = record([&](VkCommandBuffer commands) {
    recordClear(commands, image.image, image.layout, colourOf(bgra));
    // Waiting for the submission to complete does not by itself make device writes visible to the
    // CPU; this barrier to the host stage does.
    recordMemoryBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  });
  // A failed recording leaves its cause in error(), whereas a failed submission shows only in the
  // returned result.
  return clear == VK_NULL_HANDLE ? VK_ERROR_UNKNOWN : submit(clear, with);
}

std::uint64_t Commands::submitMarked(const LunvarisVulkanImage& image, VkCommandBuffer commands) const {
  return queue_.locked([&] {
    // Taking the value and submitting within one hold of the lock keeps both in the same order
    // across threads. If 7 and 8 were taken but 8 submitted first, the later signal of 7 would
    // move the timeline semaphore backwards, which Vulkan forbids.
    const std::uint64_t value = image.takeWorkValue(image.work);
    const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 .signalSemaphoreValueCount = 1,
                                                 .pSignalSemaphoreValues = &value};
    const VkResult submitted = submit(
        commands, {.pNext = &timeline, .signalSemaphoreCount = 1, .pSignalSemaphores = &image.workSemaphore});
    return submitted == VK_SUCCESS ? value : 0;
  });
}

VkResult Commands::run(const std::function<void(VkCommandBuffer)>& body) {
  const VkCommandBuffer commands = record(body, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
  if (commands == VK_NULL_HANDLE) return VK_ERROR_UNKNOWN;
  DeviceObject<VkFence, vkDestroyFence> fence;
  const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkResult result = fence.make(vkCreateFence, queue_.device, &fenceInfo);
  if (!succeeded(result, "vkCreateFence", error_)) return result;
  const VkSubmitInfo info{
      .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &commands};
  // The lock covers the submission alone, so other threads can submit while this one waits on its
  // fence.
  result = queue_.locked([&] { return vkQueueSubmit(queue_.queue, 1, &info, fence.get()); });
  if (!succeeded(result, "vkQueueSubmit", error_)) return result;
  const VkFence done = fence.get();
  result = vkWaitForFences(queue_.device, 1, &done, VK_TRUE, UINT64_MAX);
  if (!succeeded(result, "vkWaitForFences", error_)) return result;
  // Only a buffer the device has finished may go before the pool does.
  vkFreeCommandBuffers(queue_.device, pool_.get(), 1, &commands);
  return result;
}

// Vulkan requires that no other thread uses the queue during this call, hence the lock, which
// holds up other submitters until the queue is empty.
VkResult Commands::waitIdle() const {
  return queue_.locked([&] { return vkQueueWaitIdle(queue_.queue); });
}

ImageOfItsOwn::ImageOfItsOwn(const Queue& queue, VkFormat format, VkExtent3D extent,
                             VkImageUsageFlags usage) {
  const VkDevice device = queue.device;
  const VkImageCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                               .imageType = VK_IMAGE_TYPE_2D,
                               .format = format,
                               .extent = extent,
                               .mipLevels = 1,
                               .arrayLayers = 1,
                               .samples = VK_SAMPLE_COUNT_1_BIT,
                               .tiling = VK_IMAGE_TILING_OPTIMAL,
                               .usage = usage,
                               .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                               .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
  if (!succeeded(image_.make(vkCreateImage, device, &info), "vkCreateImage", error_)) return;
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(device, image_.get(), &requirements);
  // Allocation and binding are chained, so memory is bound only if it was obtained. After a
  // failure here get() still returns an image handle, so error() is what tells whether the image
  // is usable.
  if (!allocate(queue, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "device-local memory for the image",
                memory_, error_) ||
      !succeeded(vkBindImageMemory(device, image_.get(), memory_.get(), 0), "vkBindImageMemory", error_)) {
    return;
  }
  Commands commands(queue);
  const VkResult moved = commands.run([&](VkCommandBuffer recording) {
    // A new image has no contents to keep and no earlier writes to wait for, hence the undefined
    // layout, the top of the pipe and no source access. The transfer-write destination readies it
    // for a first use as a copy or clear target.
    recordToGeneral(recording, image_.get(), VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  });
  // The text is copied because `commands` ends with this constructor.
  if (moved != VK_SUCCESS) error_ = commands.error();
}

HostBuffer::HostBuffer(const Queue& queue, VkDeviceSize size, VkBufferUsageFlags usage) {
  const VkDevice device = queue.device;
  const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                .size = size,
                                .usage = usage,
                                .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
  if (!succeeded(buffer_.make(vkCreateBuffer, device, &info), "vkCreateBuffer", error_)) return;
  VkMemoryRequirements requirements{};
  vkGetBufferMemoryRequirements(device, buffer_.get(), &requirements);
  if (allocate(queue, requirements,
               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
               "host-visible, coherent memory for the buffer", memory_, error_) &&
      succeeded(vkBindBufferMemory(device, buffer_.get(), memory_.get(), 0), "vkBindBufferMemory", error_)) {
    // Coherent memory needs no flush or invalidate around CPU access. If any step fails, mapping()
    // stays null; freeing the memory also unmaps it.
    succeeded(vkMapMemory(device, memory_.get(), 0, VK_WHOLE_SIZE, 0, &mapping_), "vkMapMemory", error_);
  }
}

// Vulkan takes clear colours in R, G, B, A order, so bytes 0 and 2 change places. The bytes {0,
// 128, 255, 255} give red 1.0, green 128/255 (about 0.502), blue 0.0 and alpha 1.0, and the UNORM
// image turns 0.502 back into 128.
VkClearColorValue colourOf(const std::uint8_t (&bgra)[4]) {
  VkClearColorValue colour{};
  colour.float32[0] = bgra[2] / 255.0f;
  colour.float32[1] = bgra[1] / 255.0f;
  colour.float32[2] = bgra[0] / 255.0f;
  colour.float32[3] = bgra[3] / 255.0f;
  return colour;
}

// `layout` must be the one the image is in when the command runs, and the clear must be recorded
// outside a render pass.
void recordClear(VkCommandBuffer commands, VkImage image, VkImageLayout layout,
                 const VkClearColorValue& colour) {
  vkCmdClearColorImage(commands, image, layout, &colour, 1, &kColourLevel0);
}

// A global barrier names no resource, so it covers all memory written with that access and changes
// no image layout.
void recordMemoryBarrier(VkCommandBuffer commands, VkPipelineStageFlags before, VkAccessFlags written,
                         VkPipelineStageFlags after, VkAccessFlags next) {
  const VkMemoryBarrier barrier{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER, .srcAccessMask = written, .dstAccessMask = next};
  vkCmdPipelineBarrier(commands, before, after, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Giving the image's current layout keeps its texels, while VK_IMAGE_LAYOUT_UNDEFINED lets the
// device discard them. Both queue families are ignored, so no ownership moves between queues.
void recordToGeneral(VkCommandBuffer commands, VkImage image, VkImageLayout layout,
                     VkPipelineStageFlags before, VkAccessFlags written, VkPipelineStageFlags after,
                     VkAccessFlags next) {
  const VkImageMemoryBarrier barrier{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                     .srcAccessMask = written,
                                     .dstAccessMask = next,
                                     .oldLayout = layout,
                                     .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                                     .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                     .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                     .image = image,
                                     .subresourceRange = kColourLevel0};
  vkCmdPipelineBarrier(commands, before, after, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace rendering
