#pragma once

// One live object of every kind the platform has, and addresses that are no
// platform object at all, for handing to calls and fields that take another kind.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/objects/ObjectKinds.h"

namespace lunvaris::testing {

// The kinds as the platform lists them; Foreign for what is no platform object.
using Kind = platform::ObjectKind;

struct KindedObject {
  const char* name;
  Kind kind;
  const void* address;
  // Whether storing it takes a reference that shows in its count: the
  // platform's constants and foreign addresses have none.
  bool counted;
};

class ObjectsOfEveryKind {
 public:
  ObjectsOfEveryKind() {
    device_ = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
    const auto empty =
        CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
    const CFTypeRef keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
    const CFTypeRef values[] = {empty.get()};
    attributes_ = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
    CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA, attributes_.get(),
                        buffer_.outReference());
    CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device_.get(), nullptr, cache_.outReference());
    CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache_.get(), buffer_.get(), nullptr,
                                              MTLPixelFormatBGRA8Unorm, 2, 2, 0,
                                              coreVideoTexture_.outReference());
    const std::int64_t value = 7;
    number_ = CFRef<const CFNumber>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
    const UInt8 bytes[] = {1, 2, 3, 4};
    data_ = CFRef<const CFData>::adopt(CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes));
    std::memset(foreign_, kForeignByte, sizeof foreign_);

    const void* const addresses[] = {buffer_.get(),
                                     attributes_.get(),
                                     cache_.get(),
                                     device_.get(),
                                     coreVideoTexture_.get(),
                                     CVMetalTextureGetTexture(coreVideoTexture_.get()),
                                     number_.get(),
                                     data_.get(),
                                     kCVPixelBufferPixelFormatTypeKey,
                                     kCFAllocatorDefault,
                                     foreign_,
                                     foreign_ + 1,
                                     &hostObject_,
                                     reinterpret_cast<const void*>(std::uintptr_t{0x10})};
    static_assert(std::size(addresses) == std::size(kEntries));
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
      objects_.push_back({kEntries[i].name, kEntries[i].kind, addresses[i], kEntries[i].counted});
    }
  }

  // The names and kinds of all(), with no address: for test parameters, which
  // are made before any test runs and before the device is chosen.
  static std::vector<KindedObject> unmade() {
    std::vector<KindedObject> entries;
    for (const Entry& entry : kEntries) entries.push_back({entry.name, entry.kind, nullptr, entry.counted});
    return entries;
  }

  const std::vector<KindedObject>& all() const { return objects_; }

  // Foreign memory must never be written, whatever it was handed to.
  bool foreignMemoryUntouched() const {
    for (const unsigned char byte : foreign_) {
      if (byte != kForeignByte) return false;
    }
    return hostObject_.marker == HostObject::kMarker;
  }

 private:
  struct Entry {
    const char* name;
    Kind kind;
    bool counted;
  };
  static constexpr Entry kEntries[] = {
      {"PixelBuffer", Kind::PixelBuffer, true},
      {"AttributeRecord", Kind::Dictionary, true},
      {"TextureCache", Kind::TextureCache, true},
      {"Device", Kind::Device, true},
      {"CoreVideoTexture", Kind::CoreVideoTexture, true},
      {"MetalTexture", Kind::Texture, true},
      {"Number", Kind::Number, true},
      {"Data", Kind::Data, true},
      {"StringKey", Kind::String, false},
      {"Allocator", Kind::Allocator, false},
      {"HeapMemory", Kind::Foreign, false},
      {"MisalignedAddress", Kind::Foreign, false},
      {"ObjectWithAVtable", Kind::Foreign, false},
      {"SmallInteger", Kind::Foreign, false},
  };
  static constexpr unsigned char kForeignByte = 0xA5;
  // A host's own polymorphic object: a vtable where a platform object has one.
  struct HostObject {
    static constexpr std::uint64_t kMarker = 0x5EC2E7;
    virtual ~HostObject() = default;
    std::uint64_t marker = kMarker;
  };

  CFRef<MTLDevice> device_;
  CFRef<const CFDictionary> attributes_;
  CFRef<CVPixelBuffer> buffer_;
  CFRef<CVMetalTextureCache> cache_;
  CFRef<CVMetalTexture> coreVideoTexture_;
  CFRef<const CFNumber> number_;
  CFRef<const CFData> data_;
  alignas(64) unsigned char foreign_[256];
  HostObject hostObject_;
  std::vector<KindedObject> objects_;
};

// A texture of the host's own, of one pixel that reads and writes nothing.
class HostTexture final : public MTLTexture {
 public:
  NSUInteger width() const noexcept override { return 1; }
  NSUInteger height() const noexcept override { return 1; }
  MTLPixelFormat pixelFormat() const noexcept override { return MTLPixelFormatBGRA8Unorm; }
  void getBytes(void*, NSUInteger, MTLRegion, NSUInteger) const noexcept override {}
  void replaceRegion(MTLRegion, NSUInteger, const void*, NSUInteger) noexcept override {}
};

// `address` as a pointer to T, the way a host gets one through an opaque
// pointer (the Objective-C route) or a cast of its own.
template <typename T>
T* typeErased(const void* address) {
  return static_cast<T*>(const_cast<void*>(address));
}

}  // namespace lunvaris::testing
