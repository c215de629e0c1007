// Drives up to four render targets the way a careless host could; the model
// (TextureModel.h) checks after every operation what the library promises.
//
// The input is read as a stream of operations, one byte naming each, one
// choosing its instance, and the bytes after them giving its arguments (an
// exhausted input reads as zeros):
//   create (sizes from any int64_t, optionally under one injected platform
//   fault), init, fill (optionally with no base address), read-back, teardown,
//   draw (what an outside renderer does through the texture), a setter of any
//   field given an absent object, the same field of another instance, or an
//   object from elsewhere (a texture the device made with memory of its own, of
//   any pixel format; a pixel buffer the host made; a cache; an attribute
//   record; any address), a setter of any field given, through an opaque
//   pointer, an object of any kind or an address that is no platform object,
//   and ending an instance. A setter of an instance that is not there reads no
//   arguments. What is still alive at the end is ended in an order the input
//   picks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "fuzz/FaultPlan.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/TextureModel.h"

namespace lunvaris::fuzz {
namespace {

// One target's fill and read-back stay quick under the sanitizers.
constexpr std::uint64_t kByteBudget = std::uint64_t{1} << 21;
constexpr int kMostOperations = 64;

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

std::int64_t readSize(FuzzInput& input) {
  const std::uint8_t pick = input.byte();
  if (pick < 128) return 1 + pick % 64;
  if (pick < 160) return 1 + static_cast<std::int64_t>(input.bytes(2) % 1024);
  if (pick < 176) return static_cast<std::int64_t>(input.bytes(8));
  return kInterestingSizes[pick % std::size(kInterestingSizes)];
}

// Sizes that the platform must refuse, or small enough to fill quickly, stay as
// they are; large ones that a machine could grant are folded to fit the budget.
std::pair<std::int64_t, std::int64_t> fitted(std::int64_t width, std::int64_t height) {
  std::uint64_t bytes = 0;
  if (width <= 0 || height <= 0 || !estimatedBytes(width, height, bytes) || bytes >= kRefusedOnAnyMachine ||
      bytes <= kByteBudget) {
    return {width, height};
  }
  const std::int64_t foldedWidth = 1 + (width - 1) % (kTextureLimit + 16);
  const auto rows =
      static_cast<std::int64_t>(kByteBudget / (static_cast<std::uint64_t>(foldedWidth) * 4 + 64));
  return {foldedWidth, 1 + (height - 1) % std::max<std::int64_t>(rows, 1)};
}

std::size_t readSlot(FuzzInput& input) { return input.byte() % TextureModel::kSlotCount; }

// The field, where its value comes from, setter or modifier, and then what
// the value's source needs: the instance, or the size and kind of what is
// made elsewhere.
Setting readSetting(FuzzInput& input) {
  constexpr MTLPixelFormat kFormats[] = {MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA8Unorm,
                                         MTLPixelFormatR8Unorm, MTLPixelFormatRGBA16Float};
  Setting setting{};
  setting.field = static_cast<Field>(input.byte() % kFieldCount);
  setting.source = static_cast<Setting::Source>(input.byte() % 3);
  setting.inPlace = input.flag();
  if (setting.source == Setting::Source::Instance) setting.instance = readSlot(input);
  if (setting.source != Setting::Source::Elsewhere) return setting;
  switch (setting.field) {
    case Field::PixelBuffer:
      setting.width = 1 + input.byte() % 64;
      setting.height = 1 + input.byte() % 64;
      setting.surfaceBacked = input.flag();
      break;
    case Field::MetalTexture:
      setting.format = kFormats[input.byte() % std::size(kFormats)];
      setting.width = 1 + input.byte() % 64;
      setting.height = 1 + input.byte() % 64;
      break;
    case Field::MetalTextureAddress:
      setting.address = static_cast<std::int64_t>(input.bytes(8));
      break;
    default:
      break;
  }
  return setting;
}

void run(TextureModel& model, FuzzInput& input) {
  for (int done = 0; done < kMostOperations && !input.exhausted(); ++done) {
    const std::uint8_t operation = input.byte();
    const std::size_t slot = readSlot(input);
    switch (operation % 10) {
      case 0: {
        const std::int64_t width = readSize(input);
        const std::int64_t height = readSize(input);
        const auto [fittedWidth, fittedHeight] = fitted(width, height);
        model.create(slot, fittedWidth, fittedHeight, CreationFault::read(input));
        break;
      }
      case 1:
        model.createEmpty(slot);
        break;
      case 2:
        model.fill(slot, FillFault::read(input));
        break;
      case 3:
        model.readBack(slot);
        break;
      case 4:
        model.tearDown(slot);
        break;
      case 5:
        model.draw(slot, input.byte());
        break;
      case 6:
      case 7:
        if (model.holdsInstance(slot)) model.set(slot, readSetting(input));
        break;
      case 8:
        model.end(slot);
        break;
      case 9:
        if (model.holdsInstance(slot)) {
          const auto field = static_cast<Field>(input.byte() % kObjectFieldCount);
          model.setAnyKind(slot, field, input.byte());
        }
        break;
    }
    model.requireFieldsAsModelled();
  }
  while (model.liveInstances() > 0) model.endLive(input.byte() % model.liveInstances());
  model.letGo();
}

// The default device, held for the whole run: a Vulkan device is opened once,
// not once an input, and every input's instances share it as a host's would.
void holdDefaultDevice() {
  static const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  require(static_cast<bool>(device), "the machine has a default device");
}

}  // namespace
}  // namespace lunvaris::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunvaris::fuzz;
  // Standard output is taken over for the whole run, so that every message can be checked.
  static CapturedOutput output;
  holdDefaultDevice();
  FuzzInput input(data, size);
  {
    TextureModel model(output);
    run(model, input);
  }
  expectOutput(output, "", "nothing is printed once every instance has ended");
  clearFaults();
  return 0;
}
