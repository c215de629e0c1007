#pragma once

// The CPU's pixel kernels: the solid fill and the copy that exchanges red and
// blue. Every texture over CPU memory and the read-back use these. They are
// exported for the tests only, under the library's private symbol version.

#include <cstddef>
#include <cstdint>

#include "LunvarisTexture/platform/LunvarisExport.h"

namespace lunvaris::platform {

/// From these many bytes on, a kernel's stores skip reading each line before
/// writing it (streaming stores, string stores). The exchange's crossover is
/// where its destination (a result block written a frame ago) has left the
/// cache (BM_GetTextureBytes beside BM_Memcpy); the fill's is once the buffer is
/// larger than the last-level cache, inside which wmemset keeps up with memset
/// and the string store does not (BM_FillColor beside BM_Wmemset). The figures
/// are in bench/README.md.
inline constexpr std::size_t kStreamingCopyBytes = std::size_t{6} << 20;
inline constexpr std::size_t kStreamingFillBytes = std::size_t{32} << 20;

/// Writes `pixel` (its four bytes as they sit in memory, loaded as one word)
/// into the first `width` pixels of each of `height` rows, row y starting at
/// `rows + y * bytesPerRow`. The rest of each row is never written. Rows start
/// at multiples of 4 bytes; the caller has checked that they fit.
LUNVARIS_EXPORT void fillPixelRows(std::uint8_t* rows, std::size_t bytesPerRow, std::size_t width,
                                   std::size_t height, std::uint32_t pixel) noexcept;

/// Copies the first `width` four-byte pixels of each of `height` rows with
/// bytes 0 and 2 of every pixel exchanged (BGRA to RGBA and back). Rows may
/// start at any address and the rest of each destination row is never written.
/// `destination` is either `source` itself with the same stride (an exchange
/// in place) or does not overlap it.
LUNVARIS_EXPORT void copyPixelRowsExchangingRedAndBlue(std::uint8_t* destination,
                                                       std::size_t destinationBytesPerRow,
                                                       const std::uint8_t* source,
                                                       std::size_t sourceBytesPerRow, std::size_t width,
                                                       std::size_t height) noexcept;

/// The kernels run the portable code that every CPU other than x86-64 runs (no
/// AVX2 shuffle, no string stores), whatever this CPU has: for tests, which
/// check both against each other.
void usePortableKernels(bool portable) noexcept;

}  // namespace lunvaris::platform
