/*
 * Runs operations on texture instances beside a model of what they must hold, print and contain as
 * pixels, and aborts at the first difference. A slot pairs an instance with its expected fields;
 * surfaces_ maps buffers and textures to modelled pixel memory, shared where the real memory is
 * shared; kinds_ remembers what a pointer really is, because fields may be given pointers of the
 * wrong kind. Operations on an empty slot do nothing, except the two that create an instance
 * there. Once the instances have ended, letGo drops the references that kept objects alive and
 * checks that no platform object is left over.
 */
#include "fuzz/TextureModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace lunvaris::fuzz {
namespace {

constexpr const char* kNothing = "";
// Compared with the captured output character by character, newline included, so a message changed
// in the library has to change here too.
constexpr const char* kBufferLine = "Error allocating pixel buffer\n";
constexpr const char* kCacheLine = "Error creating Metal texture cache\n";
constexpr const char* kTextureLine = "Error creating texture from image\n";
constexpr const char* kNoTextureLine = "Metal texture is not available\n";

std::size_t bytesPerPixel(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatR8Unorm:
      return 1;
    case MTLPixelFormatRGBA16Float:
      return 8;
    default:
      return 4;
  }
}

// `address` as a pointer to T, the way a host gets one through an opaque pointer.
template <typename T>
T* typeErased(const void* address) {
  // Nothing checks that the object really is a T. The result may be stored and compared, but
  // kindOf has to confirm its kind before the model uses it as one.
  return static_cast<T*>(const_cast<void*>(address));
}

// Where creation stops for these sizes with no fault injected.
Step stepForSizes(std::int64_t width, std::int64_t height) {
  std::uint64_t bytes = 0;
  // The sign test comes first because estimatedBytes converts to unsigned, where -1 would become a
  // huge width. A size that is both too large for memory and over the texture limit counts as a
  // buffer failure, since the buffer is made first.
  if (width <= 0 || height <= 0 || !estimatedBytes(width, height, bytes) || bytes >= kRefusedOnAnyMachine) {
    return Step::Buffer;
  }
  if (width > kTextureLimit || height > kTextureLimit) return Step::Texture;
  return Step::Ready;
}

const char* lineFor(Step step) {
  switch (step) {
    case Step::Buffer:
      return kBufferLine;
    case Step::Cache:
      return kCacheLine;
    case Step::Texture:
      return kTextureLine;
    default:
      return kNothing;
  }
}

std::int64_t addressOf(const MTLTexture* texture) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(texture));
}

}  // namespace

void broken(const char* invariant, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s%s%s\n", invariant, detail.empty() ? "" : ": ", detail.c_str());
  // Aborting makes the fuzzer stop and report the input that led here.
  std::abort();
}

// The detail string is built by the caller even when the condition holds, so the pixel loop in
// readBack tests first and calls broken directly.
void require(bool holds, const char* invariant, const std::string& detail) {
  if (!holds) broken(invariant, detail);
}

void expectOutput(CapturedOutput& output, const char* owed, const char* operation) {
  const std::string printed = output.take();
  // The match is exact: an empty owed string means that nothing at all may have been printed.
  require(printed == owed, operation, "printed \"" + printed + "\", owed \"" + owed + "\"");
}

// Computes (width * 4 + 64) * height and returns false when a step overflows; bytes then has no
// usable value. For 1920 x 1080 it is (7680 + 64) * 1080 = 8363520. Both sizes must be positive.
bool estimatedBytes(std::int64_t width, std::int64_t height, std::uint64_t& bytes) {
  std::uint64_t row = 0;
  return !__builtin_mul_overflow(static_cast<std::uint64_t>(width), std::uint64_t{4}, &row) &&
         !__builtin_add_overflow(row, std::uint64_t{64}, &row) &&
         !__builtin_mul_overflow(row, static_cast<std::uint64_t>(height), &bytes);
}

TextureModel::TextureModel(CapturedOutput& output) : output_(output) {
  // Checked first so that an object left over from an earlier input is not blamed on this one.
  requireNothingAlive("no platform object is alive before an input");
  // A known pattern, which letGo compares again to show that nothing wrote through a foreign
  // pointer.
  foreign_.fill(kForeignByte);
}

bool TextureModel::holdsInstance(std::size_t slot) const { return static_cast<bool>(slots_[slot].texture); }

std::size_t TextureModel::liveInstances() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.texture != nullptr; }));
}

void TextureModel::create(std::size_t index, std::int64_t width, std::int64_t height,
                          const CreationFault& fault) {
  // The slot's old instance ends before the fault is set, so its teardown runs without one and its
  // output is checked apart from the creation's.
  end(index);
  Slot& slot = slots_[index];
  fault.inject();
  slot.texture = std::make_unique<LunvarisTexture>(width, height);
  // Cleared before the checks, because they call the platform themselves and must not meet a fault
  // meant for the constructor.
  clearFaults();
  // Step is declared in the order of creation with Ready last, so the smaller value is the failure
  // met first. Width 0 with a cache fault gives min(Buffer, Cache) = Buffer, and only the buffer's
  // line is owed.
  const Step step = std::min(stepForSizes(width, height), fault.step());
  expectOutput(lineFor(step), "creation prints the line of the step that failed, or nothing");

  LunvarisTexture& texture = *slot.texture;
  // With the NoMetalTexture fault the step is Texture, yet the Core Video texture was already made
  // and stays in the instance. That holds only when the sizes alone would have reached Ready;
  // otherwise creation stopped before there was one.
  const bool coreVideoTextureKept =
      step == Step::Ready || (fault.withoutMetalTexture() && stepForSizes(width, height) == Step::Ready);
  // The device does not depend on the step: it is held even when the buffer fails, and only the
  // missing-device fault leaves it null.
  require((texture.metalDevice() != nullptr) == !fault.withoutDevice(), "creation holds the device");
  // A field is filled once its own step has succeeded, hence "greater than" the step: stopping at
  // Cache leaves a buffer but no cache.
  require((texture.pixelBuffer() != nullptr) == (step > Step::Buffer), "creation holds the buffer");
  require((texture.cvMetalTextureCache() != nullptr) == (step > Step::Cache), "creation holds the cache");
  require((texture.cvMetalTexture() != nullptr) == coreVideoTextureKept,
          "creation holds the Core Video texture");
  require((texture.metalTexture() != nullptr) == (step == Step::Ready), "creation holds the texture");
  require(texture.pixelBufferAttrs() != nullptr, "an instance always holds its attribute record");
  if (step == Step::Ready) {
    MTLTexture* metal = texture.metalTexture();
    require(texture.metalTextureAddress() == addressOf(metal), "the published address is the texture's");
    require(metal->width() == static_cast<NSUInteger>(width) &&
                metal->height() == static_cast<NSUInteger>(height),
            "the texture has the requested size");
    require(metal->pixelFormat() == MTLPixelFormatBGRA8Unorm, "the texture is BGRA");
    require(CVMetalTextureGetTexture(texture.cvMetalTexture()) == metal,
            "the texture is the Core Video texture's");
  } else {
    require(texture.metalTextureAddress() == LunvarisTexture::kNoAddress, "a failed creation publishes -1");
  }
  // Not limited to Ready: a creation that failed later still holds its buffer, which can be filled
  // or handed to another instance.
  if (CVPixelBufferRef buffer = texture.pixelBuffer()) {
    require(CVPixelBufferGetWidth(buffer) == static_cast<std::size_t>(width) &&
                CVPixelBufferGetHeight(buffer) == static_cast<std::size_t>(height),
            "the buffer has the requested size");
    // The buffer and every texture made from it share one memory.
    const auto surface =
        std::make_shared<Surface>(static_cast<std::size_t>(width), static_cast<std::size_t>(height), 4);
    surfaces_[buffer] = surface;
    // Asked of the Core Video texture and not of the instance, whose metalTexture is null after
    // the NoMetalTexture fault.
    if (texture.cvMetalTexture() != nullptr)
      surfaces_[CVMetalTextureGetTexture(texture.cvMetalTexture())] = surface;
  }
  record(slot);
}

void TextureModel::createEmpty(std::size_t index) {
  end(index);
  Slot& slot = slots_[index];
  slot.texture = std::make_unique<LunvarisTexture>();
  expectOutput(kNothing, "init prints nothing");
  require(slot.texture->pixelBufferAttrs() != nullptr, "init makes an attribute record");
  // Apart from the attribute record, a new empty instance must match the defaults of Fields;
  // requireFieldsAsModelled compares them.
  slot.expected = Fields{};
  slot.expected.pixelBufferAttrs = slot.texture->pixelBufferAttrs();
  keep(slot.expected.pixelBufferAttrs, ObjectKind::Dictionary);
}

// Takes the instance's present fields as the expected ones, so create calls it only after its own
// checks have passed.
void TextureModel::record(Slot& slot) {
  LunvarisTexture& texture = *slot.texture;
  // The values are matched to Fields by position, so their order has to follow its members.
  slot.expected = {texture.pixelBuffer(),        texture.pixelBufferAttrs(), texture.cvMetalTextureCache(),
                   texture.metalDevice(),        texture.cvMetalTexture(),   texture.metalTexture(),
                   texture.metalTextureAddress()};
  keep(slot.expected.pixelBuffer, ObjectKind::PixelBuffer);
  keep(slot.expected.pixelBufferAttrs, ObjectKind::Dictionary);
  keep(slot.expected.cvMetalTextureCache, ObjectKind::TextureCache);
  keep(slot.expected.metalDevice, ObjectKind::Device);
  keep(slot.expected.cvMetalTexture, ObjectKind::CoreVideoTexture);
  if (slot.expected.cvMetalTexture != nullptr) {
    // Kept separately because the instance's own metalTexture can be null here; when both are the
    // same object, the second keep changes nothing.
    keep(CVMetalTextureGetTexture(slot.expected.cvMetalTexture), ObjectKind::Texture);
  }
  keep(slot.expected.metalTexture, ObjectKind::Texture);
}

void TextureModel::fill(std::size_t index, const FillFault& fault) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr) return;
  fault.inject();
  slot->texture->fillColor();
  clearFaults();
  expectOutput(kNothing, "fill prints nothing");
  CVPixelBufferRef buffer = slot->expected.pixelBuffer;
  // The field may hold null or a pointer of another kind. fillColor must cope with that silently,
  // but only a real pixel buffer has a lock count and modelled pixels.
  if (kindOf(buffer) != ObjectKind::PixelBuffer) return;
  // Comes before the early return below, so the lock must also be released when no base address
  // was given.
  require(lunvaris::testing::lockCountForTesting(buffer) == 0, "fill releases the lock it takes");
  // Without a base address nothing can be written, so the modelled pixels stay as they were.
  if (fault.withoutBaseAddress()) return;
  Surface& surface = *surfaceOf(buffer);
  // Opaque blue in B G R A order. Surfaces of pixel buffers are made with four bytes per pixel,
  // which the step of 4 relies on. As the surface is shared, textures made from this buffer change
  // in the model too.
  for (std::size_t i = 0; i < surface.texels.size(); i += 4) {
    surface.texels[i + 0] = 0xFF;
    surface.texels[i + 1] = 0x00;
    surface.texels[i + 2] = 0x00;
    surface.texels[i + 3] = 0xFF;
  }
}

void TextureModel::readBack(std::size_t index) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr) return;
  const CFRef<const CFData> bytes = slot->texture->getTextureBytes();
  MTLTexture* texture = slot->expected.metalTexture;
  // Null, foreign memory and objects of other kinds all count as having no texture, and owe the
  // same line and an empty result.
  if (kindOf(texture) != ObjectKind::Texture) {
    expectOutput(kNoTextureLine, "a read-back without a texture says so");
    require(!bytes, "a read-back without a texture gives nothing");
    return;
  }
  expectOutput(kNothing, "a read-back of a texture prints nothing");
  require(static_cast<bool>(bytes), "a texture reads back");
  const Surface& surface = *surfaceOf(texture);
  // Always four bytes per pixel, whatever the format: a 2 x 2 half-float texture has 32 bytes of
  // texels but reads back as 16.
  const std::size_t length = surface.width * surface.height * 4;
  require(static_cast<std::size_t>(CFDataGetLength(bytes.get())) == length,
          "a read-back is width x height x 4 bytes");
  // Only four-byte texels have a meaning as RGBA; other formats only keep to the length.
  if (surface.bytesPerPixel != 4) return;
  const UInt8* rgba = CFDataGetBytePtr(bytes.get());
  for (std::size_t i = 0; i < length; i += 4) {
    const std::uint8_t* texel = &surface.texels[i];
    // The model stores B G R A and the read-back is R G B A, so 10 20 30 FF in the surface must
    // come back as 30 20 10 FF.
    if (rgba[i] != texel[2] || rgba[i + 1] != texel[1] || rgba[i + 2] != texel[0] ||
        rgba[i + 3] != texel[3]) {
      broken("a read-back holds the texture's texels with bytes 0 and 2 exchanged",
             "pixel " + std::to_string(i / 4));
    }
  }
}

void TextureModel::tearDown(std::size_t index) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr) return;
  // Started right before the teardown, so that the first event in the log is the teardown's own.
  lunvaris::testing::startPlatformLogForTesting();
  slot->texture->destroyTexture();
  const auto log = lunvaris::testing::takePlatformLogForTesting();
  expectOutput(kNothing, "teardown prints nothing");
  // Only the first event counts: a flush that came after another logged event would be taken as
  // missing.
  const bool flushed = !log.empty() && log.front().kind == lunvaris::testing::PlatformEvent::Kind::Flush;
  require(flushed == (kindOf(slot->expected.cvMetalTextureCache) == ObjectKind::TextureCache),
          "teardown flushes a cache and only one");
  // The attribute record and the published address are not reset here, since teardown must leave
  // both in place. The instance stays in its slot and can be used again.
  slot->expected.pixelBuffer = nullptr;
  slot->expected.cvMetalTextureCache = nullptr;
  slot->expected.metalDevice = nullptr;
  slot->expected.cvMetalTexture = nullptr;
  slot->expected.metalTexture = nullptr;
}

void TextureModel::draw(std::size_t index, std::uint8_t seed) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr || kindOf(slot->expected.metalTexture) != ObjectKind::Texture) return;
  MTLTexture* texture = slot->expected.metalTexture;
  Surface& surface = *surfaceOf(texture);
  // Rows are sized by the texture's own format, so formats of one and eight bytes are drawn
  // correctly too.
  const std::size_t rowBytes = surface.width * surface.bytesPerPixel;
  for (std::size_t i = 0; i < surface.texels.size(); ++i) {
    // Depends on column and row, so swapped rows or a wrong stride show up. With seed 5 and rows
    // of 8 bytes, byte 10 is column 2 of row 1: 5 + 14 + 13 = 32. The cast keeps the low eight
    // bits of larger sums.
    surface.texels[i] = static_cast<std::uint8_t>(seed + (i % rowBytes) * 7 + (i / rowBytes) * 13);
  }
  // The texture is written from the model's own bytes, so the two agree by construction and a
  // later readBack tests the reading.
  texture->replaceRegion(MTLRegionMake2D(0, 0, surface.width, surface.height), 0, surface.texels.data(),
                         rowBytes);
  expectOutput(kNothing, "drawing prints nothing");
}

template <typename T, typename Setter, typename Modifier>
void TextureModel::store(Slot& slot, T* value, ObjectKind kind, T*& expected, Setter setter,
                         Modifier modifier, bool inPlace) {
  // The model takes its reference first, so the object outlives the caller's local reference and
  // its address cannot be reused during this input.
  keep(value, kind);
  // Both ways of storing must leave the same state, which is why one expected value serves them
  // both. In place, a reference of its own is assigned through the modifier.
  if (inPlace) {
    (slot.texture.get()->*modifier)() = CFRef<T>::retain(value);
  } else {
    (slot.texture.get()->*setter)(value);
  }
  expected = value;
}

void TextureModel::set(std::size_t index, const Setting& setting) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr) return;
  using Source = Setting::Source;
  const bool elsewhere = setting.source == Source::Elsewhere;
  // An empty source slot gives null, just like no source. The source may also be the slot being
  // set, which stores a field's value into itself.
  Slot* other = setting.source == Source::Instance ? liveSlot(setting.instance) : nullptr;
  LunvarisTexture& texture = *slot->texture;
  Fields& expected = slot->expected;
  switch (setting.field) {
    case Field::PixelBuffer: {
      // This reference ends with the case; from then on the instance and the model's keep hold the
      // buffer.
      CFRef<CVPixelBuffer> made;
      if (elsewhere) made = hostPixelBuffer(setting);
      CVPixelBufferRef value = elsewhere ? made.get() : other ? other->texture->pixelBuffer() : nullptr;
      store(*slot, value, ObjectKind::PixelBuffer, expected.pixelBuffer, &LunvarisTexture::setPixelBuffer,
            &LunvarisTexture::modifyPixelBuffer, setting.inPlace);
      break;
    }
    case Field::PixelBufferAttrs: {
      auto made =
          elsewhere
              ? CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0))
              : CFRef<const CFDictionary>();
      const CFDictionary* value = elsewhere ? made.get()
                                  : other   ? other->texture->pixelBufferAttrs()
                                            : nullptr;
      store(*slot, value, ObjectKind::Dictionary, expected.pixelBufferAttrs,
            &LunvarisTexture::setPixelBufferAttrs, &LunvarisTexture::modifyPixelBufferAttrs, setting.inPlace);
      break;
    }
    case Field::CvMetalTextureCache: {
      CFRef<CVMetalTextureCache> made;
      if (elsewhere) {
        auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
        require(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr,
                                          made.outReference()) == kCVReturnSuccess,
                "a host can make a texture cache");
      }
      CVMetalTextureCacheRef value = elsewhere ? made.get()
                                     : other   ? other->texture->cvMetalTextureCache()
                                               : nullptr;
      store(*slot, value, ObjectKind::TextureCache, expected.cvMetalTextureCache,
            &LunvarisTexture::setCvMetalTextureCache, &LunvarisTexture::modifyCvMetalTextureCache,
            setting.inPlace);
      break;
    }
    case Field::MetalDevice: {
      auto made = elsewhere ? CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice()) : CFRef<MTLDevice>();
      MTLDevice* value = elsewhere ? made.get() : other ? other->texture->metalDevice() : nullptr;
      store(*slot, value, ObjectKind::Device, expected.metalDevice, &LunvarisTexture::setMetalDevice,
            &LunvarisTexture::modifyMetalDevice, setting.inPlace);
      break;
    }
    case Field::CvMetalTexture: {
      // There is no host-made object for this field: with the source Elsewhere, other is null and
      // so null is stored.
      CVMetalTextureRef value = other ? other->texture->cvMetalTexture() : nullptr;
      if (value != nullptr) keep(CVMetalTextureGetTexture(value), ObjectKind::Texture);
      store(*slot, value, ObjectKind::CoreVideoTexture, expected.cvMetalTexture,
            &LunvarisTexture::setCvMetalTexture, &LunvarisTexture::modifyCvMetalTexture, setting.inPlace);
      break;
    }
    case Field::MetalTexture: {
      CFRef<MTLTexture> made;
      if (elsewhere) made = deviceTexture(setting);
      MTLTexture* value = elsewhere ? made.get() : other ? other->texture->metalTexture() : nullptr;
      store(*slot, value, ObjectKind::Texture, expected.metalTexture, &LunvarisTexture::setMetalTexture,
            &LunvarisTexture::modifyMetalTexture, setting.inPlace);
      break;
    }
    case Field::MetalTextureAddress: {
      // An empty source slot gives 0 here, while no source at all gives kNoAddress. The address is
      // a plain number, so storing it leaves the expected metalTexture alone.
      const std::int64_t fromInstance = other ? other->texture->metalTextureAddress() : 0;
      const std::int64_t value = setting.source == Source::None       ? LunvarisTexture::kNoAddress
                                 : setting.source == Source::Instance ? fromInstance
                                                                      : setting.address;
      if (setting.inPlace) {
        texture.modifyMetalTextureAddress() = value;
      } else {
        texture.setMetalTextureAddress(value);
      }
      expected.metalTextureAddress = value;
      break;
    }
  }
  expectOutput(kNothing, "a setter prints nothing");
}

void TextureModel::setAnyKind(std::size_t index, Field field, std::uint8_t pick) {
  Slot* slot = liveSlot(index);
  if (slot == nullptr) return;
  const void* value = nullptr;
  // Picks below 128 choose a pointer the model has already met, of whatever kind; the rest choose
  // memory that is no platform object. With nothing met yet, low picks take foreign memory as
  // well.
  if (pick < 128 && !seen_.empty()) {
    // By the order the model met them, not by address: an input picks the same
    // object in every run, wherever memory lands.
    value = seen_[pick % seen_.size()];
  } else {
    // The first two are neighbouring bytes, so one of them is at an odd address. A pick of 130
    // gives 130 % 4 = 2, the model's own slots.
    const void* const foreign[] = {foreign_.data(), foreign_.data() + 1, &slots_,
                                   reinterpret_cast<const void*>(std::uintptr_t{0x10})};
    value = foreign[pick % std::size(foreign)];
    // Entered with no kind and without a retain, since there is no object to hold. Later low picks
    // can choose it again, and kindOf keeps the model from using it as an object.
    if (kinds_.emplace(value, std::nullopt).second) seen_.push_back(value);
  }
  LunvarisTexture& texture = *slot->texture;
  Fields& expected = slot->expected;
  switch (field) {
    case Field::PixelBuffer:
      // The field must give back the same pointer even when it is the wrong kind, so the expected
      // value is stored unchecked.
      texture.setPixelBuffer(typeErased<CVPixelBuffer>(value));
      expected.pixelBuffer = typeErased<CVPixelBuffer>(value);
      break;
    case Field::PixelBufferAttrs:
      texture.setPixelBufferAttrs(typeErased<const CFDictionary>(value));
      expected.pixelBufferAttrs = typeErased<const CFDictionary>(value);
      break;
    case Field::CvMetalTextureCache:
      texture.setCvMetalTextureCache(typeErased<CVMetalTextureCache>(value));
      expected.cvMetalTextureCache = typeErased<CVMetalTextureCache>(value);
      break;
    case Field::MetalDevice:
      texture.setMetalDevice(typeErased<MTLDevice>(value));
      expected.metalDevice = typeErased<MTLDevice>(value);
      break;
    case Field::CvMetalTexture:
      texture.setCvMetalTexture(typeErased<CVMetalTexture>(value));
      expected.cvMetalTexture = typeErased<CVMetalTexture>(value);
      break;
    case Field::MetalTexture:
      texture.setMetalTexture(typeErased<MTLTexture>(value));
      expected.metalTexture = typeErased<MTLTexture>(value);
      break;
    case Field::MetalTextureAddress:
      broken("only an object field is given an object");
  }
  expectOutput(kNothing, "a setter prints nothing");
}

CFRef<CVPixelBuffer> TextureModel::hostPixelBuffer(const Setting& setting) {
  auto empty = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
  const CFTypeRef keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const CFTypeRef values[] = {empty.get()};
  auto attributes =
      setting.surfaceBacked
          ? CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1))
          : CFRef<const CFDictionary>();
  CFRef<CVPixelBuffer> buffer;
  require(CVPixelBufferCreate(kCFAllocatorDefault, setting.width, setting.height, kCVPixelFormatType_32BGRA,
                              attributes.get(), buffer.outReference()) == kCVReturnSuccess,
          "a host can make a small pixel buffer");
  // The key is a bare address, so the returned reference has to live until store has kept the
  // object.
  surfaces_[buffer.get()] = std::make_shared<Surface>(setting.width, setting.height, 4);
  return buffer;
}

CFRef<MTLTexture> TextureModel::deviceTexture(const Setting& setting) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto texture = CFRef<MTLTexture>::adopt(
      device->newTextureWithDescriptor({setting.format, setting.width, setting.height}));
  require(static_cast<bool>(texture), "the device makes a small texture");
  // A surface of its own: this texture shares no memory with a pixel buffer, so a fill does not
  // change it.
  surfaces_[texture.get()] =
      std::make_shared<Surface>(setting.width, setting.height, bytesPerPixel(setting.format));
  return texture;
}

// Also called on an empty slot, where the reset does nothing. The expected fields stay behind, but
// liveSlot hides them until the next creation replaces them.
void TextureModel::end(std::size_t index) {
  slots_[index].texture.reset();
  expectOutput(kNothing, "ending an instance prints nothing");
}

void TextureModel::endLive(std::size_t index) {
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    // The index counts live instances, not slots: the decrement runs only for a filled slot. With
    // slots 1 and 4 live, index 1 passes slot 1 and ends slot 4.
    if (slots_[slot].texture && index-- == 0) {
      end(slot);
      return;
    }
  }
  broken("an instance is live at every index below the count");
}

void TextureModel::letGo() {
  require(liveInstances() == 0, "the model lets go once every instance has ended");
  // The maps hold bare addresses that mean nothing once the objects are freed, so they are emptied
  // together with the references. The count of live objects comes last, because the kept
  // references would add to it.
  surfaces_.clear();
  kinds_.clear();
  seen_.clear();
  keptReferences_.clear();
  require(
      std::all_of(foreign_.begin(), foreign_.end(), [](std::uint8_t byte) { return byte == kForeignByte; }),
      "memory that is no platform object is never written");
  requireNothingAlive("no platform object outlives the instances and objects that held it");
}

void TextureModel::requireFieldsAsModelled() const {
  for (const Slot& slot : slots_) {
    if (!slot.texture) continue;
    const LunvarisTexture& texture = *slot.texture;
    const Fields& expected = slot.expected;
    // Pointers are compared and not followed, so this also works for fields that hold foreign
    // memory.
    require(texture.pixelBuffer() == expected.pixelBuffer, "pixelBuffer holds what was stored");
    require(texture.pixelBufferAttrs() == expected.pixelBufferAttrs,
            "pixelBufferAttrs holds what was stored");
    require(texture.cvMetalTextureCache() == expected.cvMetalTextureCache,
            "cvMetalTextureCache holds what was stored");
    require(texture.metalDevice() == expected.metalDevice, "metalDevice holds what was stored");
    require(texture.cvMetalTexture() == expected.cvMetalTexture, "cvMetalTexture holds what was stored");
    require(texture.metalTexture() == expected.metalTexture, "metalTexture holds what was stored");
    require(texture.metalTextureAddress() == expected.metalTextureAddress,
            "the address is what creation published or the host stored");
  }
}

void TextureModel::expectOutput(const char* owed, const char* operation) {
  // The qualified name is needed: inside the class a plain expectOutput finds this two-argument
  // member and hides the free function.
  fuzz::expectOutput(output_, owed, operation);
}

// Nothing but the device the fuzzer holds for its whole run.
void TextureModel::requireNothingAlive(const char* invariant) const {
  for (std::size_t kind = 1; kind <= kObjectKindCount; ++kind) {
    const CFIndex alive = lunvaris::testing::liveObjectCountForTesting(static_cast<ObjectKind>(kind));
    const CFIndex held = kind == static_cast<std::size_t>(ObjectKind::Device) ? 1 : 0;
    require(alive == held, invariant, "kind " + std::to_string(kind) + ": " + std::to_string(alive));
  }
}

// Keeps every object the model names alive until the input ends, so that no
// address is reused for another object meanwhile, and remembers its kind.
void TextureModel::keep(const void* object, ObjectKind kind) {
  // emplace leaves an existing entry alone, so an object stored under the wrong field keeps its
  // first, real kind, foreign memory is never retained, and an object met twice is held once.
  if (object != nullptr && kinds_.emplace(object, kind).second) {
    seen_.push_back(object);
    keptReferences_.push_back(CFRef<const CFObject>::retain(static_cast<const CFObject*>(object)));
  }
}

std::optional<ObjectKind> TextureModel::kindOf(const void* object) const {
  const auto found = kinds_.find(object);
  // Unknown pointers, null and foreign memory all give nullopt, so one comparison with the wanted
  // kind rules them out together.
  return found == kinds_.end() ? std::nullopt : found->second;
}

std::shared_ptr<TextureModel::Surface>& TextureModel::surfaceOf(const void* object) {
  const auto found = surfaces_.find(object);
  // An unknown object aborts the run, so callers check with kindOf first.
  require(found != surfaces_.end(), "the model knows every pixel memory");
  return found->second;
}

TextureModel::Slot* TextureModel::liveSlot(std::size_t index) {
  Slot& slot = slots_[index];
  return slot.texture ? &slot : nullptr;
}

}  // namespace lunvaris::fuzz
