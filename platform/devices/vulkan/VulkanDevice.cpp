// The Vulkan device: every texture is a Vulkan image of the pixel memory the
// CPU sees, so that a renderer draws into it and the CPU reads and writes the
// same pixels: a linear image over that memory, with no copy, or, in copy mode
// (TextureMode.h), an optimal image that the library copies to and from it.

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/DeviceLoss.h"
#include "platform/devices/vulkan/DeviceMemory.h"
#include "platform/devices/vulkan/TextureImage.h"
#include "platform/devices/vulkan/VulkanContext.h"
#include "platform/metal/DeviceBackend.h"
#include "platform/metal/MemoryTexture.h"
#include "platform/metal/PixelFormat.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {
namespace {

using vulkan::DeviceMemory;
using vulkan::TextureImage;
using vulkan::VulkanContext;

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

// A texture whose texels are both CPU memory and a Vulkan image. The image is
// let go before the memory (a member goes before the base that holds it).
class VulkanTexture final : public MemoryTexture {
 public:
  VulkanTexture(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                NSUInteger height, TextureImage image) noexcept
      : MemoryTexture(std::move(memory), format, width, height, image.rowPitch()), image_(std::move(image)) {}

  const LunvarisVulkanImage& vulkanImage() const noexcept { return image_.handle(); }

  /// What OpenGL needs to import the texture's memory, with a new descriptor;
  /// false, with none, where the memory is not the device's own.
  bool exportMemory(LunvarisExportedMemory& exported) const noexcept {
    const DeviceMemory* memory = image_.deviceMemory();
    if (memory == nullptr) return false;
    const int fd = memory->exportFd();
    if (fd < 0) return false;
    const LunvarisVulkanImage& image = image_.handle();
    exported.fd = fd;
    exported.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    exported.size = memory->size();
    exported.offset = image.memoryOffset;
    exported.rowPitch = image.rowPitch;
    exported.width = image.extent.width;
    exported.height = image.extent.height;
    exported.format = image.format;
    std::memcpy(exported.deviceUUID, memory->context().deviceUUID(), VK_UUID_SIZE);
    std::memcpy(exported.driverUUID, memory->context().driverUUID(), VK_UUID_SIZE);
    return true;
  }

 private:
  TextureImage image_;
};

class VulkanDevice final : public DeviceBackend {
 public:
  explicit VulkanDevice(std::shared_ptr<VulkanContext> context) noexcept : context_(std::move(context)) {}

  // The device's own limit: drivers do not all refuse larger images themselves.
  NSUInteger maxTextureSide() const noexcept override { return context_->maxImageSide(); }
  DeviceKind kind() const noexcept override { return DeviceKind::Vulkan; }
  bool copiesPixelsInProcessMemory() const noexcept override {
    return context_->mode() == vulkan::TextureMode::Copy && context_->memoryIsTheCpus();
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
    // A lost device, or a child process's inherited one, gives no memory either.
    if (vulkanDeviceRetired() || width > maxTextureSide() || height > maxTextureSide()) return nullptr;
    VkDeviceSize rowPitch = 0;
    auto memory = DeviceMemory::make(context_, VK_FORMAT_B8G8R8A8_UNORM, static_cast<std::uint32_t>(width),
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
  // mode), rows of the pixel-buffer alignment in copy mode.
  CVReturn make(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                NSUInteger height, NSUInteger bytesPerRow, MTLTexture** textureOut) noexcept {
    *textureOut = nullptr;
    // A lost device, or a child process's inherited one, makes nothing more.
    if (vulkanDeviceRetired()) return kCVReturnError;
    const VkFormat imageFormat = vulkanFormat(format);
    if (imageFormat == VK_FORMAT_UNDEFINED) return kCVReturnInvalidPixelFormat;
    const auto imageWidth = static_cast<std::uint32_t>(width);
    const auto imageHeight = static_cast<std::uint32_t>(height);
    const bool givenMemory = memory != nullptr;
    const bool copied = context_->mode() == vulkan::TextureMode::Copy;
    if (!givenMemory && !copied) {
      VkDeviceSize rowPitch = 0;
      memory = DeviceMemory::make(context_, imageFormat, imageWidth, imageHeight, rowPitch);
    }
    const bool deviceMemory = memory != nullptr && DeviceMemory::of(*memory, *context_) != nullptr;
    const NSUInteger copyRowPitch = givenMemory ? bytesPerRow
                                                : (width * bytesPerPixel(format) + kPixelRowAlignment - 1) /
                                                      kPixelRowAlignment * kPixelRowAlignment;
    TextureImage image(context_);
    CVReturn status = image.create(imageFormat, imageWidth, imageHeight,
                                   copied         ? TextureImage::Memory::Copied
                                   : deviceMemory ? TextureImage::Memory::Exported
                                                  : TextureImage::Memory::Imported,
                                   copyRowPitch, bytesPerPixel(format));
    if (status != kCVReturnSuccess) return status;
    if (memory == nullptr) {
      const std::size_t granule = std::max<std::size_t>(pageSize(), context_->importAlignment());
      const std::size_t bytes = (image.requiredBytes() + granule - 1) / granule * granule;
      memory = PixelMemory::makeShareable(bytes);
      if (memory == nullptr) return kCVReturnAllocationFailed;
    } else if (givenMemory && image.rowPitch() != bytesPerRow) {
      return kCVReturnPixelBufferNotMetalCompatible;
    }
    status = image.bind(*memory);
    if (status != kCVReturnSuccess) return status;
    *textureOut =
        new (std::nothrow) VulkanTexture(std::move(memory), format, width, height, std::move(image));
    return *textureOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
  }

  LiveObject<ObjectKind::Device> live_;
  std::shared_ptr<VulkanContext> context_;
};

}  // namespace

DeviceBackend* makeVulkanDevice() noexcept {
  if (vulkanDeviceRetired()) return nullptr;
  std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  if (context == nullptr) return nullptr;
  return new (std::nothrow) VulkanDevice(std::move(context));
}

bool vulkanDeviceRetired() noexcept { return vulkan::deviceLost() || VulkanContext::inheritedThroughFork(); }

bool endVulkanDevice() noexcept { return VulkanContext::endUnheld(); }

}  // namespace lunvaris::platform

void LunvarisVulkanDeviceLost(VkDevice device) {
  using lunvaris::platform::vulkan::VulkanContext;
  // Only the process's own device; asking for it makes none.
  if (device == VK_NULL_HANDLE || lunvaris::platform::vulkanDeviceRetired()) return;
  const std::shared_ptr<VulkanContext> context = VulkanContext::shared();
  if (context != nullptr && context->device() == device) {
    lunvaris::platform::vulkan::noticeDeviceLoss(VK_ERROR_DEVICE_LOST);
  }
}

const LunvarisVulkanImage* MTLTextureGetVulkanImage(const MTLTexture* texture) {
  // Any address a host hands in: only a live texture is asked what it is.
  const auto* vulkanTexture = dynamic_cast<const lunvaris::platform::VulkanTexture*>(
      lunvaris::platform::liveObject<const MTLTexture>(texture));
  return vulkanTexture == nullptr ? nullptr : &vulkanTexture->vulkanImage();
}

int MTLTextureExportMemory(const MTLTexture* texture, LunvarisExportedMemory* exported) {
  if (exported == nullptr || exported->version < 1) return 0;
  const auto* vulkanTexture = dynamic_cast<const lunvaris::platform::VulkanTexture*>(
      lunvaris::platform::liveObject<const MTLTexture>(texture));
  return vulkanTexture != nullptr && vulkanTexture->exportMemory(*exported) ? 1 : 0;
}
