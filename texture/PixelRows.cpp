#include "texture/PixelRows.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace lunvaris::texture {
namespace {

// Above this a buffer no longer stays in the last-level cache of common
// machines: streaming stores then skip reading each line before overwriting it.
constexpr std::size_t kStreamingFillBytes = std::size_t{16} << 20;

void storePixel(std::uint8_t* at, std::uint32_t pixel) noexcept { std::memcpy(at, &pixel, sizeof pixel); }

#if defined(__x86_64__)

// The string store is what memset uses for sizes that stay in cache: it
// writes whole lines without reading them first.
void fillRowCached(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  void* destination = row;
  std::size_t count = width;
  asm volatile("rep stosl" : "+D"(destination), "+c"(count) : "a"(pixel) : "memory");
}

void fillRowStreaming(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  std::size_t x = 0;
  // Streaming stores need 16-byte alignment; a row that is not 4-byte aligned never gets it.
  for (; x < width && reinterpret_cast<std::uintptr_t>(row + 4 * x) % 16 != 0; ++x) {
    storePixel(row + 4 * x, pixel);
  }
  const __m128i pixels = _mm_set1_epi32(static_cast<int>(pixel));
  for (; x + 4 <= width; x += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(row + 4 * x), pixels);
  for (; x < width; ++x) storePixel(row + 4 * x, pixel);
}

// Streamed stores are weakly ordered: fence them before the buffer is unlocked.
void finishStreaming() noexcept { _mm_sfence(); }

#else

// A loop the compiler turns into vector stores.
void fillRowCached(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  for (std::size_t x = 0; x < width; ++x) storePixel(row + 4 * x, pixel);
}
void fillRowStreaming(std::uint8_t* row, std::size_t width, std::uint32_t pixel) noexcept {
  fillRowCached(row, width, pixel);
}
void finishStreaming() noexcept {}

#endif

}  // namespace

void fillPixelRows(std::uint8_t* base, std::size_t bytesPerRow, std::size_t width,
                   std::size_t height, std::uint32_t pixel) noexcept {
  // Rows without padding are one run: fill it at once.
  if (bytesPerRow == width * 4) {
    width *= height;
    height = 1;
  }
  if (width * 4 * height >= kStreamingFillBytes) {
    for (std::size_t y = 0; y < height; ++y) fillRowStreaming(base + y * bytesPerRow, width, pixel);
    finishStreaming();
  } else {
    for (std::size_t y = 0; y < height; ++y) fillRowCached(base + y * bytesPerRow, width, pixel);
  }
}

}  // namespace lunvaris::texture
