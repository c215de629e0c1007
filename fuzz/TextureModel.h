#pragma once

// What the fuzzer expects of the library. A model of up to four instances, of
// every field they hold and of every pixel memory they reach is kept beside
// the library; each operation is carried out on both, and then:
// - the instances' fields equal the model, and the address is what creation
//   published (or what the host stored);
// - a read-back is absent or exactly width x height x 4 bytes of the current
//   texture;
// - standard output carries exactly the one message the operation owes;
// - a field that holds no object of its kind counts as absent: the fill writes
//   nothing, the read-back prints its line and gives nothing, teardown flushes
//   nothing, and memory that is no platform object is never written;
// - once all instances and objects are gone no platform object is alive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "fuzz/FaultPlan.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"

namespace lunvaris::fuzz {

using lunvaris::testing::CapturedOutput;

// The kinds of platform object, as the platform lists them and the model
// records what an address holds; an address with no kind is no platform object.
using lunvaris::testing::kObjectKindCount;
using lunvaris::testing::ObjectKind;

[[noreturn]] void broken(const char* invariant, const std::string& detail = {});
void require(bool holds, const char* invariant, const std::string& detail = {});
// Standard output since the last check must be exactly what the operation owes.
void expectOutput(CapturedOutput& output, const char* owed, const char* operation);

// Pixel buffers larger than this are refused on any machine, before any memory is touched.
inline constexpr std::uint64_t kRefusedOnAnyMachine = std::uint64_t{1} << 50;
inline constexpr std::int64_t kTextureLimit = 16384;

// An over-estimate of a buffer's bytes: whatever the row padding, under 64 per row.
bool estimatedBytes(std::int64_t width, std::int64_t height, std::uint64_t& bytes);

// The fields of an instance, in the order the input numbers them; the six
// that hold an object come first.
enum class Field {
  PixelBuffer,
  PixelBufferAttrs,
  CvMetalTextureCache,
  MetalDevice,
  CvMetalTexture,
  MetalTexture,
  MetalTextureAddress,
};
inline constexpr int kFieldCount = 7;
inline constexpr int kObjectFieldCount = 6;

// A value for a field that a host can have at hand: none, the same field of
// an instance (maybe the one set), or one from elsewhere.
struct Setting {
  enum class Source { None, Instance, Elsewhere };

  Field field;
  Source source;
  // Through the field's modifier rather than its setter.
  bool inPlace;
  // The instance's slot, for Source::Instance.
  std::size_t instance;
  // What comes from elsewhere: a pixel buffer the host makes (of this size,
  // with or without surface backing), a texture the device makes with memory
  // of its own (of this size and format), or any address. A cache and a
  // device from elsewhere are made as the platform makes them; a Core Video
  // texture from elsewhere is none.
  std::size_t width;
  std::size_t height;
  bool surfaceBacked;
  MTLPixelFormat format;
  std::int64_t address;
};

class TextureModel {
 public:
  static constexpr std::size_t kSlotCount = 4;

  explicit TextureModel(CapturedOutput& output);

  bool holdsInstance(std::size_t slot) const;
  std::size_t liveInstances() const;

  void create(std::size_t slot, std::int64_t width, std::int64_t height, const CreationFault& fault);
  void createEmpty(std::size_t slot);
  void fill(std::size_t slot, const FillFault& fault);
  void readBack(std::size_t slot);
  void tearDown(std::size_t slot);
  // An outside renderer writes a pattern into the instance's texture.
  void draw(std::size_t slot, std::uint8_t seed);
  void set(std::size_t slot, const Setting& setting);
  // An object field given, through an opaque pointer, one of the objects the
  // model knows (of whatever kind) or an address that is no platform object.
  void setAnyKind(std::size_t slot, Field field, std::uint8_t pick);
  void end(std::size_t slot);
  // Ends the live instance at `index`, counting in slot order.
  void endLive(std::size_t index);
  // Once no instance is left: lets go of every object the model kept and
  // checks that nothing outlives them.
  void letGo();

  void requireFieldsAsModelled() const;

 private:
  // Pixels as the model expects them: packed rows of one memory block.
  struct Surface {
    std::size_t width;
    std::size_t height;
    std::size_t bytesPerPixel;
    std::vector<std::uint8_t> texels;

    Surface(std::size_t w, std::size_t h, std::size_t pixelBytes)
        : width(w), height(h), bytesPerPixel(pixelBytes), texels(w * h * pixelBytes) {}
  };

  // The fields an instance must hold.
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

  template <typename T, typename Setter, typename Modifier>
  void store(Slot& slot, T* value, ObjectKind kind, T*& expected, Setter setter, Modifier modifier,
             bool inPlace);
  void expectOutput(const char* owed, const char* operation);
  void requireNothingAlive(const char* invariant) const;
  void keep(const void* object, ObjectKind kind);
  std::optional<ObjectKind> kindOf(const void* object) const;
  std::shared_ptr<Surface>& surfaceOf(const void* object);
  Slot* liveSlot(std::size_t slot);
  // After creation the model takes the instance's fields as they are.
  void record(Slot& slot);
  CFRef<CVPixelBuffer> hostPixelBuffer(const Setting& setting);
  CFRef<MTLTexture> deviceTexture(const Setting& setting);

  static constexpr std::uint8_t kForeignByte = 0xA5;

  CapturedOutput& output_;
  std::array<Slot, kSlotCount> slots_;
  std::map<const void*, std::optional<ObjectKind>> kinds_;
  // The addresses of kinds_ in the order the model met them.
  std::vector<const void*> seen_;
  alignas(64) std::array<std::uint8_t, 64> foreign_{};
  std::vector<CFRef<const CFObject>> keptReferences_;
  std::map<const void*, std::shared_ptr<Surface>> surfaces_;
};

}  // namespace lunvaris::fuzz
