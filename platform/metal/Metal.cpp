// The base objects of Metal and what the platform knows of pixel formats.

#include "LunvarisTexture/platform/Metal.h"

#include "platform/metal/PixelFormat.h"
#include "platform/objects/ObjectAccess.h"

using lunvaris::platform::ObjectAccess;
using lunvaris::platform::ObjectKind;

// The kind is fixed at construction as a type ID, which liveObject compares before it casts an
// address to one of these bases.
MTLDevice::MTLDevice() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Device)) {}
MTLTexture::MTLTexture() noexcept : CFObject(ObjectAccess::kind(ObjectKind::Texture)) {}

CFTypeID MTLTextureGetTypeID() noexcept { return lunvaris::platform::typeIDOf(ObjectKind::Texture); }

namespace lunvaris::platform {

NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept {
  switch (format) {
    case MTLPixelFormatR8Unorm:
      return 1;
    case MTLPixelFormatRGBA8Unorm:
    case MTLPixelFormatBGRA8Unorm:
      return 4;
    case MTLPixelFormatRGBA16Float:
      return 8;
    case MTLPixelFormatInvalid:
      break;
  }
  // Reached for the invalid format and for values outside the enum. A row then counts as zero
  // bytes, and the exchanging read refuses it.
  return 0;
}

}  // namespace lunvaris::platform
