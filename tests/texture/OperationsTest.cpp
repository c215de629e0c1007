// Read-back, solid fill and teardown, in every state of a render target.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using ReadBackTest = PlatformFixture;
using FillTest = PlatformFixture;
using TeardownTest = PlatformFixture;
using SubclassTest = PlatformFixture;

// Builds render targets, puts known bytes into their buffers or textures, and compares what
// read-back, fill and teardown leave behind with values worked out by hand. `bytesOf` copies a
// read-back result, which is packed RGBA, while `bufferBytes` copies the raw BGRA buffer with its
// row padding, so a test picks the view that can show the error it is after. The parameterized
// `WithoutTexture` tests take a factory per state and run the same checks on each. The teardown
// tests record platform events around one call, so the log must be started after construction. Two
// small texture types and one subclass stand in for a host's own code.
std::vector<std::uint8_t> bytesOf(const CFRef<const CFData>& data) {
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  // The two pointers select the vector's range constructor, so this copies the bytes. A length of
  // zero gives an empty vector.
  return {bytes, bytes + CFDataGetLength(data.get())};
}

// Whole rows of the buffer, padding included.
std::vector<std::uint8_t> bufferBytes(CVPixelBufferRef buffer) {
  std::vector<std::uint8_t> bytes;
  // The copy is made inside the callback, while the base address is still valid, and the vector
  // outlives the lock.
  withLockedBuffer(buffer, [&](std::uint8_t* base, std::size_t bytesPerRow) {
    bytes.assign(base, base + bytesPerRow * CVPixelBufferGetHeight(buffer));
  });
  return bytes;
}

// Overwrites the padding along with the pixels, so that a later comparison can tell bytes a fill
// wrote from bytes it left alone.
void fillBuffer(CVPixelBufferRef buffer, std::uint8_t value) {
  withLockedBuffer(buffer, [&](std::uint8_t* base, std::size_t bytesPerRow) {
    std::memset(base, value, bytesPerRow * CVPixelBufferGetHeight(buffer));
  });
}

// Runs a factory with standard output captured and drops the text. A constructor that fails
// prints, and that output would otherwise mix with the test's own. The texture comes back through
// the outer variable because `capturedStdout` itself returns the text.
std::unique_ptr<LunvarisTexture> quietly(std::function<std::unique_ptr<LunvarisTexture>()> make) {
  std::unique_ptr<LunvarisTexture> texture;
  capturedStdout([&] { texture = make(); });
  return texture;
}

TEST_F(ReadBackTest, ExchangesRedAndBlueOfEveryPixel) {
  LunvarisTexture texture(2, 1);
  withLockedBuffer(texture.pixelBuffer(), [](std::uint8_t* base, std::size_t) {
    // Eight different values, so that a swap across pixels or with alpha would show: 10, 20, 30,
    // 40 must come back as 30, 20, 10, 40.
    const std::uint8_t pixels[] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::memcpy(base, pixels, sizeof pixels);
  });
  EXPECT_EQ(bytesOf(texture.getTextureBytes()), (std::vector<std::uint8_t>{30, 20, 10, 40, 70, 60, 50, 80}));
}

class PaddedReadBack : public PlatformFixture,
                       public ::testing::WithParamInterface<std::pair<std::int64_t, std::int64_t>> {};

// Writes a pattern that depends on column, row and channel, marks the padding with another value,
// and expects the read-back to hold the pattern alone, with no gaps between rows.
TEST_P(PaddedReadBack, YieldsPackedRowsWhateverTheBufferStride) {
  const auto [width, height] = GetParam();
  LunvarisTexture texture(width, height);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // For these unsigned sizes, greater than `w * h * 4 - 1` means at least `w * h * 4`: the buffer
  // has room for all the pixels.
  ASSERT_GT(CVPixelBufferGetBytesPerRow(texture.pixelBuffer()) * h, w * h * 4 - 1);
  withLockedBuffer(texture.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < bytesPerRow; ++i) {
        // With width 3 the first 12 bytes of a row carry the pattern and the rest become 0xEE. A
        // reader that took the buffer as packed would put 0xEE where the second row should start.
        base[y * bytesPerRow + i] = i < w * 4 ? patternByte(i / 4, y, i % 4) : 0xEE;
      }
    }
  });
  const std::vector<std::uint8_t> bytes = bytesOf(texture.getTextureBytes());
  ASSERT_EQ(bytes.size(), w * h * 4);
  // Indexed by the channel in the result, giving its place in the buffer: red, channel 0, comes
  // from byte 2, and alpha stays at 3.
  constexpr std::size_t kRgbaFromBgra[] = {2, 1, 0, 3};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t pixel = i / 4;
    // For width 3, byte 13 of the result is pixel 3, channel 1, so it must equal the green byte of
    // column 0 in row 1.
    ASSERT_EQ(bytes[i], patternByte(pixel % w, pixel / w, kRgbaFromBgra[i % 4])) << "byte " << i;
  }
}

// Widths on both sides of a 64-byte row: 16 pixels take exactly 64 bytes, 17 take 68, and 1 and 3
// take far less.
INSTANTIATE_TEST_SUITE_P(Widths, PaddedReadBack,
                         ::testing::Values(std::pair<std::int64_t, std::int64_t>{1, 3},
                                           std::pair<std::int64_t, std::int64_t>{3, 2},
                                           std::pair<std::int64_t, std::int64_t>{16, 2},
                                           std::pair<std::int64_t, std::int64_t>{17, 5},
                                           std::pair<std::int64_t, std::int64_t>{1000, 3}));

// The target is made without a size, so the texture set here is the sole source of pixels and the
// read-back has to take its dimensions from it.
TEST_F(ReadBackTest, ReadsATextureTheHostStored) {
  LunvarisTexture texture;
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto own = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 1, 2}));
  const std::uint8_t texels[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // One pixel per row makes the source rows 4 bytes apart. The second row therefore starts at the
  // value 5.
  own->replaceRegion(MTLRegionMake2D(0, 0, 1, 2), 0, texels, 4);
  texture.setMetalTexture(own.get());
  EXPECT_EQ(bytesOf(texture.getTextureBytes()), (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

// A host's own texture type that only has getBytes: it forwards to a platform texture.
class ForwardingTexture final : public MTLTexture {
 public:
  // Retains the inner texture, so the wrapper stays usable even if the caller lets go of its own
  // reference.
  explicit ForwardingTexture(MTLTexture* inner) : inner_(CFRef<MTLTexture>::retain(inner)) {}
  NSUInteger width() const noexcept override { return inner_->width(); }
  NSUInteger height() const noexcept override { return inner_->height(); }
  MTLPixelFormat pixelFormat() const noexcept override { return inner_->pixelFormat(); }
  void getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion region,
                NSUInteger level) const noexcept override {
    inner_->getBytes(bytes, bytesPerRow, region, level);
  }
  void replaceRegion(MTLRegion region, NSUInteger level, const void* bytes,
                     NSUInteger bytesPerRow) noexcept override {
    inner_->replaceRegion(region, level, bytes, bytesPerRow);
  }

 private:
  CFRef<MTLTexture> inner_;
};

// Gives the same pixels to read-back twice, once as the target's own texture and once behind a
// wrapper that offers nothing beyond the `MTLTexture` interface, and expects equal results.
TEST_F(ReadBackTest, TextureWithOnlyGetBytesReadsBackTheSameBytes) {
  // Tall enough for several bands of rows, wide enough for padded buffer rows.
  LunvarisTexture own(1001, 300);
  withLockedBuffer(own.pixelBuffer(), [](std::uint8_t* base, std::size_t bytesPerRow) {
    for (std::size_t y = 0; y < 300; ++y)
      for (std::size_t i = 0; i < 1001 * 4; ++i) base[y * bytesPerRow + i] = patternByte(i / 4, y, i % 4);
  });
  LunvarisTexture host;
  // `adopt` takes over the reference that `new` created, and the wrapper in turn keeps the texture
  // of `own` alive.
  auto forwarding = CFRef<MTLTexture>::adopt(new ForwardingTexture(own.metalTexture()));
  host.setMetalTexture(forwarding.get());
  EXPECT_EQ(bytesOf(host.getTextureBytes()), bytesOf(own.getTextureBytes()));
}

TEST_F(ReadBackTest, ReusesTheMemoryOfAResultLetGo) {
  LunvarisTexture texture(512, 512);
  // The result is a temporary that is released at the end of this statement, before the next
  // read-back. Its address is kept as an integer because the memory may no longer be read through
  // it.
  const auto firstAddress =
      reinterpret_cast<std::uintptr_t>(CFDataGetBytePtr(texture.getTextureBytes().get()));
  const CFRef<const CFData> second = texture.getTextureBytes();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(CFDataGetBytePtr(second.get())), firstAddress);
}

// A host's texture that claims no columns.
class EmptyTexture final : public MTLTexture {
 public:
  // Zero columns by five rows still makes zero pixels, so a check of the height alone would not
  // notice that there is nothing to read.
  NSUInteger width() const noexcept override { return 0; }
  NSUInteger height() const noexcept override { return 5; }
  MTLPixelFormat pixelFormat() const noexcept override { return MTLPixelFormatBGRA8Unorm; }
  void getBytes(void*, NSUInteger, MTLRegion, NSUInteger) const noexcept override {}
  void replaceRegion(MTLRegion, NSUInteger, const void*, NSUInteger) noexcept override {}
};

TEST_F(ReadBackTest, TextureWithoutPixelsReadsBackAsEmptyData) {
  LunvarisTexture texture;
  auto empty = CFRef<MTLTexture>::adopt(new EmptyTexture);
  texture.setMetalTexture(empty.get());
  const CFRef<const CFData> bytes = texture.getTextureBytes();
  // Empty data is not the same as no data: here an object of length 0 must come back, whereas a
  // target without a texture gives null.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(CFDataGetLength(bytes.get()), 0);
}

// The length follows from the dimensions at 4 bytes per pixel, 60 for 5 by 3, although the formats
// store 1 and 8 bytes per pixel, that is 15 and 120 in all. The assertion itself covers the
// length.
TEST_F(ReadBackTest, TextureOfAnotherFormatNeverReadsOutsideEitherMemory) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  for (const MTLPixelFormat format : {MTLPixelFormatR8Unorm, MTLPixelFormatRGBA16Float}) {
    LunvarisTexture texture;
    auto other = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({format, 5, 3}));
    texture.setMetalTexture(other.get());
    EXPECT_EQ(CFDataGetLength(texture.getTextureBytes().get()), 5 * 3 * 4) << "format " << format;
  }
}

// A named way to reach one state. It holds a function instead of a finished object, so that each
// test builds its own target while its fixture is active.
struct Stateless {
  const char* name;
  std::function<std::unique_ptr<LunvarisTexture>()> make;
  // GoogleTest finds this by argument-dependent lookup and prints the name when a case fails,
  // instead of the raw bytes of the struct.
  friend void PrintTo(const Stateless& value, std::ostream* out) { *out << value.name; }
};

class WithoutTexture : public PlatformFixture, public ::testing::WithParamInterface<Stateless> {};

TEST_P(WithoutTexture, ReadBackPrintsItsLineAndGivesNothing) {
  auto texture = quietly(GetParam().make);
  CFRef<const CFData> bytes;
  // The assignment happens inside the capture, so one call yields both things to check: the exact
  // printed line and the null result.
  EXPECT_EQ(capturedStdout([&] { bytes = texture->getTextureBytes(); }), "Metal texture is not available\n");
  EXPECT_FALSE(bytes);
}

// Compares the attributes and the address with values taken before the first teardown, since those
// two must survive it. The second round starts with all the handles already null.
TEST_P(WithoutTexture, TeardownLetsGoOfWhateverIsHeldAndCanRunAgain) {
  auto texture = quietly(GetParam().make);
  CFDictionaryRef attributes = texture->pixelBufferAttrs();
  const std::int64_t address = texture->metalTextureAddress();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(capturedStdout([&] { texture->destroyTexture(); }), "");
    EXPECT_EQ(texture->pixelBuffer(), nullptr);
    EXPECT_EQ(texture->cvMetalTextureCache(), nullptr);
    EXPECT_EQ(texture->metalDevice(), nullptr);
    EXPECT_EQ(texture->cvMetalTexture(), nullptr);
    EXPECT_EQ(texture->metalTexture(), nullptr);
    EXPECT_EQ(texture->pixelBufferAttrs(), attributes);
    EXPECT_EQ(texture->metalTextureAddress(), address);
  }
  EXPECT_EQ(liveObjectCount(), 3);  // the record, its number and its empty dictionary
}

TEST_P(WithoutTexture, FillWithoutABufferDoesNothing) {
  auto texture = quietly(GetParam().make);
  // Some of the states still hold a pixel buffer, such as the one whose texture step failed, so
  // teardown comes first to bring them all to the same point.
  texture->destroyTexture();
  EXPECT_EQ(capturedStdout([&] { texture->fillColor(); }), "");
}

// The states differ in how far construction got: not started, stopped at the buffer by a negative
// width, stopped at the texture with the buffer already made, and finished but torn down. The
// final lambda turns each name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    States, WithoutTexture,
    ::testing::Values(Stateless{"Empty", [] { return std::make_unique<LunvarisTexture>(); }},
                      Stateless{"BufferFailed", [] { return std::make_unique<LunvarisTexture>(-3, 3); }},
                      Stateless{"TextureFailed", [] { return std::make_unique<LunvarisTexture>(16385, 2); }},
                      Stateless{"TornDown",
                                [] {
                                  auto texture = std::make_unique<LunvarisTexture>(2, 2);
                                  texture->destroyTexture();
                                  return texture;
                                }}),
    [](const auto& info) { return info.param.name; });

TEST_F(FillTest, PaintsOnePixelBlueInBufferOrder) {
  LunvarisTexture texture(1, 1);
  texture.fillColor();
  const std::vector<std::uint8_t> bytes = bufferBytes(texture.pixelBuffer());
  // Looks at the first four bytes alone, because the row goes on with padding. The order is B, G,
  // R, A, so opaque blue reads FF 00 00 FF.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(lockCountForTesting(texture.pixelBuffer()), 0);
}

TEST_F(FillTest, LeavesRowPaddingAsItWasAndTwiceEqualsOnce) {
  LunvarisTexture texture(3, 4);
  fillBuffer(texture.pixelBuffer(), 0xAB);
  texture.fillColor();
  const std::vector<std::uint8_t> once = bufferBytes(texture.pixelBuffer());
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(texture.pixelBuffer());
  ASSERT_EQ(bytesPerRow, 64u);
  for (std::size_t i = 0; i < once.size(); ++i) {
    const std::size_t column = i % bytesPerRow;
    // A row has 64 bytes, of which 12 are pixels. Byte 70 is column 6, a red byte, and must be
    // 0x00, while byte 76 is column 12, the first of the padding, and must still be 0xAB.
    const std::uint8_t expected = column >= 12 ? 0xAB : (column % 4 == 1 || column % 4 == 2) ? 0x00 : 0xFF;
    ASSERT_EQ(once[i], expected) << "byte " << i;
  }
  texture.fillColor();
  EXPECT_EQ(bufferBytes(texture.pixelBuffer()), once);
}

TEST_F(FillTest, WithoutABaseAddressWritesNothingAndReleasesTheLock) {
  LunvarisTexture texture(4, 2);
  fillBuffer(texture.pixelBuffer(), 0x11);
  // The switch has to be off again before `bufferBytes` runs, because that helper reads through
  // the base address too.
  setNullBaseAddressForTesting(true);
  texture.fillColor();
  EXPECT_EQ(lockCountForTesting(texture.pixelBuffer()), 0);
  setNullBaseAddressForTesting(false);
  // Two rows of 64 bytes, all still holding the value from before the fill.
  EXPECT_EQ(bufferBytes(texture.pixelBuffer()), std::vector<std::uint8_t>(64 * 2, 0x11));
}

TEST_F(FillTest, ReadsBackAsOpaqueBlueEverywhere) {
  LunvarisTexture texture(17, 9);
  texture.fillColor();
  const std::vector<std::uint8_t> bytes = bytesOf(texture.getTextureBytes());
  ASSERT_EQ(bytes.size(), 17u * 9 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // The same colour as in the buffer, but in RGBA order, so the 0xFF of blue is now the third
    // byte instead of the first.
    ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + i + 4),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}))
        << "pixel " << i / 4;
  }
}

TEST_F(TeardownTest, FlushesThenClearsInOrderAndKeepsAddressAndRecord) {
  LunvarisTexture texture(4, 4);
  // Collected before the teardown, since the accessors return null afterwards. The flush comes
  // first, while the cache is still held, and the cache is released last.
  const std::vector<PlatformEvent> expected = {
      {PlatformEvent::Kind::Flush, texture.cvMetalTextureCache()},
      {PlatformEvent::Kind::Release, texture.metalTexture()},
      {PlatformEvent::Kind::Release, texture.cvMetalTexture()},
      {PlatformEvent::Kind::Release, texture.pixelBuffer()},
      {PlatformEvent::Kind::Release, texture.metalDevice()},
      {PlatformEvent::Kind::Release, texture.cvMetalTextureCache()},
  };
  const std::int64_t address = texture.metalTextureAddress();
  CFDictionaryRef attributes = texture.pixelBufferAttrs();
  // Started after construction and after the handles were read, so that the log holds the events
  // of the teardown and no others.
  startPlatformLogForTesting();
  texture.destroyTexture();
  EXPECT_EQ(takePlatformLogForTesting(), expected);
  EXPECT_EQ(texture.metalTextureAddress(), address);
  EXPECT_EQ(texture.pixelBufferAttrs(), attributes);
  EXPECT_EQ(liveObjectCountForTesting(ObjectKind::PixelBuffer), 0);
  EXPECT_EQ(liveObjectCountForTesting(ObjectKind::Texture), 0);
}

TEST_F(TeardownTest, AfterAFailedTextureStepStillFlushesTheCache) {
  auto texture = quietly([] { return std::make_unique<LunvarisTexture>(16385, 1); });
  CVMetalTextureCacheRef cache = texture->cvMetalTextureCache();
  startPlatformLogForTesting();
  texture->destroyTexture();
  const std::vector<PlatformEvent> log = takePlatformLogForTesting();
  // Stops the test on an empty log, because calling `front` on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), (PlatformEvent{PlatformEvent::Kind::Flush, cache}));
  EXPECT_EQ(log.size(), 4u);  // the flush, then the buffer, the device and the cache
}

// A subclass whose accessors point elsewhere: the operations must go through them.
class RedirectedTexture : public LunvarisTexture {
 public:
  // While the base constructor runs, virtual calls do not reach this class yet, so `setterCalls`
  // starts empty and records nothing of the construction.
  RedirectedTexture(std::int64_t width, std::int64_t height) : LunvarisTexture(width, height) {}
  // Until a test fills these two references, the overridden accessors return null.
  CFRef<MTLTexture> shownTexture;
  CFRef<CVPixelBuffer> shownBuffer;
  std::string setterCalls;

  MTLTexture* metalTexture() const override { return shownTexture.get(); }
  CVPixelBufferRef pixelBuffer() const override { return shownBuffer.get(); }
  // This setter and the ones below note their name and then forward to the base class, so that the
  // instance's real state changes as well.
  void setMetalTexture(MTLTexture* texture) override {
    setterCalls += "metalTexture ";
    LunvarisTexture::setMetalTexture(texture);
  }
  void setCvMetalTexture(CVMetalTextureRef texture) override {
    setterCalls += "cvMetalTexture ";
    LunvarisTexture::setCvMetalTexture(texture);
  }
  void setPixelBuffer(CVPixelBufferRef buffer) override {
    setterCalls += "pixelBuffer ";
    LunvarisTexture::setPixelBuffer(buffer);
  }
  void setMetalDevice(MTLDevice* device) override {
    setterCalls += "metalDevice ";
    LunvarisTexture::setMetalDevice(device);
  }
  void setCvMetalTextureCache(CVMetalTextureCacheRef cache) override {
    setterCalls += "cvMetalTextureCache ";
    LunvarisTexture::setCvMetalTextureCache(cache);
  }
};

TEST_F(SubclassTest, OperationsGoThroughTheOverriddenAccessors) {
  RedirectedTexture texture(2, 2);
  LunvarisTexture other(1, 1);
  texture.shownTexture = CFRef<MTLTexture>::retain(other.metalTexture());
  texture.shownBuffer = CFRef<CVPixelBuffer>::retain(other.pixelBuffer());

  texture.fillColor();
  // Four bytes instead of sixteen show that the 1 by 1 texture was read and not the instance's own
  // 2 by 2 one.
  EXPECT_EQ(bytesOf(texture.getTextureBytes()), (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
  // The qualified call bypasses the override and reaches the texture the instance really holds.
  const CFRef<MTLTexture> own = CFRef<MTLTexture>::retain(texture.LunvarisTexture::metalTexture());
  // Starts at 1 so that a `getBytes` that wrote nothing would fail the check. A fill that reached
  // this buffer would have left 0xFF in the blue byte.
  std::uint8_t untouched[4] = {1, 1, 1, 1};
  own->getBytes(untouched, 4, MTLRegionMake2D(0, 0, 1, 1), 0);
  EXPECT_EQ(untouched[0], 0) << "the fill reached the instance's own buffer";

  texture.destroyTexture();
  // The fill and the read-back before it must not have called a setter, or their names would stand
  // in front of these five.
  EXPECT_EQ(texture.setterCalls, "metalTexture cvMetalTexture pixelBuffer metalDevice cvMetalTextureCache ");
}

}  // namespace
}  // namespace lunvaris::testing
