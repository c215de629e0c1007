// Drives up to four render targets the way a careless host could, and checks
// after every operation what the library promises.
//
// The input is read as a stream of operations, one byte naming each and the
// bytes after it giving its arguments (an exhausted input reads as zeros):
//   create (sizes from any int64_t, optionally under one injected platform
//   fault), init, fill (optionally with no base address), read-back, teardown,
//   draw (what an outside renderer does through the texture), a setter of any
//   field given an absent object, the same field of another instance, or an
//   object from elsewhere (a texture the device made with memory of its own, of
//   any pixel format; a pixel buffer the host made; a cache; an attribute
//   record; any address), a setter of any field given, through an opaque
//   pointer, an object of any kind or an address that is no platform object,
//   and ending an instance. What is still alive at the end is ended in an order
//   the input picks.
//
// A model of every field and of every pixel memory is kept beside the library.
// After each operation the instances' fields must equal the model, the address
// must be what creation published (or what the host stored), a read-back must
// be absent or exactly width x height x 4 bytes of the current texture, and
// standard output must carry exactly the one message the operation owes.
// A field that holds no object of its kind counts as absent: the fill writes
// nothing, the read-back prints its line and gives nothing, teardown flushes
// nothing, and memory that is no platform object is never written. Once all
// instances and objects are gone no platform object may be alive.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/testing/PlatformTesting.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"

namespace {

using lunvaris::testing::PlatformCall;
using lunvaris::testing::ObjectKind;

[[noreturn]] void broken(const char* invariant, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s%s%s\n", invariant, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

void require(bool holds, const char* invariant, const std::string& detail = {}) {
  if (!holds) broken(invariant, detail);
}

// The operations' arguments, read from the front of the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool exhausted() const { return position_ >= size_; }
  std::uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }
  std::uint64_t bytes(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  bool flag() { return (byte() & 1) != 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Standard output goes into a pipe, so that every message can be checked.
class CapturedOutput {
 public:
  CapturedOutput() {
    int ends[2];
    if (pipe(ends) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
      broken("standard output can be captured");
    }
    close(ends[1]);
    readEnd_ = ends[0];
  }

  // What was written since the last call.
  std::string take() {
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(readEnd_, chunk, sizeof chunk);
      if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    return text;
  }

 private:
  int readEnd_ = -1;
};

CapturedOutput& capturedOutput() {
  static CapturedOutput output;
  return output;
}

void expectOutput(const char* expected, const char* operation) {
  const std::string output = capturedOutput().take();
  require(output == expected, operation, "printed \"" + output + "\", owed \"" + expected + "\"");
}

constexpr const char* kNothing = "";
constexpr const char* kBufferLine = "Error allocating pixel buffer\n";
constexpr const char* kCacheLine = "Error creating Metal texture cache\n";
constexpr const char* kTextureLine = "Error creating texture from image\n";
constexpr const char* kNoTextureLine = "Metal texture is not available\n";

constexpr std::int64_t kTextureLimit = 16384;
// One target's fill and read-back stay quick under the sanitizers.
constexpr std::uint64_t kByteBudget = std::uint64_t{1} << 21;
// No machine grants a pixel buffer this large, so such sizes are refused before any memory is touched.
constexpr std::uint64_t kRefusedOnAnyMachine = std::uint64_t{1} << 50;
constexpr std::size_t kSlotCount = 4;
constexpr int kMostOperations = 64;

// Pixels as the model expects them: packed rows of one memory block.
struct Surface {
  std::size_t width;
  std::size_t height;
  std::size_t bytesPerPixel;
  std::vector<std::uint8_t> texels;

  Surface(std::size_t w, std::size_t h, std::size_t pixelBytes)
      : width(w), height(h), bytesPerPixel(pixelBytes), texels(w * h * pixelBytes) {}
};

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

// The fields an instance must hold, as the model tracks them.
struct Fields {
  CVPixelBufferRef pixelBuffer = nullptr;
  CFDictionaryRef pixelBufferAttrs = nullptr;
  CVMetalTextureCacheRef cvMetalTextureCache = nullptr;
  MTLDevice* metalDevice = nullptr;
  CVMetalTextureRef cvMetalTexture = nullptr;
  MTLTexture* metalTexture = nullptr;
  std::int64_t metalTextureAddress = LunvarisTexture::kNoAddress;
};

struct Slot {
  std::unique_ptr<LunvarisTexture> texture;
  Fields expected;
};

// What the model knows an address to be; Foreign for no platform object.
enum class Kind { Buffer, Record, Cache, Device, CoreVideoTexture, Texture, Foreign };

// `address` as a pointer to T, the way a host gets one through an opaque pointer.
template <typename T>
T* typeErased(const void* address) {
  return static_cast<T*>(const_cast<void*>(address));
}

// The step at which creation stops; Ready when none does.
enum class Step { Buffer, Cache, Texture, Ready };

enum class Fault {
  None,
  NoDevice,
  BufferStatus,
  BufferEmpty,
  CacheStatus,
  CacheEmpty,
  TextureStatus,
  TextureEmpty,
  NoMetalTexture,
  Count,
};

Step stepOf(Fault fault) {
  switch (fault) {
    case Fault::BufferStatus:
    case Fault::BufferEmpty:
      return Step::Buffer;
    case Fault::NoDevice:
    case Fault::CacheStatus:
    case Fault::CacheEmpty:
      return Step::Cache;
    case Fault::TextureStatus:
    case Fault::TextureEmpty:
    case Fault::NoMetalTexture:
      return Step::Texture;
    default:
      return Step::Ready;
  }
}

void inject(Fault fault, CVReturn status) {
  using namespace lunvaris::testing;
  switch (fault) {
    case Fault::NoDevice:
      setDefaultDeviceAbsentForTesting(true);
      break;
    case Fault::BufferStatus:
      forceStatusForTesting(PlatformCall::CVPixelBufferCreate, status);
      break;
    case Fault::BufferEmpty:
      forceEmptyResultForTesting(PlatformCall::CVPixelBufferCreate);
      break;
    case Fault::CacheStatus:
      forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreate, status);
      break;
    case Fault::CacheEmpty:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreate);
      break;
    case Fault::TextureStatus:
      forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage, status);
      break;
    case Fault::TextureEmpty:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage);
      break;
    case Fault::NoMetalTexture:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureGetTexture);
      break;
    default:
      break;
  }
}

constexpr std::int64_t kInterestingSizes[] = {
    0,
    1,
    -1,
    kTextureLimit - 1,
    kTextureLimit,
    kTextureLimit + 1,
    -kTextureLimit,
    std::numeric_limits<std::int32_t>::max(),
    std::int64_t{1} << 32,
    std::int64_t{1} << 62,
    std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min(),
};

std::int64_t readSize(Input& input) {
  const std::uint8_t pick = input.byte();
  if (pick < 128) return 1 + pick % 64;
  if (pick < 160) return 1 + static_cast<std::int64_t>(input.bytes(2) % 1024);
  if (pick < 176) return static_cast<std::int64_t>(input.bytes(8));
  return kInterestingSizes[pick % std::size(kInterestingSizes)];
}

// An over-estimate of a buffer's bytes: whatever the row padding, under 64 per row.
bool estimatedBytes(std::int64_t width, std::int64_t height, std::uint64_t& bytes) {
  std::uint64_t row = 0;
  return !__builtin_mul_overflow(static_cast<std::uint64_t>(width), std::uint64_t{4}, &row) &&
         !__builtin_add_overflow(row, std::uint64_t{64}, &row) &&
         !__builtin_mul_overflow(row, static_cast<std::uint64_t>(height), &bytes);
}

// Sizes that the platform must refuse, or small enough to fill quickly, stay as
// they are; large ones that a machine could grant are folded to fit the budget.
std::pair<std::int64_t, std::int64_t> fitted(std::int64_t width, std::int64_t height) {
  std::uint64_t bytes = 0;
  if (width <= 0 || height <= 0 || !estimatedBytes(width, height, bytes) ||
      bytes >= kRefusedOnAnyMachine || bytes <= kByteBudget) {
    return {width, height};
  }
  const std::int64_t foldedWidth = 1 + (width - 1) % (kTextureLimit + 16);
  const auto rows = static_cast<std::int64_t>(kByteBudget / (static_cast<std::uint64_t>(foldedWidth) * 4 + 64));
  return {foldedWidth, 1 + (height - 1) % std::max<std::int64_t>(rows, 1)};
}

// Where creation stops for these sizes with no fault injected.
Step stepForSizes(std::int64_t width, std::int64_t height) {
  std::uint64_t bytes = 0;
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

class Session {
 public:
  Session() {
    requireNothingAlive("no platform object is alive before an input");
    foreign_.fill(kForeignByte);
  }

  void run(Input& input) {
    for (int done = 0; done < kMostOperations && !input.exhausted(); ++done) {
      const std::uint8_t operation = input.byte();
      Slot& slot = slots_[input.byte() % kSlotCount];
      switch (operation % 10) {
        case 0:
          create(slot, input);
          break;
        case 1:
          createEmpty(slot);
          break;
        case 2:
          fill(slot, input.flag());
          break;
        case 3:
          readBack(slot);
          break;
        case 4:
          tearDown(slot);
          break;
        case 5:
          draw(slot, input.byte());
          break;
        case 6:
        case 7:
          set(slot, input);
          break;
        case 8:
          end(slot);
          break;
        case 9:
          setAnyKind(slot, input);
          break;
      }
      requireFieldsAsModelled();
    }
    endAll(input);
  }

 private:
  static CFIndex liveObjects(ObjectKind kind) {
    return lunvaris::testing::liveObjectCountForTesting(kind);
  }

  // Nothing but the device the fuzzer holds for its whole run.
  static void requireNothingAlive(const char* invariant) {
    for (std::size_t kind = 1; kind <= lunvaris::testing::kObjectKindCount; ++kind) {
      const CFIndex alive = liveObjects(static_cast<ObjectKind>(kind));
      const CFIndex held = kind == static_cast<std::size_t>(ObjectKind::Device) ? 1 : 0;
      require(alive == held, invariant, "kind " + std::to_string(kind) + ": " + std::to_string(alive));
    }
  }

  // Keeps every object the model names alive until the input ends, so that no
  // address is reused for another object meanwhile, and remembers its kind.
  void keep(const void* object, Kind kind) {
    if (object != nullptr && kinds_.emplace(object, kind).second) {
      keptReferences_.push_back(CFRef<const CFObject>::retain(static_cast<const CFObject*>(object)));
    }
  }

  Kind kindOf(const void* object) const {
    const auto found = kinds_.find(object);
    return found == kinds_.end() ? Kind::Foreign : found->second;
  }

  std::shared_ptr<Surface>& surfaceOf(const void* object) {
    const auto found = surfaces_.find(object);
    require(found != surfaces_.end(), "the model knows every pixel memory");
    return found->second;
  }

  Slot* slotAt(Input& input) {
    Slot& other = slots_[input.byte() % kSlotCount];
    return other.texture ? &other : nullptr;
  }

  void create(Slot& slot, Input& input) {
    end(slot);
    const std::int64_t requestedWidth = readSize(input);
    const std::int64_t requestedHeight = readSize(input);
    const auto [width, height] = fitted(requestedWidth, requestedHeight);
    const auto fault = input.flag() ? static_cast<Fault>(1 + input.byte() % (static_cast<int>(Fault::Count) - 1))
                                    : Fault::None;
    const CVReturn status = input.flag() ? kCVReturnError : kCVReturnAllocationFailed;

    inject(fault, status);
    slot.texture = std::make_unique<LunvarisTexture>(width, height);
    lunvaris::testing::resetPlatformForTesting();
    const Step step = std::min(stepForSizes(width, height), stepOf(fault));
    expectOutput(lineFor(step), "creation prints the line of the step that failed, or nothing");

    LunvarisTexture& texture = *slot.texture;
    const bool coreVideoTextureKept =
        step == Step::Ready || (fault == Fault::NoMetalTexture && stepForSizes(width, height) == Step::Ready);
    require((texture.metalDevice() != nullptr) == (fault != Fault::NoDevice), "creation holds the device");
    require((texture.pixelBuffer() != nullptr) == (step > Step::Buffer), "creation holds the buffer");
    require((texture.cvMetalTextureCache() != nullptr) == (step > Step::Cache), "creation holds the cache");
    require((texture.cvMetalTexture() != nullptr) == coreVideoTextureKept, "creation holds the Core Video texture");
    require((texture.metalTexture() != nullptr) == (step == Step::Ready), "creation holds the texture");
    require(texture.pixelBufferAttrs() != nullptr, "an instance always holds its attribute record");
    if (step == Step::Ready) {
      MTLTexture* metal = texture.metalTexture();
      require(texture.metalTextureAddress() == addressOf(metal), "the published address is the texture's");
      require(metal->width() == static_cast<NSUInteger>(width) && metal->height() == static_cast<NSUInteger>(height),
              "the texture has the requested size");
      require(metal->pixelFormat() == MTLPixelFormatBGRA8Unorm, "the texture is BGRA");
      require(CVMetalTextureGetTexture(texture.cvMetalTexture()) == metal, "the texture is the Core Video texture's");
    } else {
      require(texture.metalTextureAddress() == LunvarisTexture::kNoAddress, "a failed creation publishes -1");
    }
    if (CVPixelBufferRef buffer = texture.pixelBuffer()) {
      require(CVPixelBufferGetWidth(buffer) == static_cast<std::size_t>(width) &&
                  CVPixelBufferGetHeight(buffer) == static_cast<std::size_t>(height),
              "the buffer has the requested size");
      // The buffer and every texture made from it share one memory.
      const auto surface =
          std::make_shared<Surface>(static_cast<std::size_t>(width), static_cast<std::size_t>(height), 4);
      surfaces_[buffer] = surface;
      if (texture.cvMetalTexture() != nullptr) surfaces_[CVMetalTextureGetTexture(texture.cvMetalTexture())] = surface;
    }
    record(slot);
  }

  void createEmpty(Slot& slot) {
    end(slot);
    slot.texture = std::make_unique<LunvarisTexture>();
    expectOutput(kNothing, "init prints nothing");
    require(slot.texture->pixelBufferAttrs() != nullptr, "init makes an attribute record");
    slot.expected = Fields{};
    slot.expected.pixelBufferAttrs = slot.texture->pixelBufferAttrs();
    keep(slot.expected.pixelBufferAttrs, Kind::Record);
  }

  // After creation the model takes the instance's fields as they are.
  void record(Slot& slot) {
    LunvarisTexture& texture = *slot.texture;
    slot.expected = {texture.pixelBuffer(),  texture.pixelBufferAttrs(), texture.cvMetalTextureCache(),
                     texture.metalDevice(),  texture.cvMetalTexture(),   texture.metalTexture(),
                     texture.metalTextureAddress()};
    keep(slot.expected.pixelBuffer, Kind::Buffer);
    keep(slot.expected.pixelBufferAttrs, Kind::Record);
    keep(slot.expected.cvMetalTextureCache, Kind::Cache);
    keep(slot.expected.metalDevice, Kind::Device);
    keep(slot.expected.cvMetalTexture, Kind::CoreVideoTexture);
    if (slot.expected.cvMetalTexture != nullptr) {
      keep(CVMetalTextureGetTexture(slot.expected.cvMetalTexture), Kind::Texture);
    }
    keep(slot.expected.metalTexture, Kind::Texture);
  }

  void fill(Slot& slot, bool withoutBaseAddress) {
    if (!slot.texture) return;
    lunvaris::testing::setNullBaseAddressForTesting(withoutBaseAddress);
    slot.texture->fillColor();
    lunvaris::testing::resetPlatformForTesting();
    expectOutput(kNothing, "fill prints nothing");
    CVPixelBufferRef buffer = slot.expected.pixelBuffer;
    if (kindOf(buffer) != Kind::Buffer) return;
    require(lunvaris::testing::lockCountForTesting(buffer) == 0, "fill releases the lock it takes");
    if (withoutBaseAddress) return;
    Surface& surface = *surfaceOf(buffer);
    for (std::size_t i = 0; i < surface.texels.size(); i += 4) {
      surface.texels[i + 0] = 0xFF;
      surface.texels[i + 1] = 0x00;
      surface.texels[i + 2] = 0x00;
      surface.texels[i + 3] = 0xFF;
    }
  }

  void readBack(Slot& slot) {
    if (!slot.texture) return;
    const CFRef<const CFData> bytes = slot.texture->getTextureBytes();
    MTLTexture* texture = slot.expected.metalTexture;
    if (kindOf(texture) != Kind::Texture) {
      expectOutput(kNoTextureLine, "a read-back without a texture says so");
      require(!bytes, "a read-back without a texture gives nothing");
      return;
    }
    expectOutput(kNothing, "a read-back of a texture prints nothing");
    require(static_cast<bool>(bytes), "a texture reads back");
    const Surface& surface = *surfaceOf(texture);
    const std::size_t length = surface.width * surface.height * 4;
    require(static_cast<std::size_t>(CFDataGetLength(bytes.get())) == length,
            "a read-back is width x height x 4 bytes");
    // Only four-byte texels have a meaning as RGBA; other formats only keep to the length.
    if (surface.bytesPerPixel != 4) return;
    const UInt8* rgba = CFDataGetBytePtr(bytes.get());
    for (std::size_t i = 0; i < length; i += 4) {
      const std::uint8_t* texel = &surface.texels[i];
      if (rgba[i] != texel[2] || rgba[i + 1] != texel[1] || rgba[i + 2] != texel[0] || rgba[i + 3] != texel[3]) {
        broken("a read-back holds the texture's texels with bytes 0 and 2 exchanged",
               "pixel " + std::to_string(i / 4));
      }
    }
  }

  void tearDown(Slot& slot) {
    if (!slot.texture) return;
    lunvaris::testing::startPlatformLogForTesting();
    slot.texture->destroyTexture();
    const auto log = lunvaris::testing::takePlatformLogForTesting();
    expectOutput(kNothing, "teardown prints nothing");
    const bool flushed = !log.empty() && log.front().kind == lunvaris::testing::PlatformEvent::Kind::Flush;
    require(flushed == (kindOf(slot.expected.cvMetalTextureCache) == Kind::Cache), "teardown flushes a cache and only one");
    slot.expected.pixelBuffer = nullptr;
    slot.expected.cvMetalTextureCache = nullptr;
    slot.expected.metalDevice = nullptr;
    slot.expected.cvMetalTexture = nullptr;
    slot.expected.metalTexture = nullptr;
  }

  // An outside renderer writes a pattern into the instance's texture.
  void draw(Slot& slot, std::uint8_t seed) {
    if (!slot.texture || kindOf(slot.expected.metalTexture) != Kind::Texture) return;
    MTLTexture* texture = slot.expected.metalTexture;
    Surface& surface = *surfaceOf(texture);
    const std::size_t rowBytes = surface.width * surface.bytesPerPixel;
    for (std::size_t i = 0; i < surface.texels.size(); ++i) {
      surface.texels[i] = static_cast<std::uint8_t>(seed + (i % rowBytes) * 7 + (i / rowBytes) * 13);
    }
    texture->replaceRegion(MTLRegionMake2D(0, 0, surface.width, surface.height), 0, surface.texels.data(), rowBytes);
    expectOutput(kNothing, "drawing prints nothing");
  }

  template <typename T, typename Setter, typename Modifier>
  void store(Slot& slot, T* value, Kind kind, T*& expected, Setter setter, Modifier modifier, bool inPlace) {
    keep(value, kind);
    if (inPlace) {
      (slot.texture.get()->*modifier)() = CFRef<T>::retain(value);
    } else {
      (slot.texture.get()->*setter)(value);
    }
    expected = value;
  }

  // One of the field's values that a host can have at hand: none, the same
  // field of an instance (maybe this one), or an object from elsewhere.
  void set(Slot& slot, Input& input) {
    if (!slot.texture) return;
    const std::uint8_t field = input.byte() % 7;
    const std::uint8_t source = input.byte() % 3;
    const bool inPlace = input.flag();
    Slot* other = source == 1 ? slotAt(input) : nullptr;
    LunvarisTexture& texture = *slot.texture;
    switch (field) {
      case 0: {
        CFRef<CVPixelBuffer> made;
        if (source == 2) made = hostPixelBuffer(input);
        CVPixelBufferRef value = source == 2 ? made.get() : other ? other->texture->pixelBuffer() : nullptr;
        store(slot, value, Kind::Buffer, slot.expected.pixelBuffer, &LunvarisTexture::setPixelBuffer,
              &LunvarisTexture::modifyPixelBuffer, inPlace);
        break;
      }
      case 1: {
        auto made = source == 2 ? CFRef<const CFDictionary>::adopt(
                                      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0))
                                : CFRef<const CFDictionary>();
        const CFDictionary* value = source == 2 ? made.get() : other ? other->texture->pixelBufferAttrs() : nullptr;
        store(slot, value, Kind::Record, slot.expected.pixelBufferAttrs, &LunvarisTexture::setPixelBufferAttrs,
              &LunvarisTexture::modifyPixelBufferAttrs, inPlace);
        break;
      }
      case 2: {
        CFRef<CVMetalTextureCache> made;
        if (source == 2) {
          auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
          require(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr,
                                            made.outReference()) == kCVReturnSuccess,
                  "a host can make a texture cache");
        }
        CVMetalTextureCacheRef value = source == 2 ? made.get() : other ? other->texture->cvMetalTextureCache() : nullptr;
        store(slot, value, Kind::Cache, slot.expected.cvMetalTextureCache, &LunvarisTexture::setCvMetalTextureCache,
              &LunvarisTexture::modifyCvMetalTextureCache, inPlace);
        break;
      }
      case 3: {
        auto made = source == 2 ? CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice()) : CFRef<MTLDevice>();
        MTLDevice* value = source == 2 ? made.get() : other ? other->texture->metalDevice() : nullptr;
        store(slot, value, Kind::Device, slot.expected.metalDevice, &LunvarisTexture::setMetalDevice,
              &LunvarisTexture::modifyMetalDevice, inPlace);
        break;
      }
      case 4: {
        CVMetalTextureRef value = other ? other->texture->cvMetalTexture() : nullptr;
        if (value != nullptr) keep(CVMetalTextureGetTexture(value), Kind::Texture);
        store(slot, value, Kind::CoreVideoTexture, slot.expected.cvMetalTexture, &LunvarisTexture::setCvMetalTexture,
              &LunvarisTexture::modifyCvMetalTexture, inPlace);
        break;
      }
      case 5: {
        CFRef<MTLTexture> made;
        if (source == 2) made = deviceTexture(input);
        MTLTexture* value = source == 2 ? made.get() : other ? other->texture->metalTexture() : nullptr;
        store(slot, value, Kind::Texture, slot.expected.metalTexture, &LunvarisTexture::setMetalTexture,
              &LunvarisTexture::modifyMetalTexture, inPlace);
        break;
      }
      case 6: {
        const std::int64_t value = source == 0   ? LunvarisTexture::kNoAddress
                                   : source == 1 ? (other ? other->texture->metalTextureAddress() : 0)
                                                 : static_cast<std::int64_t>(input.bytes(8));
        if (inPlace) {
          texture.modifyMetalTextureAddress() = value;
        } else {
          texture.setMetalTextureAddress(value);
        }
        slot.expected.metalTextureAddress = value;
        break;
      }
    }
    expectOutput(kNothing, "a setter prints nothing");
  }

  // Any field given, through an opaque pointer, any object the model knows
  // (of whatever kind) or an address that is no platform object.
  void setAnyKind(Slot& slot, Input& input) {
    if (!slot.texture) return;
    const std::uint8_t field = input.byte() % 6;
    const std::uint8_t pick = input.byte();
    const void* value = nullptr;
    if (pick < 128 && !kinds_.empty()) {
      value = std::next(kinds_.begin(), static_cast<std::ptrdiff_t>(pick % kinds_.size()))->first;
    } else {
      const void* const foreign[] = {foreign_.data(), foreign_.data() + 1, &slots_,
                                     reinterpret_cast<const void*>(std::uintptr_t{0x10})};
      value = foreign[pick % std::size(foreign)];
      kinds_.emplace(value, Kind::Foreign);
    }
    LunvarisTexture& texture = *slot.texture;
    Fields& expected = slot.expected;
    switch (field) {
      case 0:
        texture.setPixelBuffer(typeErased<CVPixelBuffer>(value));
        expected.pixelBuffer = typeErased<CVPixelBuffer>(value);
        break;
      case 1:
        texture.setPixelBufferAttrs(typeErased<const CFDictionary>(value));
        expected.pixelBufferAttrs = typeErased<const CFDictionary>(value);
        break;
      case 2:
        texture.setCvMetalTextureCache(typeErased<CVMetalTextureCache>(value));
        expected.cvMetalTextureCache = typeErased<CVMetalTextureCache>(value);
        break;
      case 3:
        texture.setMetalDevice(typeErased<MTLDevice>(value));
        expected.metalDevice = typeErased<MTLDevice>(value);
        break;
      case 4:
        texture.setCvMetalTexture(typeErased<CVMetalTexture>(value));
        expected.cvMetalTexture = typeErased<CVMetalTexture>(value);
        break;
      case 5:
        texture.setMetalTexture(typeErased<MTLTexture>(value));
        expected.metalTexture = typeErased<MTLTexture>(value);
        break;
    }
    expectOutput(kNothing, "a setter prints nothing");
  }

  // A pixel buffer the host made itself, with or without surface backing.
  CFRef<CVPixelBuffer> hostPixelBuffer(Input& input) {
    const std::size_t width = 1 + input.byte() % 64;
    const std::size_t height = 1 + input.byte() % 64;
    auto empty = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
    const CFTypeRef keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
    const CFTypeRef values[] = {empty.get()};
    auto attributes = input.flag() ? CFRef<const CFDictionary>::adopt(
                                         CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1))
                                   : CFRef<const CFDictionary>();
    CFRef<CVPixelBuffer> buffer;
    require(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, attributes.get(),
                                buffer.outReference()) == kCVReturnSuccess,
            "a host can make a small pixel buffer");
    surfaces_[buffer.get()] = std::make_shared<Surface>(width, height, 4);
    return buffer;
  }

  // A texture the device made with memory of its own, of any format it knows.
  CFRef<MTLTexture> deviceTexture(Input& input) {
    constexpr MTLPixelFormat kFormats[] = {MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA8Unorm, MTLPixelFormatR8Unorm,
                                           MTLPixelFormatRGBA16Float};
    const MTLPixelFormat format = kFormats[input.byte() % std::size(kFormats)];
    const NSUInteger width = 1 + input.byte() % 64;
    const NSUInteger height = 1 + input.byte() % 64;
    auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
    auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({format, width, height}));
    require(static_cast<bool>(texture), "the device makes a small texture");
    surfaces_[texture.get()] = std::make_shared<Surface>(width, height, bytesPerPixel(format));
    return texture;
  }

  void end(Slot& slot) {
    slot.texture.reset();
    expectOutput(kNothing, "ending an instance prints nothing");
  }

  void endAll(Input& input) {
    std::vector<Slot*> alive;
    for (Slot& slot : slots_) {
      if (slot.texture) alive.push_back(&slot);
    }
    while (!alive.empty()) {
      const auto next = alive.begin() + input.byte() % alive.size();
      end(**next);
      alive.erase(next);
    }
    surfaces_.clear();
    kinds_.clear();
    keptReferences_.clear();
    require(std::all_of(foreign_.begin(), foreign_.end(), [](std::uint8_t byte) { return byte == kForeignByte; }),
            "memory that is no platform object is never written");
    requireNothingAlive("no platform object outlives the instances and objects that held it");
  }

  void requireFieldsAsModelled() const {
    for (const Slot& slot : slots_) {
      if (!slot.texture) continue;
      const LunvarisTexture& texture = *slot.texture;
      const Fields& expected = slot.expected;
      require(texture.pixelBuffer() == expected.pixelBuffer, "pixelBuffer holds what was stored");
      require(texture.pixelBufferAttrs() == expected.pixelBufferAttrs, "pixelBufferAttrs holds what was stored");
      require(texture.cvMetalTextureCache() == expected.cvMetalTextureCache,
              "cvMetalTextureCache holds what was stored");
      require(texture.metalDevice() == expected.metalDevice, "metalDevice holds what was stored");
      require(texture.cvMetalTexture() == expected.cvMetalTexture, "cvMetalTexture holds what was stored");
      require(texture.metalTexture() == expected.metalTexture, "metalTexture holds what was stored");
      require(texture.metalTextureAddress() == expected.metalTextureAddress,
              "the address is what creation published or the host stored");
    }
  }

  static constexpr std::uint8_t kForeignByte = 0xA5;

  std::array<Slot, kSlotCount> slots_;
  std::map<const void*, Kind> kinds_;
  alignas(64) std::array<std::uint8_t, 64> foreign_{};
  std::vector<CFRef<const CFObject>> keptReferences_;
  std::map<const void*, std::shared_ptr<Surface>> surfaces_;
};

// The default device, held for the whole run: a Vulkan device is opened once,
// not once an input, and every input's instances share it as a host's would.
void holdDefaultDevice() {
  static const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  require(static_cast<bool>(device), "the machine has a default device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  capturedOutput();
  holdDefaultDevice();
  Input input(data, size);
  {
    Session session;
    session.run(input);
  }
  expectOutput(kNothing, "nothing is printed once every instance has ended");
  lunvaris::testing::resetPlatformForTesting();
  return 0;
}
