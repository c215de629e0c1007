#include "platform/devices/vulkan/queue/SharedQueue.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "platform/devices/vulkan/api/DeviceLoss.h"
#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/device/DeviceUse.h"

namespace lunvaris::platform::vulkan {
namespace {

// Images per batch of layout moves and uploads, and batches in flight before
// the library waits for the oldest: what one settle asks of the driver is bounded.
constexpr std::size_t kPendingPerBatch = 256;
constexpr std::size_t kBatchesInFlight = 8;

}  // namespace

SharedQueue::~SharedQueue() {
  const DeviceUse use;
  if (queue_ == VK_NULL_HANDLE || !use || !device_.ownedByThisProcess()) return;
  const VulkanFunctions& vk = device_.vk();
  noticeDeviceLoss(vk.vkDeviceWaitIdle(device_.handle()));
  // The pool frees its command buffers with it.
  if (commandPool_ != VK_NULL_HANDLE) vk.vkDestroyCommandPool(device_.handle(), commandPool_, nullptr);
  if (timeline_ != VK_NULL_HANDLE) vk.vkDestroySemaphore(device_.handle(), timeline_, nullptr);
}

bool SharedQueue::open(std::string& why) noexcept {
  const VulkanFunctions& vk = device_.vk();
  const VkDevice device = device_.handle();
  vk.vkGetDeviceQueue(device, device_.queueFamily(), 0, &queue_);
  const VkSemaphoreTypeCreateInfo timelineType{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
      .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
  };
  const VkSemaphoreCreateInfo timelineInfo{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
                                           .pNext = &timelineType};
  if (const VkResult result = vk.vkCreateSemaphore(device, &timelineInfo, nullptr, &timeline_);
      result != VK_SUCCESS) {
    timeline_ = VK_NULL_HANDLE;
    why = std::string("the queue's timeline semaphore: ") + resultName(result);
    return false;
  }
  const VkCommandPoolCreateInfo poolInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
      .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
      .queueFamilyIndex = device_.queueFamily(),
  };
  if (const VkResult result = vk.vkCreateCommandPool(device, &poolInfo, nullptr, &commandPool_);
      result != VK_SUCCESS) {
    commandPool_ = VK_NULL_HANDLE;
    why = std::string("the queue's command pool: ") + resultName(result);
    return false;
  }
  if (!recordHostBarrier()) {
    why = "the queue's host barrier could not be recorded";
    return false;
  }
  return true;
}

// Recorded once and submitted as often as needed, several times at once.
bool SharedQueue::recordHostBarrier() noexcept {
  const VulkanFunctions& vk = device_.vk();
  const VkCommandBufferAllocateInfo bufferInfo{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
      .commandPool = commandPool_,
      .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
      .commandBufferCount = 1,
  };
  if (vk.vkAllocateCommandBuffers(device_.handle(), &bufferInfo, &hostBarrier_) != VK_SUCCESS) return false;
  const VkCommandBufferBeginInfo begin{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
      .flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT,
  };
  if (vk.vkBeginCommandBuffer(hostBarrier_, &begin) != VK_SUCCESS) return false;
  // After the renderers' work in queue order, this makes its writes visible to the CPU.
  const VkMemoryBarrier barrier{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
      .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
      .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
  };
  vk.vkCmdPipelineBarrier(hostBarrier_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                          &barrier, 0, nullptr, 0, nullptr);
  return vk.vkEndCommandBuffer(hostBarrier_) == VK_SUCCESS;
}

void SharedQueue::describe(LunvarisVulkanDevice& description) noexcept {
  description.queue = queue_;
  description.queueLock = &lock_;
  description.lockQueue = &QueueLock::lockForRenderer;
  description.unlockQueue = &QueueLock::unlockForRenderer;
  description.queueIndex = 0;
  description.queueCount = 1;
}

void QueueLock::lockForRenderer(void* lock) noexcept {
  auto& queueLock = *static_cast<QueueLock*>(lock);
  queueLock.lock();
  queueLock.queue_.rendererTookLock();
}

void QueueLock::unlockForRenderer(void* lock) noexcept {
  auto& queueLock = *static_cast<QueueLock*>(lock);
  queueLock.queue_.rendererLetGo();
  queueLock.unlock();
}

void SharedQueue::rendererTookLock() noexcept {
  const DeviceUse use;
  if (use) submitPendingLocked();
  rendererHeld_ = true;
  ++rendererHolds_;
}

void SharedQueue::rendererLetGo() noexcept {
  // A library call under the lock may have taken the mark; the renderer may
  // have submitted after it.
  rendererHeld_ = true;
  const DeviceUse use;
  if (use) publishWorkValuesLocked();
}

std::uint64_t SharedQueue::takeWorkValue(ImageWork& image) noexcept {
  std::lock_guard lock(lock_);
  if (image.takenValuePublished()) {
    try {
      takenWorkValues_.push_back(&image);
    } catch (const std::bad_alloc&) {
      // Waited for at once instead: a CPU access then waits until it is signalled.
      return image.takeValuePublishedAtOnce();
    }
  }
  return image.takeValue();
}

void SharedQueue::publishWorkValuesLocked() noexcept {
  for (ImageWork* image : takenWorkValues_) {
    image->publishTakenValue();
    // Copy mode: the copy for the CPU is queued now, right after the work it
    // follows, so that what later holds submit does not delay the CPU's next
    // access on a queue that runs in order (frames in flight). A failed one
    // is made again at that access.
    if (image->mode() == TextureMode::Copy && !image->uploadNeeded()) submitDownloadLocked(*image);
  }
  takenWorkValues_.clear();
}

VkResult SharedQueue::beginAccess(ImageWork& image, LunvarisVulkanAccess& access) noexcept {
  // A device the process has begun to end is as good as lost to a renderer.
  const DeviceUse use;
  if (!use) return VK_ERROR_DEVICE_LOST;
  std::lock_guard lock(lock_);
  if (deviceLost() || !submitPendingLocked()) return VK_ERROR_DEVICE_LOST;
  // A renderer that orders its work only by the image's semaphore (FFmpeg)
  // learns through it that the library's move or upload has run: a submission
  // of no commands passes the library's timeline on to the image's semaphore.
  std::uint64_t completed = 0;
  const VulkanFunctions& vk = device_.vk();
  if (const VkResult result = vk.vkGetSemaphoreCounterValue(device_.handle(), timeline_, &completed);
      result != VK_SUCCESS) {
    noticeDeviceLoss(result);
    return result;
  }
  if (image.libraryValue() > completed) {
    const std::uint64_t value = image.valueAfterAccess(0);
    std::uint64_t timelineValue = 0;
    if (const VkResult result = submitLocked(VK_NULL_HANDLE, timelineValue, {timeline_, image.libraryValue()},
                                             {image.semaphore(), value});
        result != VK_SUCCESS) {
      return result;
    }
    image.accessEnded(value);
  }
  access = {.layout = VK_IMAGE_LAYOUT_GENERAL, .semaphore = image.semaphore(), .value = image.lastValue()};
  return VK_SUCCESS;
}

VkResult SharedQueue::endAccess(ImageWork& image, VkImageLayout layout, std::uint64_t signalled) noexcept {
  const DeviceUse use;
  if (!use) return VK_ERROR_DEVICE_LOST;
  std::lock_guard lock(lock_);
  if (deviceLost()) return VK_ERROR_DEVICE_LOST;
  const VulkanFunctions& vk = device_.vk();
  const std::uint64_t value = image.valueAfterAccess(signalled);
  const std::uint64_t holds = rendererHolds_;
  // Copy mode: the CPU's memory is newer where the CPU wrote meanwhile.
  const bool download = image.mode() == TextureMode::Copy && !image.uploadNeeded();
  std::uint64_t timelineValue = 0;
  const bool submitted = submitBatchLocked(
      [&](VkCommandBuffer commands) {
        const VkImageMemoryBarrier toGeneral{
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT |
                             VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
            .oldLayout = layout,
            .newLayout = VK_IMAGE_LAYOUT_GENERAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image.image(),
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
        };
        vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                nullptr, 0, nullptr, 1, &toGeneral);
        if (download) recordDownload(commands, image);
      },
      timelineValue, {signalled != 0 ? image.semaphore() : VK_NULL_HANDLE, signalled},
      {image.semaphore(), value});
  if (!submitted) return deviceLost() ? VK_ERROR_DEVICE_LOST : VK_ERROR_OUT_OF_HOST_MEMORY;
  // Published now: nothing more of this access is to come.
  std::erase(takenWorkValues_, &image);
  image.accessEnded(value);
  if (download) image.cpuCopySubmitted(timelineValue, holds, value);
  return VK_SUCCESS;
}

void SharedQueue::moveToGeneralLayout(ImageWork& image) noexcept {
  std::lock_guard lock(lock_);
  pending_.add(image);
  image.needMove();
}

void SharedQueue::noteCpuWrite(ImageWork& image) noexcept {
  const DeviceUse use;
  if (image.mode() != TextureMode::Copy || !use || !device_.ownedByThisProcess()) return;
  std::lock_guard lock(lock_);
  pending_.add(image);
  image.needUpload();
}

void SharedQueue::release(ImageWork& image) noexcept {
  // Once the process has begun to end the device the image is only forgotten.
  const DeviceUse use;
  std::uint64_t libraryValue = 0;
  {
    std::lock_guard lock(lock_);
    pending_.remove(image);
    // Values taken and not yet published: the semaphore goes with the image,
    // so nothing may wait for it after this (the list holds a few at most).
    if (!image.takenValuePublished()) std::erase(takenWorkValues_, &image);
    if (!use) return;
    libraryValue = image.libraryValue();
    // Only renderers' work can still be running: the library waits for its own.
    if (image.workValue() == 0) libraryValue = std::max(libraryValue, submitHostBarrierLocked());
  }
  // A lost device's semaphores may never be signalled.
  if (deviceLost()) return;
  waitFor(timeline_, libraryValue);
  if (const std::uint64_t workValue = image.workValue(); workValue != 0)
    waitFor(image.semaphore(), workValue);
}

bool SharedQueue::finish(ImageWork& image, bool* copiedIn) noexcept {
  // Before the lock: a child process may inherit it held by a thread it does
  // not have. A lost device's semaphores may never be signalled.
  const DeviceUse use;
  if (!use || !device_.ownedByThisProcess() || deviceLost()) return false;
  const bool copied = image.mode() == TextureMode::Copy;
  std::uint64_t libraryValue = 0;
  bool submitted = true;
  {
    std::lock_guard lock(lock_);
    if (!copied) {
      if (image.moveNeeded()) submitted = submitPendingLocked();
      libraryValue = image.libraryValue();
      if (image.workValue() == 0) libraryValue = std::max(libraryValue, submitHostBarrierLocked());
    } else {
      // The CPU's memory holds the latest pixels while an upload waits, and
      // while no renderer work reached the image since the two last agreed.
      if (!image.uploadNeeded() && image.cpuCopyStale(rendererHolds_)) {
        submitted = submitDownloadLocked(image);
        if (copiedIn != nullptr) *copiedIn = submitted;
      }
      libraryValue = image.libraryValue();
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

bool SharedQueue::submitDownloadLocked(ImageWork& image) noexcept {
  if (deviceLost()) return false;
  const VulkanFunctions& vk = device_.vk();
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
          vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0, nullptr, 0, nullptr);
        }
        recordDownload(commands, image);
      },
      value, {workValue == 0 ? VK_NULL_HANDLE : image.semaphore(), workValue});
  if (!submitted) return false;
  image.cpuCopySubmitted(value, holds, workValue);
  return true;
}

void SharedQueue::recordDownload(VkCommandBuffer commands, ImageWork& image) noexcept {
  const VulkanFunctions& vk = device_.vk();
  vk.vkCmdCopyImageToBuffer(commands, image.image(), VK_IMAGE_LAYOUT_GENERAL, image.buffer(), 1,
                            &image.region());
  // The CPU reads what the copy wrote; later work on the image waits until
  // the copy has read it.
  const VkMemoryBarrier after{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
      .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
      .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
  };
  vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after, 0,
                          nullptr, 0, nullptr);
}

bool SharedQueue::submitPendingLocked() noexcept {
  if (deviceLost()) return false;
  const VulkanFunctions& vk = device_.vk();
  while (pending_.first() != nullptr) {
    ImageWork* batch[kPendingPerBatch];
    std::size_t count = 0;
    for (ImageWork* image = pending_.first(); image != nullptr && count < kPendingPerBatch;
         image = PendingImages::next(*image))
      batch[count++] = image;
    const std::span images(batch, count);
    std::uint64_t value = 0;
    const bool submitted = submitBatchLocked(
        [&](VkCommandBuffer commands) {
          VkImageMemoryBarrier barriers[kPendingPerBatch];
          std::uint32_t moves = 0;
          // General for life: the layout in which the host may touch a linear
          // image. Later work on the queue, a renderer's included, comes
          // after the move.
          for (ImageWork* image : images) {
            if (!image->moveNeeded()) continue;
            barriers[moves++] = {
                .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT |
                                 VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT,
                .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = image->image(),
                .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
            };
          }
          if (moves > 0) {
            vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                    nullptr, 0, nullptr, moves, barriers);
          }
          // Copy mode: what the CPU wrote, into the image, before later work.
          // The CPU waited for the image's earlier work before it wrote.
          bool uploads = false;
          for (ImageWork* image : images) {
            if (!image->uploadNeeded()) continue;
            vk.vkCmdCopyBufferToImage(commands, image->buffer(), image->image(), VK_IMAGE_LAYOUT_GENERAL, 1,
                                      &image->region());
            uploads = true;
          }
          if (uploads) {
            const VkMemoryBarrier after{
                .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
            };
            vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after, 0, nullptr, 0, nullptr);
          }
        },
        value);
    if (!submitted) return false;
    for (ImageWork* image : images) {
      pending_.remove(*image);
      image->libraryWorkSubmitted(value, rendererHolds_);
    }
  }
  return true;
}

template <typename Record>
bool SharedQueue::submitBatchLocked(Record record, std::uint64_t& value, SemaphoreValue wait,
                                    SemaphoreValue signal) noexcept {
  const VulkanFunctions& vk = device_.vk();
  const VkCommandBuffer commands = freeBatchLocked();
  if (commands == VK_NULL_HANDLE) return false;
  const VkCommandBufferBeginInfo begin{
      .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
      .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
  };
  if (vk.vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) return false;
  record(commands);
  if (vk.vkEndCommandBuffer(commands) != VK_SUCCESS) return false;
  if (submitLocked(commands, value, wait, signal) != VK_SUCCESS) return false;
  batches_.back().value = value;
  return true;
}

// A command buffer whose last batch has run, or a new one while few are in
// flight, or else the oldest once it has run; it is placed last in the list.
VkCommandBuffer SharedQueue::freeBatchLocked() noexcept {
  const VulkanFunctions& vk = device_.vk();
  std::uint64_t completed = 0;
  if (vk.vkGetSemaphoreCounterValue(device_.handle(), timeline_, &completed) != VK_SUCCESS)
    return VK_NULL_HANDLE;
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
    if (vk.vkAllocateCommandBuffers(device_.handle(), &info, &commands) != VK_SUCCESS) return VK_NULL_HANDLE;
    try {
      batches_.push_back({commands, 0});
    } catch (const std::bad_alloc&) {
      vk.vkFreeCommandBuffers(device_.handle(), commandPool_, 1, &commands);
      return VK_NULL_HANDLE;
    }
    return commands;
  }
  std::iter_swap(batch, batches_.end() - 1);
  return batches_.back().commands;
}

std::uint64_t SharedQueue::submitHostBarrierLocked() noexcept {
  if (std::exchange(rendererHeld_, false)) {
    std::uint64_t value = 0;
    if (submitLocked(hostBarrier_, value) == VK_SUCCESS) hostBarrierValue_ = value;
  }
  return hostBarrierValue_;
}

VkResult SharedQueue::submitLocked(VkCommandBuffer commands, std::uint64_t& value, SemaphoreValue wait,
                                   SemaphoreValue signal) noexcept {
  const std::uint64_t timelineValue = submittedValue_ + 1;
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  const bool waits = wait.semaphore != VK_NULL_HANDLE;
  const VkSemaphore signalSemaphores[] = {timeline_, signal.semaphore};
  const std::uint64_t signalValues[] = {timelineValue, signal.value};
  const std::uint32_t signals = signal.semaphore != VK_NULL_HANDLE ? 2 : 1;
  const VkTimelineSemaphoreSubmitInfo timeline{
      .sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
      .waitSemaphoreValueCount = waits ? 1u : 0u,
      .pWaitSemaphoreValues = &wait.value,
      .signalSemaphoreValueCount = signals,
      .pSignalSemaphoreValues = signalValues,
  };
  const VkSubmitInfo submit{
      .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
      .pNext = &timeline,
      .waitSemaphoreCount = waits ? 1u : 0u,
      .pWaitSemaphores = &wait.semaphore,
      .pWaitDstStageMask = &waitStage,
      .commandBufferCount = commands != VK_NULL_HANDLE ? 1u : 0u,
      .pCommandBuffers = &commands,
      .signalSemaphoreCount = signals,
      .pSignalSemaphores = signalSemaphores,
  };
  // No fence: the library waits on timeline values alone, and destroys a
  // semaphore only once it has waited for the last value signalled on it. So
  // no driver workaround applies here (the library's table is the loader's).
  const VkResult result = device_.vk().vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
  if (result == VK_SUCCESS) value = submittedValue_ = timelineValue;
  noticeDeviceLoss(result);
  return result;
}

VkResult SharedQueue::waitFor(VkSemaphore semaphore, std::uint64_t value) noexcept {
  if (value == 0) return VK_SUCCESS;
  const VkSemaphoreWaitInfo info{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
      .semaphoreCount = 1,
      .pSemaphores = &semaphore,
      .pValues = &value,
  };
  const VkResult result = device_.vk().vkWaitSemaphores(device_.handle(), &info, UINT64_MAX);
  noticeDeviceLoss(result);
  return result;
}

}  // namespace lunvaris::platform::vulkan
