/*
 * Makes pixel buffers, texture caches and the textures that view a buffer's memory, and answers
 * the calls hosts make on them. A host creates a buffer and a cache, then asks the cache for a
 * texture. That request is checked against the buffer and the device limit before the cache's
 * device builds the view, which shares the buffer's memory. Each handle from a host goes through
 * liveObject before use, so a wrong one yields an error, zero or null. The three create calls
 * clear their out-reference first and then look at the outcomes tests can force, which are kept in
 * process-wide atomics.
 */
#include "LunvarisTexture/platform/CoreVideo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/corefoundation/String.h"
#include "platform/corevideo/CoreVideoFaults.h"
#include "platform/devices/DefaultDevice.h"
#include "platform/devices/DeviceBackend.h"
#include "platform/objects/EventLog.h"
#include "platform/objects/Everlasting.h"
#include "platform/objects/ObjectAccess.h"
#include "platform/objects/Refusals.h"

namespace lunvaris::platform {

// Size and stride are fixed at construction; the lock count is the one field of its own that
// changes afterwards.
class PixelBuffer final : public CVPixelBuffer {
 public:
  PixelBuffer(std::shared_ptr<PixelMemory> memory, std::size_t width, std::size_t height,
              std::size_t bytesPerRow) noexcept
      : memory_(std::move(memory)), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

  const std::shared_ptr<PixelMemory>& memory() const noexcept { return memory_; }
  std::size_t width() const noexcept { return width_; }
  std::size_t height() const noexcept { return height_; }
  std::size_t bytesPerRow() const noexcept { return bytesPerRow_; }

  // Relaxed order is enough because the count guards no other data; it is just a number that must
  // not lose updates.
  void lock() noexcept { lockCount_.fetch_add(1, std::memory_order_relaxed); }
  bool unlock() noexcept {
    // A failed exchange reloads `count`, so the zero test runs again on the fresh value. With a
    // count of 1 and two threads unlocking, one takes it to 0 and gets true; the other then sees 0
    // and gets false. The count therefore cannot go below zero.
    CFIndex count = lockCount_.load(std::memory_order_relaxed);
    do {
      if (count == 0) return false;
    } while (!lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
    return true;
  }
  CFIndex lockCount() const noexcept { return lockCount_.load(std::memory_order_relaxed); }

 private:
  LiveObject<ObjectKind::PixelBuffer> live_;
  // Shared because newTextureViewing is handed a copy of this pointer: a texture that keeps it can
  // outlive the buffer without losing the pixels.
  std::shared_ptr<PixelMemory> memory_;
  std::size_t width_;
  std::size_t height_;
  // The stride of the memory really in use, which may be wider than width * 4.
  std::size_t bytesPerRow_;
  std::atomic<CFIndex> lockCount_{0};
};

class TextureCache final : public CVMetalTextureCache {
 public:
  explicit TextureCache(InternalRef<DeviceBackend> device) noexcept : device_(std::move(device)) {}
  DeviceBackend& device() const noexcept { return *device_.get(); }

 private:
  LiveObject<ObjectKind::TextureCache> live_;
  // A reference of the cache's own, so the device stays alive for as long as the cache does.
  InternalRef<DeviceBackend> device_;
};

class CoreVideoTexture final : public CVMetalTexture {
 public:
  explicit CoreVideoTexture(InternalRef<MTLTexture> texture) noexcept : texture_(std::move(texture)) {}
  // Lends the pointer without adding a reference; it is this object that holds the texture.
  MTLTexture* texture() const noexcept { return texture_.get(); }

 private:
  LiveObject<ObjectKind::CoreVideoTexture> live_;
  InternalRef<MTLTexture> texture_;
};

namespace {

// Atomics, so that tests with threads of their own can read them.
std::array<std::atomic<CVReturn>, kCoreVideoCallCount> forcedStatus{};
// A separate flag, because a status alone cannot express a call that reports success yet delivers
// nothing.
std::array<std::atomic<bool>, kCoreVideoCallCount> forcedEmptyResult{};
std::atomic<bool> baseAddressNull{false};
std::atomic<bool> surfaceMemoryExact{false};

// The value indexes the arrays above directly, so CoreVideoCall::Count must not be passed: it is
// one past their end.
std::size_t indexOf(CoreVideoCall call) noexcept { return static_cast<std::size_t>(call); }

// The platform's own class of each kind: only PixelBuffer can derive from
// CVPixelBuffer, and so on. Null for anything that is no live object of the kind.
PixelBuffer* asPixelBuffer(const void* buffer) noexcept {
  return static_cast<PixelBuffer*>(liveObject<CVPixelBuffer>(buffer));
}
TextureCache* asTextureCache(const void* cache) noexcept {
  return static_cast<TextureCache*>(liveObject<CVMetalTextureCache>(cache));
}
CoreVideoTexture* asCoreVideoTexture(const void* texture) noexcept {
  return static_cast<CoreVideoTexture*>(liveObject<CVMetalTexture>(texture));
}

// A forced outcome, if a test set one for `call`.
bool forcedOutcome(CoreVideoCall call, CVReturn& status) noexcept {
  // `status` is written whether or not an outcome is forced. With just an empty result forced it
  // is kCVReturnSuccess, so the caller returns success with its out-reference still null.
  status = forcedStatus[indexOf(call)].load();
  return status != kCVReturnSuccess || forcedEmptyResult[indexOf(call)].load();
}

// Bytes per row and of memory, or a status for a size the platform refuses.
// Surface-backed memory covers whole pages and whole groups of four rows, which
// is what a GPU asks of a linear image of the buffer's size.
CVReturn pixelBufferLayout(std::size_t width, std::size_t height, bool surfaceBacked,
                           std::size_t& bytesPerRow, std::size_t& memoryBytes) noexcept {
  constexpr std::size_t kSurfaceRowGroup = 4;
  // The cast of -1 gives 2^64 - 1 where size_t has 64 bits, which is above this limit.
  constexpr std::size_t kLargestSide = INT64_MAX;
  // A negative int64_t arrives here as a huge size_t; it is refused, never tried.
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide) {
    return kCVReturnInvalidSize;
  }
  // A width can pass the limit above and still be too big once multiplied by four bytes a pixel,
  // so each step checks for overflow.
  std::size_t rowBytes = 0;
  if (__builtin_mul_overflow(width, std::size_t{4}, &rowBytes) ||
      __builtin_add_overflow(rowBytes, kPixelRowAlignment - 1, &bytesPerRow)) {
    return kCVReturnInvalidSize;
  }
  // Adding the alignment less one and dropping the remainder rounds up. If the alignment were 64,
  // a width of 100 would give 400 bytes, then 463, then 448.
  bytesPerRow -= bytesPerRow % kPixelRowAlignment;
  const bool rounded = surfaceBacked && !surfaceMemoryExact.load();
  std::size_t rows = height;
  // The outer remainder keeps a height that is already a multiple of four from gaining a group: 6
  // gets 2 more rows and becomes 8, while 8 gets 0.
  if (rounded) rows += (kSurfaceRowGroup - height % kSurfaceRowGroup) % kSurfaceRowGroup;
  if (__builtin_mul_overflow(bytesPerRow, rows, &memoryBytes)) return kCVReturnInvalidSize;
  if (rounded) {
    const std::size_t page = pageSize();
    // Same rounding up, now to whole pages: with pages of 4096 bytes, 3584 becomes 7679 and then
    // 4096.
    if (__builtin_add_overflow(memoryBytes, page - 1, &memoryBytes)) return kCVReturnInvalidSize;
    memoryBytes -= memoryBytes % page;
  }
  return kCVReturnSuccess;
}

}  // namespace

// Storing kCVReturnSuccess lifts a forced status again, but leaves a forced empty result in place.
void forceStatus(CoreVideoCall call, CVReturn status) noexcept { forcedStatus[indexOf(call)].store(status); }
// There is no call to lift this for one call alone; resetCoreVideoFaults clears it along with
// everything else.
void forceEmptyResult(CoreVideoCall call) noexcept { forcedEmptyResult[indexOf(call)].store(true); }
void setNullBaseAddress(bool null) noexcept { baseAddressNull.store(null); }
void setExactSurfaceMemory(bool exact) noexcept { surfaceMemoryExact.store(exact); }

// The stores are separate, so a thread making calls meanwhile may see some outcomes cleared and
// others still in force.
void resetCoreVideoFaults() noexcept {
  for (auto& status : forcedStatus) status.store(kCVReturnSuccess);
  for (auto& empty : forcedEmptyResult) empty.store(false);
  baseAddressNull.store(false);
  surfaceMemoryExact.store(false);
}

CFIndex lockCount(CVPixelBufferRef pixelBuffer) noexcept {
  const PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  return buffer == nullptr ? 0 : buffer->lockCount();
}

}  // namespace lunvaris::platform

using namespace lunvaris::platform;

// Each base class names its kind in the room that makes its objects.
CVPixelBuffer::CVPixelBuffer() noexcept : CVBuffer(ObjectAccess::kind(ObjectKind::PixelBuffer)) {}
CVMetalTexture::CVMetalTexture() noexcept : CVBuffer(ObjectAccess::kind(ObjectKind::CoreVideoTexture)) {}
CVMetalTextureCache::CVMetalTextureCache() noexcept
    : CFObject(ObjectAccess::kind(ObjectKind::TextureCache)) {}

namespace {
const Everlasting<String> pixelFormatTypeKey{"PixelFormatType"};
const Everlasting<String> surfacePropertiesKey{"IOSurfaceProperties"};
}  // namespace

// The public keys point into the objects above, so those have to last as long as a host may use
// the keys.
const CFStringRef kCVPixelBufferPixelFormatTypeKey = &pixelFormatTypeKey.object;
const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = &surfacePropertiesKey.object;

CVReturn CVPixelBufferCreate(CFAllocatorRef, std::size_t width, std::size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut) noexcept {
  // Without a place for the result nothing is made, and no reason is kept.
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  CVReturn status;
  if (forcedOutcome(CoreVideoCall::CVPixelBufferCreate, status)) return status;
  // Sizes as the host gave them: a negative one arrives as a huge size_t.
  const auto givenWidth = static_cast<long long>(width);
  const auto givenHeight = static_cast<long long>(height);
  // The layout below counts four bytes a pixel, and CVPixelBufferGetPixelFormatType answers 32BGRA
  // for every buffer; admitting another format means changing both.
  if (pixelFormatType != kCVPixelFormatType_32BGRA) {
    keepReason(Refusal::Texture, "%lld x %lld: pixel format 0x%08x is not 32BGRA", givenWidth, givenHeight,
               static_cast<unsigned>(pixelFormatType));
    return kCVReturnInvalidPixelFormat;
  }
  // It is the presence of the key that counts; its value is not looked at.
  const bool surfaceBacked =
      CFDictionaryGetValue(pixelBufferAttributes, kCVPixelBufferIOSurfacePropertiesKey) != nullptr;
  std::size_t bytesPerRow = 0;
  std::size_t memoryBytes = 0;
  // Runs before any memory is sought, so an impossible size is refused without an allocation.
  status = pixelBufferLayout(width, height, surfaceBacked, bytesPerRow, memoryBytes);
  if (status != kCVReturnSuccess) {
    keepReason(Refusal::Texture, "%lld x %lld: no pixel buffer has that size", givenWidth, givenHeight);
    return status;
  }
  // Surface memory is the default device's own where it has it; exact
  // surface memory (a testing hook) is only ever a memory file.
  std::shared_ptr<PixelMemory> memory;
  if (surfaceBacked && !surfaceMemoryExact.load())
    memory = newSurfaceMemoryOfDefaultDevice(width, height, bytesPerRow);
  // The device may have set its own stride in `bytesPerRow`, and the buffer records that one.
  // `memoryBytes` comes from the stride worked out earlier and serves just this fallback.
  if (memory == nullptr) {
    memory = surfaceBacked ? PixelMemory::makeShareable(memoryBytes) : PixelMemory::makePrivate(memoryBytes);
  }
  if (memory == nullptr) {
    keepReasonWithCause(Refusal::Texture, "%lld x %lld: no memory for the pixel buffer's %zu bytes",
                        givenWidth, givenHeight, memoryBytes);
    return kCVReturnAllocationFailed;
  }
  *pixelBufferOut = new (std::nothrow) PixelBuffer(std::move(memory), width, height, bytesPerRow);
  // The allocation does not throw, since an exception leaving a noexcept function would end the
  // process; a null becomes a status, and the local pointer lets go of the memory on return.
  return *pixelBufferOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) noexcept {
  PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  // The CPU is about to touch the pixels: what a device is still doing with them comes first.
  buffer->memory()->finishDeviceWork();
  // Locks nest: two locks need two unlocks before the base address is withheld again.
  buffer->lock();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer,
                                        CVPixelBufferLockFlags unlockFlags) noexcept {
  PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  // An unlock without a matching lock stops here, so it reports no CPU write. Whether the CPU
  // wrote is judged by this call's flags alone, because the lock ignores its own; each unlock
  // without the read-only flag counts as a write, even while other locks remain.
  if (!buffer->unlock()) return kCVReturnError;
  // What the CPU wrote reaches a device that keeps the pixels in memory of its own.
  if ((unlockFlags & kCVPixelBufferLock_ReadOnly) == 0) buffer->memory()->noteCpuWrite();
  return kCVReturnSuccess;
}

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) noexcept {
  const PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  return buffer == nullptr ? 0 : buffer->width();
}

std::size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) noexcept {
  const PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  return buffer == nullptr ? 0 : buffer->height();
}

// Code that steps from row to row must use this and not width * 4, since rows are padded to the
// alignment.
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) noexcept {
  const PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  return buffer == nullptr ? 0 : buffer->bytesPerRow();
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) noexcept {
  return asPixelBuffer(pixelBuffer) == nullptr ? 0 : kCVPixelFormatType_32BGRA;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) noexcept {
  const PixelBuffer* buffer = asPixelBuffer(pixelBuffer);
  if (buffer == nullptr || baseAddressNull.load()) return nullptr;
  // The count is tested just at this moment; a pointer handed out earlier is not taken back by an
  // unlock.
  return buffer->lockCount() > 0 ? buffer->memory()->bytes() : nullptr;
}

CVReturn CVMetalTextureCacheCreate(CFAllocatorRef, CFDictionaryRef, MTLDevice* metalDevice, CFDictionaryRef,
                                   CVMetalTextureCacheRef* cacheOut) noexcept {
  if (cacheOut == nullptr) return kCVReturnInvalidArgument;
  *cacheOut = nullptr;
  CVReturn status;
  if (forcedOutcome(CoreVideoCall::CVMetalTextureCacheCreate, status)) return status;
  // A host's own device is a device, but only the platform's make caches.
  auto* device = dynamic_cast<DeviceBackend*>(liveObject<MTLDevice>(metalDevice));
  // Covers both a handle that is no live device and a live device of another class, as
  // dynamic_cast gives null for each.
  if (device == nullptr) {
    keepReason(Refusal::Texture, "the texture cache was given no device of the platform's");
    return kCVReturnInvalidArgument;
  }
  *cacheOut = new (std::nothrow) TextureCache(InternalRef<DeviceBackend>::retain(device));
  return *cacheOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
}

CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef, CVMetalTextureCacheRef textureCache,
                                                   CVImageBufferRef sourceImage, CFDictionaryRef,
                                                   MTLPixelFormat pixelFormat, std::size_t width,
                                                   std::size_t height, std::size_t planeIndex,
                                                   CVMetalTextureRef* textureOut) noexcept {
  if (textureOut == nullptr) return kCVReturnInvalidArgument;
  *textureOut = nullptr;
  CVReturn status;
  if (forcedOutcome(CoreVideoCall::CVMetalTextureCacheCreateTextureFromImage, status)) return status;
  const TextureCache* cache = asTextureCache(textureCache);
  const PixelBuffer* buffer = asPixelBuffer(sourceImage);
  const auto givenWidth = static_cast<long long>(width);
  const auto givenHeight = static_cast<long long>(height);
  // Pixel buffers here have a single plane, so 0 is the one index accepted.
  if (cache == nullptr || buffer == nullptr || planeIndex != 0) {
    keepReason(Refusal::Texture, "%lld x %lld: no texture cache, pixel buffer or plane %zu of the platform's",
               givenWidth, givenHeight, planeIndex);
    return kCVReturnInvalidArgument;
  }
  // A buffer created without the surface properties key has private memory, and is meant to stop
  // here.
  if (!buffer->memory()->shareable()) {
    keepReason(Refusal::Texture, "%lld x %lld: the pixel buffer is not surface-backed", givenWidth,
               givenHeight);
    return kCVReturnPixelBufferNotMetalCompatible;
  }
  if (pixelFormat != MTLPixelFormatBGRA8Unorm) {
    keepReason(Refusal::Texture, "%lld x %lld: pixel format %lu is not the pixel buffer's", givenWidth,
               givenHeight, static_cast<NSUInteger>(pixelFormat));
    return kCVReturnInvalidPixelFormat;
  }
  DeviceBackend& device = cache->device();
  // A texture views the whole buffer or nothing. Together with passing the buffer's own stride
  // below, this is how the rows are known to fit the memory, which newTextureViewing leaves to its
  // caller.
  if (width != buffer->width() || height != buffer->height()) {
    keepReason(Refusal::Texture, "%lld x %lld: the pixel buffer is %zu x %zu", givenWidth, givenHeight,
               buffer->width(), buffer->height());
    return kCVReturnInvalidSize;
  }
  // The sides are tested separately: with a limit of 16384, a buffer of 16385 x 1 is refused
  // although it is small.
  if (width > device.maxTextureSide() || height > device.maxTextureSide()) {
    keepReason(Refusal::Texture, "%lld x %lld: larger than the device's largest texture, %lu x %lu",
               givenWidth, givenHeight, device.maxTextureSide(), device.maxTextureSide());
    return kCVReturnInvalidSize;
  }
  // Takes over the reference that newTextureViewing hands out, so the texture is let go if the
  // wrapper below cannot be allocated.
  InternalRef<MTLTexture> texture;
  status = device.newTextureViewing(buffer->memory(), pixelFormat, width, height, buffer->bytesPerRow(),
                                    texture.outReference());
  if (status != kCVReturnSuccess) return status;
  *textureOut = new (std::nothrow) CoreVideoTexture(std::move(texture));
  return *textureOut == nullptr ? kCVReturnAllocationFailed : kCVReturnSuccess;
}

MTLTexture* CVMetalTextureGetTexture(CVMetalTextureRef image) noexcept {
  const CoreVideoTexture* texture = asCoreVideoTexture(image);
  // This call has no status to return, so a forced empty result is the one outcome it looks up.
  if (texture == nullptr || forcedEmptyResult[indexOf(CoreVideoCall::CVMetalTextureGetTexture)].load())
    return nullptr;
  return texture->texture();
}

void CVMetalTextureCacheFlush(CVMetalTextureCacheRef textureCache, CVOptionFlags) noexcept {
  // The software device has no textures waiting to be recycled; a flush only
  // shows in the log, and only a cache is flushed.
  if (asTextureCache(textureCache) != nullptr) {
    recordEvent(Event::Kind::Flush, textureCache);
  }
}
