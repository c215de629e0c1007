/*
 * Makes the Vulkan image behind a texture in two steps and takes it down again. create() checks
 * what the device supports, makes the unbound image (with a buffer over the CPU's rows in copy
 * mode) and records what the memory must be. bind() reads those records, so it has to come second:
 * it finds or imports the memory, binds it, makes the view and the work record, and completes the
 * handle given to renderers. A step that fails returns through refuse() and leaves what it had
 * made in the members, where the destructor finds it.
 */
#include "platform/devices/vulkan/image/TextureImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <new>
#include <utility>

#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/image/DeviceMemory.h"
#include "platform/devices/vulkan/image/ImageMemory.h"

namespace lunvaris::platform::vulkan {

// Makes no Vulkan object: image_ stays null until create(), and the destructor does nothing while
// it is null.
TextureImage::TextureImage(std::shared_ptr<SharedQueue> queue) noexcept : queue_(std::move(queue)) {}

// Handles are exchanged for null so that just one of the two objects destroys them. The moved-from
// object has no queue_ left, which is harmless because its destructor tests image_ first. The
// copied handle_ stays valid: its work pointer refers to the ImageWork on the heap, which changes
// owner but not address.
TextureImage::TextureImage(TextureImage&& other) noexcept
    : queue_(std::move(other.queue_)),
      mode_(other.mode_),
      cpuMemory_(other.cpuMemory_),
      image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      imageMemory_(std::move(other.imageMemory_)),
      hostMemory_(std::exchange(other.hostMemory_, VK_NULL_HANDLE)),
      hostMemoryType_(other.hostMemoryType_),
      deviceMemory_(std::exchange(other.deviceMemory_, nullptr)),
      view_(std::exchange(other.view_, VK_NULL_HANDLE)),
      work_(std::move(other.work_)),
      rowPitch_(other.rowPitch_),
      copyRowTexels_(other.copyRowTexels_),
      imageOffset_(other.imageOffset_),
      hostRequirements_(other.hostRequirements_),
      why_(other.why_),
      whyResult_(other.whyResult_),
      handle_(other.handle_) {}

// Goes from the user to the used: queue work first, then view, image and buffer, and the imported
// memory last. imageMemory_ is not named here because it is released with the members, after this
// body has destroyed the image that lives in it.
TextureImage::~TextureImage() {
  // In a child process the image is the parent's, and so is the driver.
  if (image_ == VK_NULL_HANDLE || !queue_->device().ownedByThisProcess()) return;
  const DeviceUse use;
  // The queue forgets the image; it waits for its work only while the device is in use.
  if (work_ != nullptr) queue_->release(*work_);
  // Once the process has begun to end the device, the driver is left alone.
  if (!use) return;
  const Device& device = queue_->device();
  const VulkanFunctions& vk = device.vk();
  // Null when bind() never ran or failed before the view was made; buffer_ and hostMemory_ are
  // tested for the same reason, and because linear mode has no buffer.
  if (view_ != VK_NULL_HANDLE) vk.vkDestroyImageView(device.handle(), view_, nullptr);
  vk.vkDestroyImage(device.handle(), image_, nullptr);
  if (buffer_ != VK_NULL_HANDLE) vk.vkDestroyBuffer(device.handle(), buffer_, nullptr);
  // Set by import() alone, so giveBack() here pairs with the take() there. Memory the device made
  // itself is never in this member and is not freed here.
  if (hostMemory_ != VK_NULL_HANDLE) {
    vk.vkFreeMemory(device.handle(), hostMemory_, nullptr);
    device.memoryCount().giveBack();
  }
}

// Keeps the pointer and not a copy of the text, so `why` must outlive the object; the callers here
// pass string literals. Leaving `result` out resets whyResult_ to VK_SUCCESS, so no code from an
// earlier failure lingers.
CVReturn TextureImage::refuse(CVReturn status, const char* why, VkResult result) noexcept {
  why_ = why;
  whyResult_ = result;
  return status;
}

// Support is asked of the device before anything is made, so an unsupported format or size is
// refused with no Vulkan object to undo. On success the caller can read the row pitch, size and
// memory types, and provide memory to match before it calls bind().
CVReturn TextureImage::create(VkFormat format, std::uint32_t width, std::uint32_t height, TextureMode mode,
                              CpuMemory cpuMemory, VkDeviceSize copyRowPitch,
                              VkDeviceSize texelBytes) noexcept {
  const Device& device = queue_->device();
  mode_ = mode;
  // Kept because bind() must be given memory of the same kind: the image is created for one
  // external handle type and cannot change it later.
  cpuMemory_ = cpuMemory;
  const bool copied = mode == TextureMode::Copy;
  const VkExternalMemoryHandleTypeFlagBits handleType =
      cpuMemory == CpuMemory::DeviceOwned ? VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT
                                          : VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  if (copied) {
    // The zero test comes first, as the remainder and the division need a nonzero divisor; the
    // default arguments therefore fail here in copy mode. With 4-byte texels and a width of 100, a
    // pitch of 448 passes (112 texels a row), 450 leaves a remainder of 2 and is refused, and 396
    // gives only 99 texels and is refused too.
    if (cpuMemory != CpuMemory::Imported || texelBytes == 0 || copyRowPitch % texelBytes != 0 ||
        copyRowPitch / texelBytes < width) {
      return refuse(kCVReturnPixelBufferNotMetalCompatible, "the pixel buffer's rows are not whole texels");
    }
    if (!device.canMakeOptimal(format, kUsage, width, height))
      return refuse(kCVReturnPixelBufferNotMetalCompatible,
                    "the device makes no optimal image of that format and size");
  } else if (!device.canBind(format, kUsage, width, height, handleType)) {
    return refuse(kCVReturnPixelBufferNotMetalCompatible,
                  cpuMemory == CpuMemory::DeviceOwned
                      ? "the device makes no linear image of that format and size over memory it exports"
                      : "the device makes no linear image of that format and size over host memory");
  }
  // Chained for linear images only. A copy-mode image lives in ordinary device memory, and it is
  // its buffer that names the host allocation type instead.
  const VkExternalMemoryImageCreateInfo external{
      .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
      .handleTypes = handleType,
  };
  // Images over external memory start undefined, and so does an image's
  // memory of its own; bind() has them moved to general. Copy-mode images of
  // one pixel buffer may share their memory (ImageMemory.h).
  const VkImageCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
      .pNext = copied ? nullptr : &external,
      .flags = copied ? VkImageCreateFlags{VK_IMAGE_CREATE_ALIAS_BIT} : 0u,
      .imageType = VK_IMAGE_TYPE_2D,
      .format = format,
      .extent = {width, height, 1},
      .mipLevels = 1,
      .arrayLayers = 1,
      .samples = VK_SAMPLE_COUNT_1_BIT,
      .tiling = copied ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR,
      .usage = kUsage,
      .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
  };
  const VulkanFunctions& vk = device.vk();
  if (const VkResult result = vk.vkCreateImage(device.handle(), &info, nullptr, &image_);
      result != VK_SUCCESS) {
    // Null again, since the destructor takes any other value for an image to destroy.
    image_ = VK_NULL_HANDLE;
    return refuse(kCVReturnAllocationFailed, "vkCreateImage", result);
  }
  if (copied) {
    // The buffer holds exactly the rows; the CPU's memory is imported whole.
    const VkExternalMemoryBufferCreateInfo hostBuffer{
        .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO,
        .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
    };
    // A pitch of 448 bytes and 50 rows give a buffer of 22400 bytes. It is both source and
    // destination because pixels are copied in both directions.
    const VkBufferCreateInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = &hostBuffer,
        .size = copyRowPitch * height,
        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    if (const VkResult result = vk.vkCreateBuffer(device.handle(), &bufferInfo, nullptr, &buffer_);
        result != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      return refuse(kCVReturnAllocationFailed, "vkCreateBuffer", result);
    }
    // From here the requirements are the buffer's, not the image's, as in copy mode it is the
    // buffer that lies over the CPU's memory. ImageMemory::make() asks for the image's own.
    vk.vkGetBufferMemoryRequirements(device.handle(), buffer_, &hostRequirements_);
    rowPitch_ = copyRowPitch;
    copyRowTexels_ = static_cast<std::uint32_t>(copyRowPitch / texelBytes);
  } else {
    // The driver chooses a linear image's pitch, and it may exceed the width times the texel size,
    // so it is read back for the caller to lay out its rows by. Vulkan allows this query because
    // the tiling is linear.
    VkSubresourceLayout layout{};
    const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vk.vkGetImageSubresourceLayout(device.handle(), image_, &level0, &layout);
    vk.vkGetImageMemoryRequirements(device.handle(), image_, &hostRequirements_);
    rowPitch_ = layout.rowPitch;
    // Copy mode leaves this at zero. bind() refuses any other value, because the image's first
    // pixel must be the memory's first byte.
    imageOffset_ = layout.offset;
  }
  // bind() and takeImageMemory() read the format and extent back from here, so they must be set
  // before the second step.
  handle_.format = format;
  handle_.extent = info.extent;
  handle_.tiling = info.tiling;
  handle_.usage = info.usage;
  handle_.rowPitch = rowPitch_;
  return kCVReturnSuccess;
}

// The order matters: the image needs memory before it can have a view, and its work record needs
// the image and, in copy mode, the buffer before the queue is asked to do anything with it. The
// memory learns of that work only at the end, when nothing else can fail.
CVReturn TextureImage::bind(PixelMemory& memory, const LunvarisVulkanDevice& description) noexcept {
  const Device& device = queue_->device();
  const VulkanFunctions& vk = device.vk();
  // The pixels must lie inside the memory, at its start.
  if (imageOffset_ != 0 || hostRequirements_.size > memory.size())
    return refuse(kCVReturnPixelBufferNotMetalCompatible, "the image would not start at the memory's start");
  const DeviceMemory* own = DeviceMemory::of(memory, device);
  // Both sides must agree: device-owned memory for an image created for it, and host memory for
  // one created to import. A mismatch would bind memory of a handle type the image was not created
  // with.
  if ((own != nullptr) != (cpuMemory_ == CpuMemory::DeviceOwned))
    return refuse(kCVReturnPixelBufferNotMetalCompatible,
                  "the memory is not of the kind the image was made for");
  VkDeviceMemory bound = VK_NULL_HANDLE;
  std::uint32_t boundType = 0;
  if (own != nullptr) {
    // Bit n of the mask stands for memory type n. With a mask of 6 (types 1 and 2), memory of type
    // 3 tests 6 & 8, which is 0, and is refused.
    if ((hostRequirements_.memoryTypeBits & (1u << own->memoryType())) == 0)
      return refuse(kCVReturnPixelBufferNotMetalCompatible, "the image takes no memory of the memory's type");
    bound = own->memory();
    boundType = own->memoryType();
  } else {
    // In copy mode this imports the memory for the buffer, and `bound` is replaced below by the
    // image's own memory.
    CVReturn status = import(memory, hostRequirements_);
    if (status != kCVReturnSuccess) return status;
    bound = hostMemory_;
    boundType = hostMemoryType_;
    if (mode_ == TextureMode::Copy) {
      if (const VkResult result = vk.vkBindBufferMemory(device.handle(), buffer_, hostMemory_, 0);
          result != VK_SUCCESS) {
        return refuse(kCVReturnAllocationFailed, "vkBindBufferMemory", result);
      }
      // Runs before this image's work is added to `memory`, so the device work finished in there
      // is that of earlier images.
      status = takeImageMemory(memory);
      if (status != kCVReturnSuccess) return status;
      bound = imageMemory_->memory();
      boundType = imageMemory_->memoryType();
    }
  }
  if (const VkResult result = vk.vkBindImageMemory(device.handle(), image_, bound, 0); result != VK_SUCCESS)
    return refuse(kCVReturnAllocationFailed, "vkBindImageMemory", result);
  const VkImageViewCreateInfo viewInfo{
      .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
      .image = image_,
      .viewType = VK_IMAGE_VIEW_TYPE_2D,
      .format = handle_.format,
      .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
  };
  if (const VkResult result = vk.vkCreateImageView(device.handle(), &viewInfo, nullptr, &view_);
      result != VK_SUCCESS) {
    view_ = VK_NULL_HANDLE;
    return refuse(kCVReturnAllocationFailed, "vkCreateImageView", result);
  }
  // make_shared can throw, and an exception leaving this noexcept function would end the process.
  try {
    work_ = std::make_shared<ImageWork>(queue_, mode_, image_);
  } catch (const std::bad_alloc&) {
    return refuse(kCVReturnAllocationFailed, "no memory for the image's work record");
  }
  if (!work_->createSemaphore()) return refuse(kCVReturnAllocationFailed, "the image's semaphore");
  if (mode_ == TextureMode::Copy) {
    // Vulkan counts bufferRowLength in texels, so the 448-byte pitch of 4-byte texels is passed as
    // 112. The members left out are zero: the copy starts at the buffer's first byte and the
    // image's corner, with rows following each other at that length.
    work_->copyThrough(buffer_, {
                                    .bufferRowLength = copyRowTexels_,
                                    .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                    .imageExtent = handle_.extent,
                                });
  }
  // The image was created in the undefined layout, while the handle below announces the general
  // one.
  queue_->moveToGeneralLayout(*work_);

  handle_.version = LUNVARIS_VULKAN_IMAGE_VERSION;
  handle_.apiVersion = description.apiVersion;
  handle_.getInstanceProcAddr = description.getInstanceProcAddr;
  handle_.instance = description.instance;
  handle_.physicalDevice = description.physicalDevice;
  handle_.device = description.device;
  handle_.queueFamilyIndex = description.queueFamilyIndex;
  handle_.queue = description.queue;
  handle_.queueLock = description.queueLock;
  handle_.lockQueue = description.lockQueue;
  handle_.unlockQueue = description.unlockQueue;
  handle_.enabledInstanceExtensionCount = description.enabledInstanceExtensionCount;
  handle_.enabledInstanceExtensions = description.enabledInstanceExtensions;
  handle_.enabledDeviceExtensionCount = description.enabledDeviceExtensionCount;
  handle_.enabledDeviceExtensions = description.enabledDeviceExtensions;
  handle_.enabledFeatures = description.enabledFeatures;
  handle_.queueIndex = description.queueIndex;
  handle_.queueCount = description.queueCount;
  handle_.image = image_;
  handle_.imageView = view_;
  handle_.memory = bound;
  handle_.layout = VK_IMAGE_LAYOUT_GENERAL;
  // A renderer's own device may import the CPU's memory only where it is the image's.
  if (mode_ == TextureMode::Linear) {
    handle_.hostPointer = memory.bytes();
    handle_.allocationSize = memory.size();
    handle_.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  }
  handle_.memoryOffset = 0;
  handle_.workSemaphore = work_->semaphore();
  // A plain pointer, valid only while work_ or another owner keeps the record alive.
  handle_.work = work_.get();
  handle_.takeWorkValue = &ImageWork::takeWorkValue;
  handle_.vulkanDevice = &description;
  // The type of the memory the image itself is bound to; in copy mode that is imageMemory_'s, not
  // the imported memory's.
  handle_.memoryTypeIndex = boundType;
  handle_.memoryPropertyFlags = device.memoryFlags(boundType);
  handle_.beginAccess = &ImageWork::beginAccess;
  handle_.endAccess = &ImageWork::endAccess;
  if (!memory.addDeviceWork(work_))
    return refuse(kCVReturnAllocationFailed, "no memory to note the image's work");
  // Set only on success and not owned: it points into the caller's `memory`, and is null where the
  // memory was imported.
  deviceMemory_ = own;
  return kCVReturnSuccess;
}

// Narrows the choice in steps: alignment, then the types the driver allows for this address, then
// those the bound object accepts as well. Only then is an allocation counted and made.
CVReturn TextureImage::import(PixelMemory& memory, const VkMemoryRequirements& requirements) noexcept {
  const Device& device = queue_->device();
  const VulkanFunctions& vk = device.vk();
  const VkDeviceSize alignment = device.importAlignment();
  // As a number, so that remainders can be taken. With an alignment of 4096, a size of 8192 passes
  // and 10000 leaves 1808 and is refused; it is not rounded up, which would import bytes beyond
  // the memory.
  const auto address = reinterpret_cast<std::uintptr_t>(memory.bytes());
  // The memory must be imported whole.
  if (address % alignment != 0 || memory.size() % alignment != 0 || address % requirements.alignment != 0) {
    return refuse(kCVReturnPixelBufferNotMetalCompatible,
                  "the memory is not aligned as the device imports it");
  }
  VkMemoryHostPointerPropertiesEXT pointerProperties{
      .sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (const VkResult result = vk.vkGetMemoryHostPointerPropertiesEXT(
          device.handle(), VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, memory.bytes(),
          &pointerProperties);
      result != VK_SUCCESS) {
    return refuse(kCVReturnPixelBufferNotMetalCompatible, "vkGetMemoryHostPointerPropertiesEXT", result);
  }
  std::uint32_t type = 0;
  // Both masks must allow the type: 6 from the pointer and 12 from the requirements leave 4, so
  // only type 2 remains.
  if (!device.importableMemoryType(pointerProperties.memoryTypeBits & requirements.memoryTypeBits,
                                   memory.size(), type)) {
    return refuse(kCVReturnPixelBufferNotMetalCompatible, "no host-coherent memory type imports the memory");
  }
  const VkImportMemoryHostPointerInfoEXT import{
      .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
      .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
      .pHostPointer = memory.bytes(),
  };
  const VkMemoryAllocateInfo allocation{
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
      .pNext = &import,
      .allocationSize = memory.size(),
      .memoryTypeIndex = type,
  };
  // Counted before the call and given back if it fails, so the count matches the allocations that
  // exist. After success the destructor gives it back.
  if (!device.memoryCount().take())
    return refuse(kCVReturnAllocationFailed, "the device's maxMemoryAllocationCount is reached");
  if (const VkResult result = vk.vkAllocateMemory(device.handle(), &allocation, nullptr, &hostMemory_);
      result != VK_SUCCESS) {
    // Null keeps the destructor from freeing memory that was never allocated and giving the count
    // back twice.
    hostMemory_ = VK_NULL_HANDLE;
    device.memoryCount().giveBack();
    return refuse(kCVReturnAllocationFailed, "the import of host memory (vkAllocateMemory)", result);
  }
  hostMemoryType_ = type;
  return kCVReturnSuccess;
}

// Sharing needs the same device, format and extent, and memory the driver does not require
// dedicated. The cast gives null for no companion or one of another class, and both lead to a new
// allocation.
CVReturn TextureImage::takeImageMemory(PixelMemory& memory) noexcept {
  const Device& device = queue_->device();
  if (auto shared = std::dynamic_pointer_cast<ImageMemory>(memory.companion());
      shared != nullptr && shared->fits(device, handle_.format, handle_.extent)) {
    imageMemory_ = std::move(shared);
  } else {
    // A 64 by 64 image does not take a companion made for 128 by 128; it gets memory of its own,
    // sized from the requirements of image_.
    imageMemory_ = ImageMemory::make(queue_, image_, handle_.format, handle_.extent);
    if (imageMemory_ == nullptr)
      return refuse(kCVReturnAllocationFailed, "no memory of the device's own for the image");
    // Offered to the images to come; one made meanwhile by another thread is
    // taken instead, where it fits.
    auto chosen = std::dynamic_pointer_cast<ImageMemory>(memory.shareCompanion(imageMemory_));
    // When nothing fitting comes back, the memory made above stays in use by this image alone or
    // with those that find it later. Taking another's drops this image's hold on its own, which is
    // possible because nothing is bound to it yet.
    if (chosen != nullptr && chosen->fits(device, handle_.format, handle_.extent))
      imageMemory_ = std::move(chosen);
  }
  // The memory may hold what a renderer drew into another image of it: the
  // CPU's copy takes that first, as the new image's first upload writes the
  // CPU's copy into it.
  memory.finishDeviceWork();
  return kCVReturnSuccess;
}

}  // namespace lunvaris::platform::vulkan
