#include "platform/memory/PixelKernels.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <cwchar>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lunvaris::platform {
namespace {

std::atomic<bool> portableForced{false};

// --- The fill ------------------------------------------------------------

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "wmemset must store four-byte pixels");

// glibc's wmemset stores four-byte values with the vector width it picks for
// this CPU; it is as fast as memset wherever the buffer stays in cache.
void fillRowWithWmemset(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  std::wmemset(reinterpret_cast<wchar_t*>(row), std::bit_cast<wchar_t>(pixel), width);
}

#if defined(__x86_64__)
// Out of cache, wmemset's vector stores read every line before writing it;
// the string store (what memset itself uses) does not, and beats wmemset's
// throughput there (BM_FillColor beside BM_Wmemset at 4096 x 4096 and up).
void fillRowWithStringStore(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  const std::uint64_t pair = (std::uint64_t{pixel} << 32) | pixel;
  void* destination = row;
  std::size_t count = width / 2;
  asm volatile("rep stosq" : "+D"(destination), "+c"(count) : "a"(pair) : "memory");
  if (width % 2 != 0) std::memcpy(row + 4 * (width - 1), &pixel, sizeof pixel);
}
#endif

// --- The exchange ----------------------------------------------------------

// Bytes 0 and 2 of each four-byte word exchanged, for one word or a vector of
// them: masks and shifts that SSE2 and NEON both have.
template <typename Words>
Words exchangedRedAndBlue(Words words) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (words & 0xFF00FF00u) | ((words >> 16) & 0xFFu) | ((words & 0xFFu) << 16);
  } else {
    return (words & 0x00FF00FFu) | ((words >> 16) & 0xFF00u) | ((words & 0xFF00u) << 16);
  }
}

void exchangePixel(std::uint8_t* destination, const std::uint8_t* source) noexcept {
  std::uint32_t word;
  std::memcpy(&word, source, sizeof word);
  word = exchangedRedAndBlue(word);
  std::memcpy(destination, &word, sizeof word);
}

void exchangeRowPortable(std::uint8_t* destination, const std::uint8_t* source, std::size_t bytes) noexcept {
  using Words = std::uint32_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + sizeof(Words) <= bytes; i += sizeof(Words)) {
    Words words;
    std::memcpy(&words, source + i, sizeof words);
    words = exchangedRedAndBlue(words);
    std::memcpy(destination + i, &words, sizeof words);
  }
  for (; i < bytes; i += 4) exchangePixel(destination + i, source + i);
}

#if defined(__x86_64__)
// One byte shuffle per 32 bytes: as fast as memcpy in cache. Out of cache,
// streaming stores skip reading each destination line first, which makes the
// copy faster than memcpy and than libyuv's ARGBToABGR (BM_GetTextureBytes
// beside BM_Memcpy and BM_LibyuvARGBToABGR).
[[gnu::target("avx2")]] void exchangeRowAvx2(std::uint8_t* destination, const std::uint8_t* source,
                                             std::size_t bytes, bool streaming) noexcept {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t i = 0;
  if (streaming) {
    // Streaming stores need 32-byte alignment; a row that is not 4-byte aligned never gets it.
    for (; i + 4 <= bytes && reinterpret_cast<std::uintptr_t>(destination + i) % 32 != 0; i += 4) {
      exchangePixel(destination + i, source + i);
    }
    for (; i + 32 <= bytes; i += 32) {
      const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_shuffle_epi8(texels, order));
    }
  } else {
    for (; i + 32 <= bytes; i += 32) {
      const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_shuffle_epi8(texels, order));
    }
  }
  for (; i + 4 <= bytes; i += 4) exchangePixel(destination + i, source + i);
}

// Chosen at run time rather than by an ifunc, which ThreadSanitizer builds cannot load.
bool hasAvx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

void fillPixelRows(std::uint8_t* rows, std::size_t bytesPerRow, std::size_t width, std::size_t height,
                   std::uint32_t pixel) noexcept {
  // Rows without padding are one run: fill it at once.
  if (bytesPerRow == width * 4) {
    width *= height;
    height = 1;
  }
#if defined(__x86_64__)
  if (width * 4 * height >= kStreamingFillBytes && !portableForced.load(std::memory_order_relaxed)) {
    for (std::size_t y = 0; y < height; ++y) fillRowWithStringStore(rows + y * bytesPerRow, width, pixel);
    return;
  }
#endif
  for (std::size_t y = 0; y < height; ++y) fillRowWithWmemset(rows + y * bytesPerRow, width, pixel);
}

void copyPixelRowsExchangingRedAndBlue(std::uint8_t* destination, std::size_t destinationBytesPerRow,
                                       const std::uint8_t* source, std::size_t sourceBytesPerRow,
                                       std::size_t width, std::size_t height) noexcept {
  std::size_t rowBytes = width * 4;
  if (destinationBytesPerRow == rowBytes && sourceBytesPerRow == rowBytes) {
    rowBytes *= height;
    height = 1;
  }
#if defined(__x86_64__)
  if (hasAvx2() && !portableForced.load(std::memory_order_relaxed)) {
    const bool streaming = rowBytes * height >= kStreamingCopyBytes;
    for (std::size_t y = 0; y < height; ++y) {
      exchangeRowAvx2(destination + y * destinationBytesPerRow, source + y * sourceBytesPerRow, rowBytes,
                      streaming);
    }
    // Streamed stores are weakly ordered: fence them before anyone reads the result.
    if (streaming) _mm_sfence();
    return;
  }
#endif
  for (std::size_t y = 0; y < height; ++y) {
    exchangeRowPortable(destination + y * destinationBytesPerRow, source + y * sourceBytesPerRow, rowBytes);
  }
}

void usePortableKernels(bool portable) noexcept { portableForced.store(portable, std::memory_order_relaxed); }

}  // namespace lunvaris::platform
