/*
 * Lays a linear Vulkan image over memory the CPU also sees, and describes it to renderers in a
 * LunvarisVulkanImage. create() makes the unbound image and asks the device for its row pitch,
 * size and memory types, from which a caller can find memory to match. bind() takes that memory,
 * imports it if it is the host's, then adds the view, the ImageWork and the rest of the handle.
 * When a step fails, what was made before it stays in the members for the destructor to free.
 * bind() needs a create() that succeeded, and Vulkan lets an image be bound to memory only once.
 */
#include "platform/devices/vulkan/ImportedImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <new>
#include <utility>

#include "platform/devices/vulkan/DeviceMemory.h"

namespace lunvaris::platform::vulkan {

ImportedImage::ImportedImage(std::shared_ptr<VulkanContext> context) noexcept
    : context_(std::move(context)) {}

// The handles are exchanged for null so that the source's destructor returns at its image_ check,
// before it would use the context_ moved out of it. handle_ can be copied as it stands: its
// pointers lead to the pixels and to the ImageWork on the heap, not into the ImportedImage itself.
ImportedImage::ImportedImage(ImportedImage&& other) noexcept
    : context_(std::move(other.context_)),
      image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      handleType_(other.handleType_),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      deviceMemory_(std::exchange(other.deviceMemory_, nullptr)),
      view_(std::exchange(other.view_, VK_NULL_HANDLE)),
      work_(std::move(other.work_)),
      layout_(other.layout_),
      requirements_(other.requirements_),
      handle_(other.handle_) {}

ImportedImage::~ImportedImage() {
  // In a child process the image is the parent's, and so is the driver.
  if (image_ == VK_NULL_HANDLE || !context_->ownedByThisProcess()) return;
  const VulkanFunctions& vk = context_->vk();
  // The queue must be done with the image before any part of it goes. work_ is null where bind()
  // stopped before making it, or dropped it when the layout move failed.
  if (work_ != nullptr) context_->release(*work_);
  if (view_ != VK_NULL_HANDLE) vk.vkDestroyImageView(context_->device(), view_, nullptr);
  vk.vkDestroyImage(context_->device(), image_, nullptr);
  // Only import() sets memory_, so the giveBack() here answers the take() there. Memory of the
  // device's own is never in memory_ and is left to its DeviceMemory.
  if (memory_ != VK_NULL_HANDLE) {
    vk.vkFreeMemory(context_->device(), memory_, nullptr);
    context_->memoryCount().giveBack();
  }
}

CVReturn ImportedImage::create(VkFormat format, std::uint32_t width, std::uint32_t height,
                               VkExternalMemoryHandleTypeFlagBits handleType) noexcept {
  // Asked while image_ is still null, so a refusal leaves the destructor nothing to do.
  if (!context_->canBind(format, kUsage, width, height, handleType))
    return kCVReturnPixelBufferNotMetalCompatible;
  handleType_ = handleType;
  const VkExternalMemoryImageCreateInfo external{
      .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
      .handleTypes = handleType,
  };
  // Images over external memory start undefined; bind() moves them to general.
  const VkImageCreateInfo info{
      .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
      .pNext = &external,
      .imageType = VK_IMAGE_TYPE_2D,
      .format = format,
      .extent = {width, height, 1},
      .mipLevels = 1,
      .arrayLayers = 1,
      .samples = VK_SAMPLE_COUNT_1_BIT,
      .tiling = VK_IMAGE_TILING_LINEAR,
      .usage = kUsage,
      .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
  };
  const VulkanFunctions& vk = context_->vk();
  if (vk.vkCreateImage(context_->device(), &info, nullptr, &image_) != VK_SUCCESS) {
    // The destructor goes by image_, which must not keep a handle that was never made.
    image_ = VK_NULL_HANDLE;
    return kCVReturnAllocationFailed;
  }
  const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
  // Vulkan answers this for linear images; the row pitch is the device's choice and may be wider
  // than the pixels need.
  vk.vkGetImageSubresourceLayout(context_->device(), image_, &level0, &layout_);
  vk.vkGetImageMemoryRequirements(context_->device(), image_, &requirements_);
  // What is known of the handle without memory; bind() fills in the rest.
  handle_.format = format;
  handle_.extent = info.extent;
  handle_.tiling = info.tiling;
  handle_.usage = info.usage;
  handle_.rowPitch = layout_.rowPitch;
  return kCVReturnSuccess;
}

CVReturn ImportedImage::bind(PixelMemory& memory) noexcept {
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  // The image must lie inside the memory, at its start.
  if (layout_.offset != 0 || requirements_.size > memory.size())
    return kCVReturnPixelBufferNotMetalCompatible;
  const DeviceMemory* own = DeviceMemory::of(memory, *context_);
  // The image was created for one kind of memory and takes no other: opaque fd needs the device's
  // own, a host allocation needs memory that is not. Either mismatch makes the two sides differ.
  if ((own != nullptr) != (handleType_ == VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT)) {
    return kCVReturnPixelBufferNotMetalCompatible;
  }
  VkDeviceMemory bound = VK_NULL_HANDLE;
  if (own != nullptr) {
    // Bit n stands for memory type n. With memoryTypeBits 0b1010, type 3 passes (1 << 3 is 0b1000)
    // and type 2 is refused.
    if ((requirements_.memoryTypeBits & (1u << own->memoryType())) == 0)
      return kCVReturnPixelBufferNotMetalCompatible;
    bound = own->memory();
  } else {
    const CVReturn status = import(memory);
    if (status != kCVReturnSuccess) return status;
    bound = memory_;
  }
  // Offset 0 suits any alignment the image asks for, and is the memoryOffset the handle reports
  // below.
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
  if (!context_->moveToGeneralLayout(*work_)) {
    // Dropped here so that the destructor skips release() for it.
    work_ = nullptr;
    return kCVReturnAllocationFailed;
  }

  context_->describe(handle_);
  handle_.version = LUNVARIS_VULKAN_IMAGE_VERSION;
  handle_.image = image_;
  handle_.imageView = view_;
  handle_.memory = bound;
  handle_.layout = VK_IMAGE_LAYOUT_GENERAL;
  handle_.hostPointer = memory.bytes();
  handle_.allocationSize = memory.size();
  handle_.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  handle_.memoryOffset = 0;
  handle_.workSemaphore = work_->semaphore();
  // A plain pointer that owns nothing: takeWorkValue() casts it back to an ImageWork, so a
  // renderer may use it only while the work lives.
  handle_.work = work_.get();
  handle_.takeWorkValue = &ImageWork::takeWorkValue;
  // Comes last, once the work has its semaphore and its layout move, because from here on the
  // memory may ask it to finish before a CPU access.
  if (!memory.addDeviceWork(work_)) return kCVReturnAllocationFailed;
  deviceMemory_ = own;
  return kCVReturnSuccess;
}

CVReturn ImportedImage::import(PixelMemory& memory) noexcept {
  const VulkanFunctions& vk = context_->vk();
  const VkDevice device = context_->device();
  const VkDeviceSize alignment = context_->importAlignment();
  // Vulkan imports host memory only at an aligned address and in a multiple of that alignment.
  // With an alignment of 4096, 12288 bytes pass and 10000 do not (1808 over). The image starts at
  // the memory's first byte, so the address must suit the image's own alignment too.
  const auto address = reinterpret_cast<std::uintptr_t>(memory.bytes());
  // The memory must be imported whole.
  if (address % alignment != 0 || memory.size() % alignment != 0 || address % requirements_.alignment != 0) {
    return kCVReturnPixelBufferNotMetalCompatible;
  }
  VkMemoryHostPointerPropertiesEXT pointerProperties{
      .sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  // The type must suit both the pointer and the image, hence the AND of their masks: 0b0110 and
  // 0b1100 leave only type 2.
  std::uint32_t type = 0;
  if (vk.vkGetMemoryHostPointerPropertiesEXT(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                             memory.bytes(), &pointerProperties) != VK_SUCCESS ||
      !context_->importableMemoryType(pointerProperties.memoryTypeBits & requirements_.memoryTypeBits,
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
  // Counted before the driver is asked, so that threads allocating at once cannot pass the
  // device's limit together; a failed allocation gives its count back.
  if (!context_->memoryCount().take()) return kCVReturnAllocationFailed;
  if (vk.vkAllocateMemory(device, &allocation, nullptr, &memory_) != VK_SUCCESS) {
    // Null again, or the destructor would free it and give the count back a second time.
    memory_ = VK_NULL_HANDLE;
    context_->memoryCount().giveBack();
    return kCVReturnAllocationFailed;
  }
  return kCVReturnSuccess;
}

}  // namespace lunvaris::platform::vulkan
