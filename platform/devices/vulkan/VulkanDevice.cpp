// The Vulkan device: every texture is a Vulkan image of the pixel memory the
// CPU sees, so that a renderer draws into it and the CPU reads and writes the
// same pixels: a linear image over that memory, with no copy, or, in copy mode
// (device/TextureMode.h), an optimal image that the library copies to and from it.

#include <algorithm>
#include <new>
#include <utility>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/DeviceBackend.h"
#include "platform/devices/vulkan/VulkanTexture.h"
#include "platform/devices/vulkan/api/DeviceLoss.h"
#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/choice/VulkanContext.h"
#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/image/DeviceMemory.h"
#include "platform/devices/vulkan/image/TextureImage.h"
#include "platform/metal/PixelFormat.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {
namespace {

using vulkan::DeviceMemory;
using vulkan::TextureImage;
using vulkan::TextureMode;
using vulkan::VulkanContext;
using vulkan::VulkanTexture;

VkFormat vulkanFormat(MTLPixelFormat format) noexcept {
  switch (format) {
    case MTLPixelFormatR8Unorm:
      return VK_FORMAT_R8_UNORM;
    case MTLPixelFormatRGBA8Unorm:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case MTLPixelFormatBGRA8Unorm:
      return VK_FORMAT_B8G8R8A8_UNORM;
    case MTLPixelFormatRGBA16Float:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case MTLPixelFormatInvalid:
      break;
  }
  return VK_FORMAT_UNDEFINED;
}

// Whether the process's Vulkan device makes no more textures: it was lost,
// this is a child process that inherited it through fork, or the process is
// ending it.
bool vulkanDeviceRetired() noexcept {
  return vulkan::deviceLost() || VulkanContext::inheritedThroughFork() || vulkan::DeviceUse::closed();
}

// Why it makes no more textures, for a reason that names it.
const char* whyRetired() noexcept {
  return vulkan::deviceLost()                    ? "lost"
         : VulkanContext::inheritedThroughFork() ? "the parent process's (inherited through fork)"
                                                 : "ended: the process is exiting";
}

class VulkanDevice final : public DeviceBackend {
 public:
  explicit VulkanDevice(std::shared_ptr<VulkanContext> context) noexcept
      : context_(std::move(context)), queue_(context_->queue()) {}

  DeviceKind kind() const noexcept override { return DeviceKind::Vulkan; }
  // The device's own limit: drivers do not all refuse larger images themselves.
  NSUInteger maxTextureSide() const noexcept override { return context_->device().maxImageSide(); }
  bool retired() const noexcept override { return vulkanDeviceRetired(); }
  bool copiesPixelsInProcessMemory() const noexcept override {
    return context_->mode() == TextureMode::Copy && context_->device().memoryIsTheCpus();
  }

  MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor& descriptor) noexcept override {
    if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > maxTextureSide() ||
        descriptor.height > maxTextureSide()) {
      return nullptr;
    }
    MTLTexture* texture = nullptr;
    make(nullptr, descriptor.pixelFormat, descriptor.width, descriptor.height, 0, &texture);
    return texture;
  }

  std::shared_ptr<PixelMemory> newSurfaceMemory(std::size_t width, std::size_t height,
                                                std::size_t& bytesPerRow) noexcept override {
    const vulkan::DeviceUse use;
    // A lost device, a child process's inherited one, or one the process is
    // ending gives no memory either.
    if (!use || !context_->exportsMemory() || vulkanDeviceRetired() || width > maxTextureSide() ||
        height > maxTextureSide()) {
      return nullptr;
    }
    VkDeviceSize rowPitch = 0;
    auto memory = DeviceMemory::make(queue_, VK_FORMAT_B8G8R8A8_UNORM, static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), rowPitch);
    if (memory != nullptr) bytesPerRow = rowPitch;
    return memory;
  }

  CVReturn newTextureViewing(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                             NSUInteger height, NSUInteger bytesPerRow,
                             MTLTexture** textureOut) noexcept override {
    return make(std::move(memory), format, width, height, bytesPerRow, textureOut);
  }

 private:
  // Over `memory` with rows `bytesPerRow` apart, or, without memory, over new
  // memory laid out as the device likes: its own where it has it (in linear
  // mode), rows of the pixel-buffer alignment in copy mode. A refusal keeps its reason.
  CVReturn make(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                NSUInteger height, NSUInteger bytesPerRow, MTLTexture** textureOut) noexcept {
    *textureOut = nullptr;
    // What a refusal of the image's memory noted is this texture's alone.
    forgetCause();
    // A lost device, a child process's inherited one, or one the process is
    // ending makes nothing more.
    const vulkan::DeviceUse use;
    if (!use || vulkanDeviceRetired()) {
      keepReason(Refusal::Texture, "%lu x %lu: the Vulkan device is %s", width, height, whyRetired());
      return kCVReturnError;
    }
    const VkFormat imageFormat = vulkanFormat(format);
    if (imageFormat == VK_FORMAT_UNDEFINED) {
      keepReason(Refusal::Texture, "%lu x %lu: no Vulkan format for pixel format %lu", width, height,
                 static_cast<NSUInteger>(format));
      return kCVReturnInvalidPixelFormat;
    }
    const auto imageWidth = static_cast<std::uint32_t>(width);
    const auto imageHeight = static_cast<std::uint32_t>(height);
    const bool givenMemory = memory != nullptr;
    const TextureMode mode = context_->mode();
    if (!givenMemory && mode == TextureMode::Linear && context_->exportsMemory()) {
      VkDeviceSize rowPitch = 0;
      memory = DeviceMemory::make(queue_, imageFormat, imageWidth, imageHeight, rowPitch);
    }
    const bool deviceOwned = memory != nullptr && DeviceMemory::of(*memory, context_->device()) != nullptr;
    const NSUInteger copyRowPitch = givenMemory ? bytesPerRow
                                                : (width * bytesPerPixel(format) + kPixelRowAlignment - 1) /
                                                      kPixelRowAlignment * kPixelRowAlignment;
    TextureImage image(queue_);
    CVReturn status =
        image.create(imageFormat, imageWidth, imageHeight, mode,
                     deviceOwned ? TextureImage::CpuMemory::DeviceOwned : TextureImage::CpuMemory::Imported,
                     copyRowPitch, bytesPerPixel(format));
    if (status != kCVReturnSuccess) return refused(image, width, height, status);
    if (memory == nullptr) {
      const std::size_t granule = std::max<std::size_t>(pageSize(), context_->device().importAlignment());
      // Every row whole, the last one's padding too: a CPU renderer may write it.
      const std::size_t bytes =
          (std::max<std::size_t>(image.requiredBytes(), image.rowPitch() * height) + granule - 1) / granule *
          granule;
      memory = PixelMemory::makeShareable(bytes);
      if (memory == nullptr) {
        keepReasonWithCause(Refusal::Texture, "%lu x %lu: no memory for the texture", width, height);
        return kCVReturnAllocationFailed;
      }
    } else if (givenMemory && image.rowPitch() != bytesPerRow) {
      keepReason(Refusal::Texture,
                 "%lu x %lu: the device's rows are %llu bytes apart, the pixel buffer's %lu", width, height,
                 static_cast<unsigned long long>(image.rowPitch()), bytesPerRow);
      return kCVReturnPixelBufferNotMetalCompatible;
    }
    status = image.bind(*memory, context_->description());
    if (status != kCVReturnSuccess) return refused(image, width, height, status);
    *textureOut =
        new (std::nothrow) VulkanTexture(std::move(memory), format, width, height, std::move(image));
    return *textureOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
  }

  static CVReturn refused(const TextureImage& image, NSUInteger width, NSUInteger height,
                          CVReturn status) noexcept {
    if (image.whyResult() == VK_SUCCESS) {
      keepReasonWithCause(Refusal::Texture, "%lu x %lu: %s", width, height, image.why());
    } else {
      keepReasonWithCause(Refusal::Texture, "%lu x %lu: %s: %s", width, height, image.why(),
                          vulkan::resultName(image.whyResult()));
    }
    return status;
  }

  LiveObject<ObjectKind::Device> live_;
  std::shared_ptr<VulkanContext> context_;
  std::shared_ptr<vulkan::SharedQueue> queue_;
};

}  // namespace

DeviceBackend* makeVulkanDevice() noexcept {
  if (vulkanDeviceRetired()) {
    keepReason(Refusal::Device, "the process's Vulkan device is %s", whyRetired());
    return nullptr;
  }
  // Where there is none, the choice kept why.
  std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  if (context == nullptr) return nullptr;
  auto* device = new (std::nothrow) VulkanDevice(std::move(context));
  if (device == nullptr) keepReason(Refusal::Device, "no memory for the Vulkan device object");
  return device;
}

}  // namespace lunvaris::platform

const LunvarisVulkanDevice* LunvarisGetVulkanDevice(void) {
  using lunvaris::platform::vulkan::VulkanContext;
  if (lunvaris::platform::vulkanDeviceRetired()) return nullptr;
  const std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  // The process keeps the context until it ends.
  return context == nullptr ? nullptr : &context->description();
}

void LunvarisVulkanDeviceLost(VkDevice device) {
  using lunvaris::platform::vulkan::VulkanContext;
  // Only the process's own device; asking for it makes none.
  if (device == VK_NULL_HANDLE || lunvaris::platform::vulkanDeviceRetired()) return;
  const std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  if (context != nullptr && context->device().handle() == device) {
    lunvaris::platform::vulkan::noticeDeviceLoss(VK_ERROR_DEVICE_LOST);
  }
}
