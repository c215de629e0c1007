// The software device: the CPU is the GPU and texels live in CPU memory.

#include <new>
#include <utility>

#include "platform/devices/DeviceBackend.h"
#include "platform/metal/MemoryTexture.h"
#include "platform/metal/PixelFormat.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {
namespace {

// Keeps no state that its methods change; each texture holds its own memory or a share of a pixel
// buffer's.
class SoftwareDevice final : public DeviceBackend {
 public:
  DeviceKind kind() const noexcept override { return DeviceKind::Software; }
  NSUInteger maxTextureSide() const noexcept override { return 16384; }
  // MTLCreateSystemDefaultDevice can therefore hand out the same device again while it is alive
  // and its kind is allowed.
  bool retired() const noexcept override { return false; }
  // Every pixel buffer gets the platform's shareable memory, which textures view.
  std::shared_ptr<PixelMemory> newSurfaceMemory(std::size_t, std::size_t, std::size_t&) noexcept override {
    // The stride argument is left alone, so the one CVPixelBufferCreate worked out stands.
    return nullptr;
  }
  bool copiesPixelsInProcessMemory() const noexcept override { return false; }

  MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor& descriptor) noexcept override {
    const NSUInteger pixelBytes = bytesPerPixel(descriptor.pixelFormat);
    // The side limit also keeps the product below small: 16384 x 16384 at 4 bytes a pixel is
    // 1073741824 bytes.
    if (pixelBytes == 0 || descriptor.width == 0 || descriptor.height == 0 ||
        descriptor.width > maxTextureSide() || descriptor.height > maxTextureSide()) {
      return nullptr;
    }
    // Rows are packed without padding, unlike those of a pixel buffer.
    const NSUInteger bytesPerRow = descriptor.width * pixelBytes;
    auto memory = PixelMemory::makePrivate(bytesPerRow * descriptor.height);
    if (memory == nullptr) return nullptr;
    return new (std::nothrow) MemoryTexture(std::move(memory), descriptor.pixelFormat, descriptor.width,
                                            descriptor.height, bytesPerRow);
  }

  CVReturn newTextureViewing(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                             NSUInteger height, NSUInteger bytesPerRow,
                             MTLTexture** textureOut) noexcept override {
    *textureOut = new (std::nothrow) MemoryTexture(std::move(memory), format, width, height, bytesPerRow);
    // Size, format and stride are taken as given; CVMetalTextureCacheCreateTextureFromImage has
    // checked them by then.
    return *textureOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
  }

 private:
  LiveObject<ObjectKind::Device> live_;
};

}  // namespace

// Null when the allocation fails, which MTLCreateSystemDefaultDevice passes on as no device.
DeviceBackend* makeSoftwareDevice() noexcept { return new (std::nothrow) SoftwareDevice(); }

}  // namespace lunvaris::platform
