// What a host can hand the setters that creation would never store: objects of
// another instance, objects from elsewhere, objects of another kind, addresses
// that are no platform object, and nothing at all; and operations on a target
// whose creation stopped half-way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using ForeignObjectTest = PlatformFixture;
using PartialTargetTest = PlatformFixture;

// The vector is a copy, built before the data object is let go at the return.
std::vector<std::uint8_t> readBack(LunvarisTexture& texture) {
  const CFRef<const CFData> data = texture.getTextureBytes();
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  return {bytes, bytes + CFDataGetLength(data.get())};
}

// Texels that differ at every byte, written the way an outside renderer does.
std::vector<std::uint8_t> drawPattern(MTLTexture* texture) {
  const NSUInteger width = texture->width();
  const NSUInteger height = texture->height();
  std::vector<std::uint8_t> texels(width * height * 4);
  // Byte 17 of a texture 3 wide is in texel 4, so x = 1, y = 1, channel 1, and its value is 7 + 13
  // + 61 + 1 = 82.
  for (std::size_t i = 0; i < texels.size(); ++i)
    texels[i] = patternByte(i / 4 % width, i / 4 / width, i % 4);
  texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, texels.data(), width * 4);
  return texels;
}

// Turns what was drawn into what the read-back must give, as that exchanges bytes 0 and 2 of each
// texel: the first texel of the pattern, 1, 62, 123, 184, comes back as 123, 62, 1, 184.
std::vector<std::uint8_t> withRedAndBlueExchanged(std::vector<std::uint8_t> pixels) {
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// In the read-back's order, where blue is byte 2 and alpha byte 3: 00 00 FF FF for each pixel.
std::vector<std::uint8_t> opaqueBlue(std::size_t pixels) {
  std::vector<std::uint8_t> rgba(pixels * 4, 0x00);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 2] = rgba[i + 3] = 0xFF;
  return rgba;
}

TEST_F(ForeignObjectTest, TextureOfAnotherInstanceReadsBackAndOutlivesItsMaker) {
  LunvarisTexture host(2, 1);
  const std::int64_t published = host.metalTextureAddress();
  std::vector<std::uint8_t> drawn;
  {
    // The size differs from the host's, so a read-back that used the host's own 2 by 1 would give
    // 8 bytes instead of 24. The maker ends with this scope, which leaves the host's reference to
    // keep the texture alive.
    LunvarisTexture maker(3, 2);
    drawn = drawPattern(maker.metalTexture());
    host.setMetalTexture(maker.metalTexture());
  }
  EXPECT_EQ(readBack(host), withRedAndBlueExchanged(drawn));
  // Storing a texture does not change the address that was published at creation.
  EXPECT_EQ(host.metalTextureAddress(), published);

  // The fill paints the host's own buffer, which the stored texture does not view.
  host.fillColor();
  EXPECT_EQ(readBack(host), withRedAndBlueExchanged(drawn));
}

// The fill goes by the buffer field, the read-back by the texture field. Swapping only the buffer
// therefore turns the other instance blue, while the host still reads its own texture, whose
// buffer nobody painted: 64 zero bytes.
TEST_F(ForeignObjectTest, PixelBufferOfAnotherInstanceIsWhatTheFillPaints) {
  LunvarisTexture host(4, 4);
  LunvarisTexture other(5, 2);
  host.setPixelBuffer(other.pixelBuffer());
  host.fillColor();
  EXPECT_EQ(readBack(other), opaqueBlue(5 * 2));
  EXPECT_EQ(readBack(host), std::vector<std::uint8_t>(4 * 4 * 4, 0x00));
  // The fill must also unlock the buffer it was lent, or its owner would be left with a lock it
  // never took.
  EXPECT_EQ(lockCountForTesting(other.pixelBuffer()), 0);
}

TEST_F(ForeignObjectTest, CacheOfAnotherInstanceIsFlushedAndStaysWithItsMaker) {
  LunvarisTexture host(2, 2);
  LunvarisTexture other(2, 2);
  CVMetalTextureCacheRef otherCache = other.cvMetalTextureCache();
  host.setCvMetalTextureCache(otherCache);
  // Logging starts after the store, so that the events of creation and of the exchange stay out
  // and the flush can be expected as the first entry.
  startPlatformLogForTesting();
  host.destroyTexture();
  const std::vector<PlatformEvent> log = takePlatformLogForTesting();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), (PlatformEvent{PlatformEvent::Kind::Flush, otherCache}));
  // The host gave up only its own reference: the other instance still holds the cache and works as
  // before.
  EXPECT_EQ(other.cvMetalTextureCache(), otherCache);
  other.fillColor();
  EXPECT_EQ(readBack(other), opaqueBlue(2 * 2));
}

TEST_F(ForeignObjectTest, TextureOfAnotherFourByteFormatReadsBackWithBytesZeroAndTwoExchanged) {
  LunvarisTexture host;
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  // The host was made without a size, so the 3 by 2 extent of the read-back can only come from the
  // stored texture.
  auto rgba = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatRGBA8Unorm, 3, 2}));
  const std::vector<std::uint8_t> drawn = drawPattern(rgba.get());
  host.setMetalTexture(rgba.get());
  // The read-back does not look at the format: RGBA texels come out as BGRA.
  EXPECT_EQ(readBack(host), withRedAndBlueExchanged(drawn));
}

// One field set to null and what each operation must then do.
struct AbsentField {
  const char* name;
  std::function<void(LunvarisTexture&)> clear;
  // The exact text the read-back prints; an empty one also means that it must return data.
  const char* readBackOutput;
  bool filled;   // the fill reaches the texture
  bool flushed;  // teardown flushes a cache
  // Lets GoogleTest show a failing case by its name instead of by the bytes of the struct.
  friend void PrintTo(const AbsentField& value, std::ostream* out) { *out << value.name; }
};

class AbsentObjectStored : public PlatformFixture, public ::testing::WithParamInterface<AbsentField> {};

TEST_P(AbsentObjectStored, OperationsSkipWhatIsMissingAndKeepTheRest) {
  const AbsentField& field = GetParam();
  LunvarisTexture texture(3, 3);
  const std::int64_t address = texture.metalTextureAddress();
  // A reference of the test's own, so the texture can still be inspected when the field that held
  // it has been cleared.
  const auto own = CFRef<MTLTexture>::retain(texture.metalTexture());
  field.clear(texture);

  EXPECT_EQ(capturedStdout([&] { texture.fillColor(); }), "");
  // Starts at 1, which is neither expected value, so a read that writes nothing fails the check
  // too. The texel at (2, 2) is the last of the 3 by 3, and its byte 0 is blue.
  std::uint8_t texel[4] = {1, 1, 1, 1};
  own->getBytes(texel, 4, MTLRegionMake2D(2, 2, 1, 1), 0);
  EXPECT_EQ(texel[0], field.filled ? 0xFF : 0x00);

  CFRef<const CFData> bytes;
  EXPECT_EQ(capturedStdout([&] { bytes = texture.getTextureBytes(); }), field.readBackOutput);
  EXPECT_EQ(static_cast<bool>(bytes), *field.readBackOutput == '\0');

  startPlatformLogForTesting();
  EXPECT_EQ(capturedStdout([&] { texture.destroyTexture(); }), "");
  const std::vector<PlatformEvent> log = takePlatformLogForTesting();
  // The flush must come before every release, so only the first event counts.
  EXPECT_EQ(!log.empty() && log.front().kind == PlatformEvent::Kind::Flush, field.flushed);
  EXPECT_EQ(texture.metalTextureAddress(), address);
  EXPECT_EQ(texture.metalTexture(), nullptr);
  EXPECT_EQ(texture.pixelBuffer(), nullptr);
}

// Each operation depends on one field alone: the fill on the buffer, the read-back on the Metal
// texture, the flush on the cache. Clearing one of the other three changes none of the results.
INSTANTIATE_TEST_SUITE_P(
    Fields, AbsentObjectStored,
    ::testing::Values(
        AbsentField{"PixelBuffer", [](LunvarisTexture& t) { t.setPixelBuffer(nullptr); }, "", false, true},
        AbsentField{"MetalTexture", [](LunvarisTexture& t) { t.setMetalTexture(nullptr); },
                    "Metal texture is not available\n", true, true},
        AbsentField{"TextureCache", [](LunvarisTexture& t) { t.setCvMetalTextureCache(nullptr); }, "", true,
                    false},
        AbsentField{"Device", [](LunvarisTexture& t) { t.setMetalDevice(nullptr); }, "", true, true},
        AbsentField{"CoreVideoTexture", [](LunvarisTexture& t) { t.setCvMetalTexture(nullptr); }, "", true,
                    true},
        AbsentField{"AttributeRecord", [](LunvarisTexture& t) { t.setPixelBufferAttrs(nullptr); }, "", true,
                    true}),
    [](const auto& info) { return info.param.name; });

// A field as a host reaches it through an opaque pointer: any address goes in.
struct ErasedField {
  const char* name;
  // The one kind that belongs in the field; objects of this kind are left out of its cases.
  Kind holds;
  std::function<void(LunvarisTexture&, const void*)> store;
  // Gives back the bare address, so that a test can compare it with the one stored without using
  // the object behind it.
  std::function<const void*(const LunvarisTexture&)> load;
};

// The cases keep pointers to these entries, so the array has to live as long as the tests do.
const ErasedField kErasedFields[] = {
    {"PixelBuffer", Kind::PixelBuffer,
     [](LunvarisTexture& t, const void* p) { t.setPixelBuffer(typeErased<CVPixelBuffer>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.pixelBuffer(); }},
    {"AttributeRecord", Kind::Dictionary,
     [](LunvarisTexture& t, const void* p) { t.setPixelBufferAttrs(typeErased<const CFDictionary>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.pixelBufferAttrs(); }},
    {"TextureCache", Kind::TextureCache,
     [](LunvarisTexture& t, const void* p) { t.setCvMetalTextureCache(typeErased<CVMetalTextureCache>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.cvMetalTextureCache(); }},
    {"Device", Kind::Device,
     [](LunvarisTexture& t, const void* p) { t.setMetalDevice(typeErased<MTLDevice>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.metalDevice(); }},
    {"CoreVideoTexture", Kind::CoreVideoTexture,
     [](LunvarisTexture& t, const void* p) { t.setCvMetalTexture(typeErased<CVMetalTexture>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.cvMetalTexture(); }},
    {"MetalTexture", Kind::Texture,
     [](LunvarisTexture& t, const void* p) { t.setMetalTexture(typeErased<MTLTexture>(p)); },
     [](const LunvarisTexture& t) -> const void* { return t.metalTexture(); }},
};

struct WrongKind {
  const ErasedField* field;
  // Carries a name and a kind but a null address; the test looks up the live object itself.
  KindedObject object;
};

// Every field, given every object of another kind and every kind of address
// that is no platform object.
std::vector<WrongKind> everyFieldWithEveryWrongKind() {
  // Each of the 6 fields finds its own kind exactly once among the 14 objects, which leaves 13
  // wrong ones: 78 cases.
  std::vector<WrongKind> cases;
  for (const ErasedField& field : kErasedFields) {
    for (const KindedObject& object : ObjectsOfEveryKind::unmade()) {
      if (object.kind != field.holds) cases.push_back({&field, object});
    }
  }
  return cases;
}

class WrongKindStored : public PlatformFixture, public ::testing::WithParamInterface<WrongKind> {};

TEST_P(WrongKindStored, IsKeptAsGivenAndEveryOperationTreatsItAsAbsent) {
  const ErasedField& field = *GetParam().field;
  const ObjectsOfEveryKind objects;
  // Looked up by name because the kind is not unique: four entries are Foreign.
  const auto found = std::find_if(objects.all().begin(), objects.all().end(), [&](const KindedObject& o) {
    return std::string(o.name) == GetParam().object.name;
  });
  ASSERT_NE(found, objects.all().end());
  const KindedObject& object = *found;
  const CFIndex countAtStart = CFGetRetainCount(object.address);
  // Held by pointer so that the test can end the instance before its last checks.
  auto target = std::make_unique<LunvarisTexture>(3, 3);
  const std::int64_t address = target->metalTextureAddress();
  const auto ownTexture = CFRef<MTLTexture>::retain(target->metalTexture());

  // What the field held goes first: a cache holds the device too.
  field.store(*target, nullptr);
  // Counted again after the clear, so that the store is the only thing between the two counts: one
  // more for a counted object, no change for a constant or a foreign address.
  const CFIndex count = CFGetRetainCount(object.address);
  EXPECT_EQ(capturedStdout([&] { field.store(*target, object.address); }), "");
  EXPECT_EQ(field.load(*target), object.address);
  EXPECT_EQ(CFGetRetainCount(object.address), count + (object.counted ? 1 : 0));

  // The fill paints the instance's own buffer unless the buffer field holds
  // no buffer; nothing else is ever painted.
  EXPECT_EQ(capturedStdout([&] { target->fillColor(); }), "");
  std::uint8_t texel[4] = {};
  ownTexture->getBytes(texel, 4, MTLRegionMake2D(2, 2, 1, 1), 0);
  EXPECT_EQ(texel[0], field.holds == Kind::PixelBuffer ? 0x00 : 0xFF);
  // Index 5 is the "MetalTexture" entry, so this depends on the order of the entries in
  // ObjectsOfEveryKind. Its texture is 2 by 2 and views the buffer of the "PixelBuffer" entry, so
  // it would show paint that reached that buffer through a wrong field.
  const auto otherTexture = typeErased<MTLTexture>(objects.all()[5].address);
  otherTexture->getBytes(texel, 4, MTLRegionMake2D(1, 1, 1, 1), 0);
  EXPECT_EQ(texel[0], 0x00);

  CFRef<const CFData> bytes;
  // Only the Metal texture field matters to the read-back; with any other field spoiled it still
  // gives 3 * 3 * 4 = 36 bytes.
  const bool readsBack = field.holds != Kind::Texture;
  EXPECT_EQ(capturedStdout([&] { bytes = target->getTextureBytes(); }),
            readsBack ? "" : "Metal texture is not available\n");
  EXPECT_EQ(static_cast<bool>(bytes), readsBack);
  EXPECT_EQ(CFDataGetLength(bytes.get()), readsBack ? 3 * 3 * 4 : 0);

  // Teardown flushes only a cache, and drops the object if it is one (the
  // record stays); the device is also the instance's own.
  startPlatformLogForTesting();
  EXPECT_EQ(capturedStdout([&] { target->destroyTexture(); }), "");
  const std::vector<PlatformEvent> log = takePlatformLogForTesting();
  const bool flushed = std::any_of(
      log.begin(), log.end(), [](const PlatformEvent& e) { return e.kind == PlatformEvent::Kind::Flush; });
  EXPECT_EQ(flushed, field.holds != Kind::TextureCache);
  const std::vector<CFTypeRef> released = releasedObjects(log);
  // One release for the field and one for the instance's own device. A number in the cache field
  // gives 1 + 0, a device in the buffer field 1 + 1, a device in the record field 0 + 1, and a
  // foreign address 0. A constant counts as released once, although its reference count does not
  // move.
  EXPECT_EQ(std::count(released.begin(), released.end(), object.address),
            (object.kind != Kind::Foreign && field.holds != Kind::Dictionary ? 1 : 0) +
                (object.kind == Kind::Device ? 1 : 0));
  EXPECT_EQ(target->metalTextureAddress(), address);
  // The attribute record outlasts destroyTexture(), so an object stored in that field is let go
  // only here; the count can be compared with the starting one no earlier.
  target.reset();
  EXPECT_EQ(CFGetRetainCount(object.address), countAtStart);
  EXPECT_TRUE(objects.foreignMemoryUntouched());
}

INSTANTIATE_TEST_SUITE_P(EveryField, WrongKindStored, ::testing::ValuesIn(everyFieldWithEveryWrongKind()),
                         [](const auto& info) {
                           // Gives names such as "PixelBufferGivenDevice", unique because no field
                           // and no object name occurs twice.
                           return std::string(info.param.field->name) + "Given" + info.param.object.name;
                         });

TEST_F(PartialTargetTest, FillAfterTheTextureStepFailedPaintsTheBufferItHolds) {
  std::unique_ptr<LunvarisTexture> texture;
  // Whatever creation prints is captured and dropped, so that the next check sees the output of
  // the fill alone.
  capturedStdout([&] { texture = std::make_unique<LunvarisTexture>(16385, 1); });
  // Ends the test here if there is no buffer, as everything below uses it.
  ASSERT_NE(texture->pixelBuffer(), nullptr);
  EXPECT_EQ(capturedStdout([&] { texture->fillColor(); }), "");
  withLockedBuffer(texture->pixelBuffer(), [](std::uint8_t* base, std::size_t) {
    // The last of the 16385 pixels has index 16384 and starts at byte 65536; a fill that stopped
    // one pixel short would leave it unpainted.
    const std::uint8_t last[] = {base[16384 * 4], base[16384 * 4 + 1], base[16384 * 4 + 2],
                                 base[16384 * 4 + 3]};
    // The buffer holds BGRA, so opaque blue is FF 00 00 FF here, not the 00 00 FF FF of a
    // read-back.
    EXPECT_EQ(std::vector<std::uint8_t>(last, last + 4), (std::vector<std::uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
  });
  EXPECT_EQ(lockCountForTesting(texture->pixelBuffer()), 0);
}

}  // namespace
}  // namespace lunvaris::testing
