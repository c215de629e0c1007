/*
 * Makes the Vulkan image of a texture in one of two ways. Outside copy mode it is a linear image
 * directly over the pixel buffer's memory, imported from the host or the device's own. In copy
 * mode it is an optimal image in ImageMemory, with a transfer buffer over the imported host memory
 * through which the pixels are copied. create() makes the Vulkan objects and records what they ask
 * of the CPU's memory; bind() then attaches the memory, makes the view and the ImageWork, and
 * completes the handle. What a failed step leaves behind is freed by the destructor.
 */
#include "platform/devices/vulkan/TextureImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <new>
#include <utility>

#include "platform/devices/vulkan/DeviceMemory.h"
#include "platform/devices/vulkan/ImageMemory.h"

namespace lunvaris::platform::vulkan {
TextureImage::TextureImage(std::shared_ptr<VulkanContext> context) noexcept : context_(std::move(context)) {}

// Nulling the source's image_ makes its destructor return before it touches the context_ it no
// longer has. The ImageWork keeps its place on the heap, so the work pointer inside the copied
// handle_ stays right.
TextureImage::TextureImage(TextureImage&& other) noexcept
    : context_(std::move(other.context_)),
      kind_(other.kind_),
      image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      imageMemory_(std::move(other.imageMemory_)),
      hostMemory_(std::exchange(other.hostMemory_, VK_NULL_HANDLE)),
      deviceMemory_(std::exchange(other.deviceMemory_, nullptr)),
      view_(std::exchange(other.view_, VK_NULL_HANDLE)),
      work_(std::move(other.work_)),
      rowPitch_(other.rowPitch_),
      copyRowTexels_(other.copyRowTexels_),
      imageOffset_(other.imageOffset_),
      hostRequirements_(other.hostRequirements_),
      handle_(other.handle_) {}

TextureImage::~TextureImage() {
  // In a child process the image is the parent's, and so is the driver.
  if (image_ == VK_NULL_HANDLE || !context_->ownedByThisProcess()) return;
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  // The context must let go of the image first: in copy mode its work also names buffer_,
  // destroyed below.
  if (work_ != nullptr) context_->release(*work_);
  if (view_ != VK_NULL_HANDLE) vk.vkDestroyImageView(device, view_, nullptr);
  // The image goes before the memory it is bound to. In copy mode that memory is held by
  // imageMemory_, a member destroyed only after this body has run, and it is freed when the last
  // image sharing it lets go.
  vk.vkDestroyImage(device, image_, nullptr);
  if (buffer_ != VK_NULL_HANDLE) vk.vkDestroyBuffer(device, buffer_, nullptr);
  // Set only by import(), whose take() this giveBack() answers. Freeing an import leaves the
  // host's bytes as they are.
  if (hostMemory_ != VK_NULL_HANDLE) {
    vk.vkFreeMemory(device, hostMemory_, nullptr);
    context_->memoryCount().giveBack();
  }
}

// copyRowPitch and texelBytes count only in copy mode, where the rows are the caller's; otherwise
// the device lays them out. In copy mode the pitch must be a whole number of texels and hold the
// width. For 100 texels of 4 bytes, a pitch of 448 passes (112 texels), 450 is refused (2 bytes
// over) and 384 is refused (96 texels). The zero check stands first because the tests after it
// divide by texelBytes.
CVReturn TextureImage::create(VkFormat format, std::uint32_t width, std::uint32_t height, Memory memory,
                              VkDeviceSize copyRowPitch, VkDeviceSize texelBytes) noexcept {
  kind_ = memory;
  const bool copied = memory == Memory::Copied;
  const VkExternalMemoryHandleTypeFlagBits handleType =
      memory == Memory::Exported ? VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT
                                 : VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  if (copied ? texelBytes == 0 || copyRowPitch % texelBytes != 0 || copyRowPitch / texelBytes < width ||
                   !context_->canMakeOptimal(format, kUsage, width, height)
             : !context_->canBind(format, kUsage, width, height, handleType)) {
    return kCVReturnPixelBufferNotMetalCompatible;
  }
  // Chained to the image only outside copy mode; a copy-mode image lives in ordinary device
  // memory, and its buffer carries the external handle type instead.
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
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  if (vk.vkCreateImage(device, &info, nullptr, &image_) != VK_SUCCESS) {
    // Kept null, as the destructor takes a non-null image_ for one that exists.
    image_ = VK_NULL_HANDLE;
    return kCVReturnAllocationFailed;
  }
  if (copied) {
    // The buffer holds exactly the rows; the CPU's memory is imported whole.
    const VkExternalMemoryBufferCreateInfo hostBuffer{
        .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO,
        .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
    };
    // The size is worked out in 64 bits, as VkDeviceSize is. A pitch of 448 over 50 rows gives
    // 22400 bytes.
    const VkBufferCreateInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = &hostBuffer,
        .size = copyRowPitch * height,
        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    if (vk.vkCreateBuffer(device, &bufferInfo, nullptr, &buffer_) != VK_SUCCESS) {
      buffer_ = VK_NULL_HANDLE;
      return kCVReturnAllocationFailed;
    }
    // In copy mode the buffer, not the image, lies over the CPU's memory, so the size, alignment
    // and types bind() checks are the buffer's. The image's own needs are asked for in
    // ImageMemory::make().
    vk.vkGetBufferMemoryRequirements(device, buffer_, &hostRequirements_);
    rowPitch_ = copyRowPitch;
    // Vulkan takes a buffer's row length in texels, not bytes: 448 / 4 gives 112.
    copyRowTexels_ = static_cast<std::uint32_t>(copyRowPitch / texelBytes);
  } else {
    VkSubresourceLayout layout{};
    const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    // This query is for linear images, so it stays out of the copy-mode branch, whose image is
    // optimal.
    vk.vkGetImageSubresourceLayout(device, image_, &level0, &layout);
    vk.vkGetImageMemoryRequirements(device, image_, &hostRequirements_);
    rowPitch_ = layout.rowPitch;
    imageOffset_ = layout.offset;
  }
  handle_.format = format;
  handle_.extent = info.extent;
  handle_.tiling = info.tiling;
  handle_.usage = info.usage;
  handle_.rowPitch = rowPitch_;
  return kCVReturnSuccess;
}

CVReturn TextureImage::bind(PixelMemory& memory) noexcept {
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  // The pixels must lie inside the memory, at its start.
  if (imageOffset_ != 0 || hostRequirements_.size > memory.size())
    return kCVReturnPixelBufferNotMetalCompatible;
  const DeviceMemory* own = DeviceMemory::of(memory, *context_);
  // The device's own memory goes with Exported and with nothing else, so copy mode too is refused
  // over it: its buffer was created for a host allocation.
  if ((own != nullptr) != (kind_ == Memory::Exported)) return kCVReturnPixelBufferNotMetalCompatible;
  VkDeviceMemory bound = VK_NULL_HANDLE;
  if (own != nullptr) {
    // Tests the bit of the memory's type: type 2 is 0b100, which a mask of 0b0110 allows and
    // 0b1010 does not.
    if ((hostRequirements_.memoryTypeBits & (1u << own->memoryType())) == 0)
      return kCVReturnPixelBufferNotMetalCompatible;
    bound = own->memory();
  } else {
    // hostRequirements_ describes whichever object lies over the CPU's memory, so one import
    // serves both the linear image and the copy buffer.
    CVReturn status = import(memory, hostRequirements_);
    if (status != kCVReturnSuccess) return status;
    bound = hostMemory_;
    if (kind_ == Memory::Copied) {
      if (vk.vkBindBufferMemory(device, buffer_, hostMemory_, 0) != VK_SUCCESS)
        return kCVReturnAllocationFailed;
      // Must run while the image is still unbound: new memory may be dedicated to it, and the
      // handle bound below comes from here.
      status = takeImageMemory(memory);
      if (status != kCVReturnSuccess) return status;
      bound = imageMemory_->memory();
    }
  }
  // In copy mode other images may already be bound to this same memory at offset 0, which is why
  // create() sets the alias flag.
  if (vk.vkBindImageMemory(device, image_, bound, 0) != VK_SUCCESS) return kCVReturnAllocationFailed;
  const VkImageViewCreateInfo viewInfo{
      .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
      .image = image_,
      .viewType = VK_IMAGE_VIEW_TYPE_2D,
      .format = handle_.format,
      .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
  };
  if (vk.vkCreateImageView(device, &viewInfo, nullptr, &view_) != VK_SUCCESS) {
    view_ = VK_NULL_HANDLE;
    return kCVReturnAllocationFailed;
  }
  try {
    work_ = std::make_shared<ImageWork>(context_, image_);
  } catch (const std::bad_alloc&) {
    return kCVReturnAllocationFailed;
  }
  if (!work_->createSemaphore()) return kCVReturnAllocationFailed;
  if (kind_ == Memory::Copied) {
    // Given before the layout move is asked for, so that the context already knows the buffer when
    // it takes the work on. The members left zero mean that the pixels start at the buffer's first
    // byte and that its rows follow one another with none between images.
    work_->copyThrough(buffer_, {
                                    .bufferRowLength = copyRowTexels_,
                                    .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                    .imageExtent = handle_.extent,
                                });
  }
  context_->moveToGeneralLayout(*work_);

  context_->describe(handle_);
  handle_.version = LUNVARIS_VULKAN_IMAGE_VERSION;
  handle_.image = image_;
  handle_.imageView = view_;
  handle_.memory = bound;
  handle_.layout = VK_IMAGE_LAYOUT_GENERAL;
  // A renderer's own device may import the CPU's memory only where it is the image's.
  if (kind_ != Memory::Copied) {
    handle_.hostPointer = memory.bytes();
    handle_.allocationSize = memory.size();
    handle_.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  }
  handle_.memoryOffset = 0;
  handle_.workSemaphore = work_->semaphore();
  // Not an owner: the pointer is good only while the ImageWork lives, and takeWorkValue() casts it
  // back to that type.
  handle_.work = work_.get();
  handle_.takeWorkValue = &ImageWork::takeWorkValue;
  // From here on the memory can have this image's work finished before the CPU touches the pixels,
  // so the work must be complete by now. In copy mode that finish may also copy the image back
  // into the CPU's memory.
  if (!memory.addDeviceWork(work_)) return kCVReturnAllocationFailed;
  deviceMemory_ = own;
  return kCVReturnSuccess;
}

CVReturn TextureImage::import(PixelMemory& memory, const VkMemoryRequirements& requirements) noexcept {
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  const VkDeviceSize alignment = context_->importAlignment();
  // The address and the size must both be multiples of the device's import alignment. At 4096, the
  // 22400 bytes of rows above need memory of at least 24576 bytes, six whole units, all of which
  // is imported. The object over it starts at offset 0, so its alignment is asked of the address
  // itself.
  const auto address = reinterpret_cast<std::uintptr_t>(memory.bytes());
  // The memory must be imported whole.
  if (address % alignment != 0 || memory.size() % alignment != 0 || address % requirements.alignment != 0) {
    return kCVReturnPixelBufferNotMetalCompatible;
  }
  VkMemoryHostPointerPropertiesEXT pointerProperties{
      .sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  // A memory type is usable only if the pointer and the object both allow it: masks 0b0011 and
  // 0b0110 leave type 1.
  std::uint32_t type = 0;
  if (vk.vkGetMemoryHostPointerPropertiesEXT(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                             memory.bytes(), &pointerProperties) != VK_SUCCESS ||
      !context_->importableMemoryType(pointerProperties.memoryTypeBits & requirements.memoryTypeBits,
                                      memory.size(), type)) {
    return kCVReturnPixelBufferNotMetalCompatible;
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
  // Taken before the allocation and given back if that fails, so the count never falls behind what
  // the driver holds.
  if (!context_->memoryCount().take()) return kCVReturnAllocationFailed;
  if (vk.vkAllocateMemory(device, &allocation, nullptr, &hostMemory_) != VK_SUCCESS) {
    // A handle left here would be freed, and its count given back again, by the destructor.
    hostMemory_ = VK_NULL_HANDLE;
    context_->memoryCount().giveBack();
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

// Images that fit the companion memory join it, so that they show the same pixels. Otherwise the
// image gets memory of its own: where there is no companion, where it is not an ImageMemory, where
// format or size differ, or where the driver wants it dedicated to one image.
CVReturn TextureImage::takeImageMemory(PixelMemory& memory) noexcept {
  if (auto shared = std::dynamic_pointer_cast<ImageMemory>(memory.companion());
      shared != nullptr && shared->fits(*context_, handle_.format, handle_.extent)) {
    // fits() compares only context, format and extent because create() gives copy-mode images the
    // same values for everything else. A creation parameter that varied between them would have to
    // be compared there too.
    imageMemory_ = std::move(shared);
  } else {
    imageMemory_ = ImageMemory::make(context_, image_, handle_.format, handle_.extent);
    if (imageMemory_ == nullptr) return kCVReturnAllocationFailed;
    // Offered to the images to come; one made meanwhile by another thread is
    // taken instead, where it fits.
    auto chosen = std::dynamic_pointer_cast<ImageMemory>(memory.shareCompanion(imageMemory_));
    // A companion that does not fit is passed over, and the image keeps the memory just made for
    // it.
    if (chosen != nullptr && chosen->fits(*context_, handle_.format, handle_.extent))
      imageMemory_ = std::move(chosen);
  }
  // The memory may hold what a renderer drew into another image of it: the
  // CPU's copy takes that first, as the new image's first upload writes the
  // CPU's copy into it.
  memory.finishDeviceWork();
  return kCVReturnSuccess;
}

}  // namespace lunvaris::platform::vulkan
