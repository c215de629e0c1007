#pragma once

/* The kinds of platform object, once, in C, so that the platform, the tests,
 * the Objective-C hosts and the fuzzer all read the same list. Each row names
 * a kind and the base class of the public headers that its objects derive
 * from; its CFTypeID is its place in the list, counted from 1. Only the
 * platform's own classes derive from the bases other than MTLTexture and
 * MTLDevice, each base from exactly one. A new kind goes at the end. */
#define LUNVARIS_OBJECT_KINDS(KIND)       \
  KIND(Allocator, CFAllocator)            \
  KIND(String, CFString)                  \
  KIND(Number, CFNumber)                  \
  KIND(Dictionary, CFDictionary)          \
  KIND(Data, CFData)                      \
  KIND(PixelBuffer, CVPixelBuffer)        \
  KIND(TextureCache, CVMetalTextureCache) \
  KIND(CoreVideoTexture, CVMetalTexture)  \
  KIND(Device, MTLDevice)                 \
  KIND(Texture, MTLTexture)

#ifdef __cplusplus

#include <cstddef>

#include "LunvarisTexture/platform/CoreFoundation.h"

namespace lunvaris::platform {

#define LUNVARIS_KIND_ENUMERATOR(kind, base) kind,
enum class ObjectKind : CFTypeID {
  Foreign = kCFNotATypeID,  ///< Anything that is no platform object.
  LUNVARIS_OBJECT_KINDS(LUNVARIS_KIND_ENUMERATOR)
};
#undef LUNVARIS_KIND_ENUMERATOR

#define LUNVARIS_KIND_ONE(kind, base) +1
/// How many kinds there are: tables indexed by kind have one more entry, for Foreign.
inline constexpr std::size_t kObjectKindCount = 0 LUNVARIS_OBJECT_KINDS(LUNVARIS_KIND_ONE);
#undef LUNVARIS_KIND_ONE

constexpr CFTypeID typeIDOf(ObjectKind kind) noexcept { return static_cast<CFTypeID>(kind); }

}  // namespace lunvaris::platform

#endif
