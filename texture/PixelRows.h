#pragma once

// The fill's loop, written to run at memory speed.

#include <cstddef>
#include <cstdint>

namespace lunvaris::texture {

/// Writes `pixel` (its four bytes as they sit in memory, loaded as one word)
/// into the first `width` pixels of each of `height` rows, row y starting at
/// `base + y * bytesPerRow`. The rest of each row is left as it is. The caller
/// has checked that the rows fit.
void fillPixelRows(std::uint8_t* base, std::size_t bytesPerRow, std::size_t width,
                   std::size_t height, std::uint32_t pixel) noexcept;

}  // namespace lunvaris::texture
