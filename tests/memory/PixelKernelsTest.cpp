// The pixel kernels on their own: every layout of rows they meet, in cache and
// past the streaming threshold, with the code this CPU picks and with the
// portable code that other CPUs run. Bytes around the rows must stay as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/memory/PixelKernels.h"
#include "platform/testing/PlatformTesting.h"

namespace lunvaris::platform {
namespace {

constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::size_t kGuardBytes = 64;

struct Rows {
  const char* name;
  std::size_t width;
  std::size_t height;
  std::size_t bytesPerRow;
  std::size_t offset;  // of the first row from a 64-byte boundary
  friend void PrintTo(const Rows& rows, std::ostream* out) { *out << rows.name; }
};

const Rows kLayouts[] = {
    {"OnePixel", 1, 1, 4, 0},
    {"PaddedRows", 3, 5, 64, 0},
    {"PackedRowsOddWidthUnaligned", 17, 9, 17 * 4, 4},
    {"PaddedRowsUnaligned", 1001, 3, 4032, 12},
    // Odd pixel counts past the threshold: the streaming loops' tails run too.
    {"PackedPastStreaming", 2047, 4099, 2047 * 4, 0},
    {"PaddedPastStreamingUnaligned", 1031, 8137, 4160, 20},
};

std::uint8_t sourceByte(std::size_t index) { return static_cast<std::uint8_t>(index * 7 + index / 251 + 1); }

// A buffer of the rows with guard bytes before and after, all untouched.
struct Buffer {
  explicit Buffer(const Rows& rows)
      : bytes(kGuardBytes + rows.offset + rows.bytesPerRow * rows.height + kGuardBytes, kUntouched) {}
  std::uint8_t* rows(const Rows& layout) { return bytes.data() + kGuardBytes + layout.offset; }
  std::vector<std::uint8_t> bytes;
};

// Where `actual` first differs from `expected`, for a short failure message.
::testing::AssertionResult sameBytes(const std::vector<std::uint8_t>& actual,
                                     const std::vector<std::uint8_t>& expected) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  const auto [at, _] = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (at == actual.end()) return ::testing::AssertionSuccess();
  const auto index = static_cast<std::size_t>(at - actual.begin());
  return ::testing::AssertionFailure()
         << "byte " << index << " is " << int{actual[index]} << ", not " << int{expected[index]};
}

static_assert(2047 * 4099 * 4 > kStreamingFillBytes && 1031 * 8137 * 4 > kStreamingFillBytes &&
              kStreamingFillBytes >= kStreamingCopyBytes);

class PixelKernels : public ::testing::TestWithParam<std::tuple<Rows, bool>> {
 protected:
  void SetUp() override { lunvaris::testing::forcePortableKernelsForTesting(std::get<1>(GetParam())); }
  void TearDown() override { lunvaris::testing::forcePortableKernelsForTesting(false); }
  const Rows& layout() const { return std::get<0>(GetParam()); }
};

TEST_P(PixelKernels, FillWritesEveryPixelAndNothingElse) {
  const Rows& rows = layout();
  Buffer buffer(rows);
  std::vector<std::uint8_t> expected = buffer.bytes;
  const std::uint8_t pixel[] = {0xFF, 0x10, 0x00, 0x80};
  for (std::size_t y = 0; y < rows.height; ++y) {
    for (std::size_t i = 0; i < rows.width * 4; ++i) {
      expected[kGuardBytes + rows.offset + y * rows.bytesPerRow + i] = pixel[i % 4];
    }
  }
  std::uint32_t word;
  std::memcpy(&word, pixel, sizeof word);
  fillPixelRows(buffer.rows(rows), rows.bytesPerRow, rows.width, rows.height, word);
  EXPECT_TRUE(sameBytes(buffer.bytes, expected));
}

TEST_P(PixelKernels, ExchangeCopiesEveryPixelWithRedAndBlueSwappedAndNothingElse) {
  const Rows& rows = layout();
  // The source rows sit one byte off the destination's alignment; padded rows
  // have a stride of their own.
  const bool packed = rows.bytesPerRow == rows.width * 4;
  const Rows sourceRows{rows.name, rows.width, rows.height, rows.width * 4 + (packed ? 0 : 8),
                        rows.offset + 1};
  Buffer source(sourceRows);
  for (std::size_t i = 0; i < source.bytes.size(); ++i) source.bytes[i] = sourceByte(i);
  Buffer destination(rows);
  std::vector<std::uint8_t> expected = destination.bytes;
  constexpr std::size_t kFrom[] = {2, 1, 0, 3};
  for (std::size_t y = 0; y < rows.height; ++y) {
    for (std::size_t i = 0; i < rows.width * 4; ++i) {
      expected[kGuardBytes + rows.offset + y * rows.bytesPerRow + i] =
          source.rows(sourceRows)[y * sourceRows.bytesPerRow + i - i % 4 + kFrom[i % 4]];
    }
  }
  const std::vector<std::uint8_t> sourceBefore = source.bytes;
  copyPixelRowsExchangingRedAndBlue(destination.rows(rows), rows.bytesPerRow, source.rows(sourceRows),
                                    sourceRows.bytesPerRow, rows.width, rows.height);
  EXPECT_TRUE(sameBytes(destination.bytes, expected));
  EXPECT_TRUE(sameBytes(source.bytes, sourceBefore)) << "the source changed";
}

TEST_P(PixelKernels, ExchangeInPlaceSwapsRedAndBlueAndLeavesPaddingAlone) {
  const Rows& rows = layout();
  Buffer buffer(rows);
  for (std::size_t i = 0; i < buffer.bytes.size(); ++i) buffer.bytes[i] = sourceByte(i);
  std::vector<std::uint8_t> expected = buffer.bytes;
  for (std::size_t y = 0; y < rows.height; ++y) {
    std::uint8_t* row = expected.data() + kGuardBytes + rows.offset + y * rows.bytesPerRow;
    for (std::size_t x = 0; x < rows.width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
  }
  copyPixelRowsExchangingRedAndBlue(buffer.rows(rows), rows.bytesPerRow, buffer.rows(rows), rows.bytesPerRow,
                                    rows.width, rows.height);
  EXPECT_TRUE(sameBytes(buffer.bytes, expected));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PixelKernels,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Portable" : "_ThisCpu");
                         });

}  // namespace
}  // namespace lunvaris::platform
