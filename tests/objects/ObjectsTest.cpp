// Counted references, and the registry of live objects that answers any
// address that is no live object of the kind a call takes as absent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using ObjectsTest = PlatformFixture;

// Follows one device's count through copy, self-assignment, clearing and a repeated reset, then
// checks that no device is left alive.
TEST_F(ObjectsTest, HolderRetainsBeforeReleasingAndDropsOnce) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  {
    // Copying the holder takes a second reference, so the count goes from 1 to 2.
    CFRef<MTLDevice> copy = device;
    EXPECT_EQ(CFGetRetainCount(device.get()), 2);
    copy = copy;  // self-assignment keeps the object alive
    EXPECT_EQ(CFGetRetainCount(device.get()), 2);
    // Assigning null gives back only the copy's reference; the outer holder keeps the device
    // alive.
    copy = nullptr;
    EXPECT_EQ(CFGetRetainCount(device.get()), 1);
  }
  // The log starts only now, so that it holds nothing but what the two resets cause.
  startPlatformLogForTesting();
  device.reset();
  // The holder is already empty, so this reset must release nothing; a second release would add to
  // the single event expected below.
  device.reset();
  EXPECT_EQ(takePlatformLogForTesting().size(), 1u);
  EXPECT_EQ(liveObjectCountForTesting(ObjectKind::Device), 0);
}

// A platform call, reduced to a number that says what it answered and did.
struct ObjectCall {
  const char* name;
  // Decides which objects the test leaves out, since the call may properly answer those
  // differently from null.
  Kind takes;  // Foreign: any platform object
  // Must give the same number for null and for an object of the wrong kind. Results that a call
  // leaves in out-parameters have to be folded into that number, or the comparison cannot see
  // them.
  std::function<std::int64_t(const void*)> answer;
  friend void PrintTo(const ObjectCall& value, std::ostream* out) { *out << value.name; }
};

// Keeps the whole address, so that handing back the object itself differs from the answer for
// null.
std::int64_t asNumber(const void* pointer) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(pointer));
}

// What the call makes, as a status and whether it filled its out-reference.
std::int64_t madeWith(CVReturn status, const void* made) { return status * 2 + (made != nullptr ? 1 : 0); }

class WrongKindOfObject : public PlatformFixture, public ::testing::WithParamInterface<ObjectCall> {};

// Every call that takes an object of one kind answers an object of any other
// kind, and any address that is no platform object, as it answers null, and
// leaves it alone.
TEST_P(WrongKindOfObject, IsAnsweredAsAnAbsentObject) {
  // The answer and log for null are recorded first and serve as the yardstick for each object
  // tried afterwards.
  const ObjectCall& call = GetParam();
  const ObjectsOfEveryKind objects;
  startPlatformLogForTesting();
  const std::int64_t withNothing = call.answer(nullptr);
  const std::vector<PlatformEvent> eventsWithNothing = takePlatformLogForTesting();
  for (const KindedObject& object : objects.all()) {
    // Skips objects that the call accepts. CFNumberGetValue takes Number, so it meets every other
    // kind and the foreign addresses; CFGetTypeID takes any platform object, so it meets only the
    // foreign addresses.
    if (object.kind == call.takes || (call.takes == Kind::Foreign && object.kind != Kind::Foreign)) continue;
    // Read before the call, so that a reference taken or dropped by mistake shows as a difference
    // afterwards.
    const CFIndex count = CFGetRetainCount(object.address);
    // Started afresh for each object, so that events from the one before do not count against it.
    startPlatformLogForTesting();
    EXPECT_EQ(call.answer(object.address), withNothing) << object.name;
    // Neither dropped nor flushed, beyond what the call does with nothing
    // (it may drop a reference on the shared device of its own).
    const std::vector<PlatformEvent> events = takePlatformLogForTesting();
    // The number of events must match the run with null, which also catches an event about some
    // object other than the one passed in.
    EXPECT_EQ(events.size(), eventsWithNothing.size()) << object.name;
    for (const PlatformEvent& event : events) {
      // An event that names the passed object is allowed only if the run with null logged the same
      // one. This matters for the shared device, which can be both the object under test and
      // something the call uses by itself.
      if (event.object != object.address) continue;
      EXPECT_NE(std::find(eventsWithNothing.begin(), eventsWithNothing.end(), event), eventsWithNothing.end())
          << object.name;
    }
    EXPECT_EQ(CFGetRetainCount(object.address), count) << object.name;
  }
  // Checked once after the loop, so it covers each foreign address the call was given.
  EXPECT_TRUE(objects.foreignMemoryUntouched());
}

// Each entry wraps one platform call in a function from an address to a number. typeErased gives
// the address the type that the call expects, whatever the object really is, and this is how the
// wrong kinds get in. The names become test suffixes and must differ.
INSTANTIATE_TEST_SUITE_P(
    Calls, WrongKindOfObject,
    ::testing::Values(
        ObjectCall{"CFRetain", Kind::Foreign, [](const void* p) { return asNumber(CFRetain(p)); }},
        ObjectCall{"CFRelease", Kind::Foreign,
                   [](const void* p) {
                     // CFRelease returns nothing, so the number is constant and the test rests on
                     // the log, the counts and the foreign memory.
                     CFRelease(p);
                     return std::int64_t{0};
                   }},
        ObjectCall{"CFGetRetainCount", Kind::Foreign,
                   [](const void* p) { return std::int64_t{CFGetRetainCount(p)}; }},
        ObjectCall{"CFGetTypeID", Kind::Foreign,
                   [](const void* p) { return static_cast<std::int64_t>(CFGetTypeID(p)); }},
        ObjectCall{"CFEqual", Kind::Foreign,
                   [](const void* p) { return std::int64_t{CFEqual(p, kCVPixelBufferPixelFormatTypeKey)}; }},
        ObjectCall{"CFDictionaryCreate", Kind::Foreign,
                   [](const void* p) {
                     // The key is valid and only the value is in question, so the answer, whether
                     // a dictionary was made, depends on the value alone.
                     const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
                     const CFTypeRef values[] = {p};
                     auto made = CFRef<const CFDictionary>::adopt(
                         CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
                     return std::int64_t{made.get() != nullptr};
                   }},
        ObjectCall{"CFDictionaryGetValueOfKey", Kind::Foreign,
                   [](const void* p) {
                     // The dictionary has one real entry, so the lookup has something to find; a
                     // foreign address used as the key must answer as a null key does.
                     const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
                     const CFTypeRef values[] = {kCFAllocatorDefault};
                     auto made = CFRef<const CFDictionary>::adopt(
                         CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
                     return asNumber(CFDictionaryGetValue(made.get(), p));
                   }},
        ObjectCall{"CFNumberGetValue", Kind::Number,
                   [](const void* p) {
                     // Starting from -1 makes a stray write visible: a failed read that leaves the
                     // value alone gives -1 * 2 + 0 = -2, while one that stored 5 and still failed
                     // would give 10.
                     std::int64_t value = -1;
                     const bool got =
                         CFNumberGetValue(typeErased<const CFNumber>(p), kCFNumberSInt64Type, &value);
                     return value * 2 + (got ? 1 : 0);
                   }},
        ObjectCall{"CFDictionaryGetCount", Kind::Dictionary,
                   [](const void* p) {
                     return std::int64_t{CFDictionaryGetCount(typeErased<const CFDictionary>(p))};
                   }},
        ObjectCall{"CFDictionaryGetValue", Kind::Dictionary,
                   [](const void* p) {
                     return asNumber(CFDictionaryGetValue(typeErased<const CFDictionary>(p),
                                                          kCVPixelBufferIOSurfacePropertiesKey));
                   }},
        ObjectCall{"CFDataGetLength", Kind::Data,
                   [](const void* p) { return std::int64_t{CFDataGetLength(typeErased<const CFData>(p))}; }},
        ObjectCall{"CFDataGetBytePtr", Kind::Data,
                   [](const void* p) { return asNumber(CFDataGetBytePtr(typeErased<const CFData>(p))); }},
        ObjectCall{"CVPixelBufferCreateWithAttributes", Kind::Dictionary,
                   [](const void* p) {
                     // The status of the buffer alone would not tell whether the attributes were
                     // used. Asking for a texture of the buffer as well brings that out, because
                     // the result depends on the surface properties, and both statuses go into the
                     // number.
                     CFRef<CVPixelBuffer> buffer;
                     const CVReturn status =
                         CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA,
                                             typeErased<const CFDictionary>(p), buffer.outReference());
                     // Without surface properties the buffer lives on the heap, which no texture may view.
                     auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
                     CFRef<CVMetalTextureCache> cache;
                     CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr,
                                               cache.outReference());
                     CFRef<CVMetalTexture> texture;
                     return std::int64_t{status} * 2 + CVMetalTextureCacheCreateTextureFromImage(
                                                           kCFAllocatorDefault, cache.get(), buffer.get(),
                                                           nullptr, MTLPixelFormatBGRA8Unorm, 2, 2, 0,
                                                           texture.outReference());
                   }},
        ObjectCall{"CVPixelBufferLockBaseAddress", Kind::PixelBuffer,
                   [](const void* p) {
                     // No unlock follows, because the test never passes a real pixel buffer here;
                     // a lock that did succeed would change the status.
                     return std::int64_t{CVPixelBufferLockBaseAddress(typeErased<CVPixelBuffer>(p), 0)};
                   }},
        ObjectCall{"CVPixelBufferUnlockBaseAddress", Kind::PixelBuffer,
                   [](const void* p) {
                     return std::int64_t{CVPixelBufferUnlockBaseAddress(typeErased<CVPixelBuffer>(p), 0)};
                   }},
        ObjectCall{"CVPixelBufferGetWidth", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(CVPixelBufferGetWidth(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetHeight", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(CVPixelBufferGetHeight(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetBytesPerRow", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(
                         CVPixelBufferGetBytesPerRow(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetPixelFormatType", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(
                         CVPixelBufferGetPixelFormatType(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetBaseAddress", Kind::PixelBuffer,
                   [](const void* p) {
                     return asNumber(CVPixelBufferGetBaseAddress(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{
            "lockCountForTesting", Kind::PixelBuffer,
            [](const void* p) { return std::int64_t{lockCountForTesting(typeErased<CVPixelBuffer>(p))}; }},
        ObjectCall{"CVMetalTextureCacheCreate", Kind::Device,
                   [](const void* p) {
                     CFRef<CVMetalTextureCache> cache;
                     const CVReturn status =
                         CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, typeErased<MTLDevice>(p),
                                                   nullptr, cache.outReference());
                     // The lowest bit tells whether a cache came out: success with a cache gives 0
                     // * 2 + 1 = 1, while a refusal that leaves the reference null gives an even
                     // number.
                     return madeWith(status, cache.get());
                   }},
        ObjectCall{"CVMetalTextureCacheCreateTextureFromImageWithCache", Kind::TextureCache,
                   [](const void* p) {
                     // A set of its own supplies a valid pixel buffer, so that only the cache can
                     // be the reason for refusal. It is built and ended in the run with null too,
                     // which keeps the event counts comparable.
                     const ObjectsOfEveryKind own;
                     // Declared after the set, so a texture that did get made would be released
                     // before the objects it came from.
                     CFRef<CVMetalTexture> texture;
                     const CVReturn status = CVMetalTextureCacheCreateTextureFromImage(
                         kCFAllocatorDefault, typeErased<CVMetalTextureCache>(p),
                         typeErased<CVPixelBuffer>(own.all()[0].address), nullptr, MTLPixelFormatBGRA8Unorm,
                         2, 2, 0, texture.outReference());
                     return madeWith(status, texture.get());
                   }},
        ObjectCall{"CVMetalTextureCacheCreateTextureFromImageOfImage", Kind::PixelBuffer,
                   [](const void* p) {
                     const ObjectsOfEveryKind own;
                     CFRef<CVMetalTexture> texture;
                     // The mirror of the entry above: the cache is valid and the image is the
                     // doubtful one. Index 2 must stay the texture cache, as index 0 must stay the
                     // pixel buffer there; if the order of the set changed, the call would fail
                     // for the wrong reason and hide what is tested.
                     const CVReturn status = CVMetalTextureCacheCreateTextureFromImage(
                         kCFAllocatorDefault, typeErased<CVMetalTextureCache>(own.all()[2].address),
                         typeErased<CVBuffer>(p), nullptr, MTLPixelFormatBGRA8Unorm, 2, 2, 0,
                         texture.outReference());
                     return madeWith(status, texture.get());
                   }},
        ObjectCall{
            "CVMetalTextureGetTexture", Kind::CoreVideoTexture,
            [](const void* p) { return asNumber(CVMetalTextureGetTexture(typeErased<CVMetalTexture>(p))); }},
        ObjectCall{"CVMetalTextureCacheFlush", Kind::TextureCache,
                   [](const void* p) {
                     // A flush returns nothing, so a wrongly accepted object can show only in the
                     // log, the counts or the foreign memory.
                     CVMetalTextureCacheFlush(typeErased<CVMetalTextureCache>(p), 0);
                     return std::int64_t{0};
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvaris::testing
