// What the Objective-C route costs beside the C++ class: a message to an
// accessor against a virtual call, and each operation sent to an instance
// against the same call on a C++ object. Since the operations reach the
// host-visible fields through messages (one for the read-back, five for
// teardown, none for the fill), teardown of an empty target shows the messages
// alone, and the fill and read-back of large targets show that the pixel work
// is unchanged. ratios.py turns the medians into ratios.

#include <benchmark/benchmark.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"

namespace {

template <typename Result, typename... Args>
Result send(id receiver, SEL selector, Args... args) {
  using Signature = Result (*)(id, SEL, Args...);
  return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(objc_msg_lookup(receiver, selector)))(
      receiver, selector, args...);
}

SEL selector(const char* name) { return sel_registerName(name); }

// An instance of the registered class, released when it goes.
class Instance {
 public:
  Instance() : object_(send<id>(alloc(), selector("init"))) {}
  Instance(std::int64_t width, std::int64_t height)
      : object_(send<id>(alloc(), selector("initWithWidth:height:"), width, height)) {}
  ~Instance() { send<void>(object_, selector("release")); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  id get() const { return object_; }

 private:
  static id alloc() {
    return send<id>(reinterpret_cast<id>(objc_getClass("LunvarisTexture")), selector("alloc"));
  }
  id object_;
};

// Keeps the compiler from seeing the object's type, as a host's call would: a
// volatile's value is unknown to it. (benchmark::DoNotOptimize on the pointer
// does not do: GCC may give its memory operand an input slot apart from the
// output's, so that the pointer read back is garbage.)
LunvarisTexture* opaque(LunvarisTexture* texture) {
  LunvarisTexture* volatile hidden = texture;
  return hidden;
}

void BM_CxxAccessor(benchmark::State& state) {
  LunvarisTexture target(1, 1);
  LunvarisTexture* const texture = opaque(&target);
  for (auto _ : state) benchmark::DoNotOptimize(texture->metalTexture());
}

void BM_ObjCAccessorMessage(benchmark::State& state) {
  const Instance target(1, 1);
  const SEL metalTexture = selector("metalTexture");
  for (auto _ : state) benchmark::DoNotOptimize(send<MTLTexture*>(target.get(), metalTexture));
}

// Teardown with nothing to let go: the accessors' dispatch alone.
void BM_CxxTeardownOfAnEmptyTarget(benchmark::State& state) {
  LunvarisTexture target;
  LunvarisTexture* const texture = opaque(&target);
  for (auto _ : state) texture->destroyTexture();
}

void BM_ObjCTeardownOfAnEmptyTarget(benchmark::State& state) {
  const Instance target;
  const SEL destroyTexture = selector("destroyTexture");
  for (auto _ : state) send<void>(target.get(), destroyTexture);
}

void BM_CxxFillColor(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  LunvarisTexture* const texture = opaque(&target);
  for (auto _ : state) {
    texture->fillColor();
    benchmark::ClobberMemory();
  }
}

void BM_ObjCFillColor(benchmark::State& state) {
  const Instance target(state.range(0), state.range(1));
  const SEL fillColor = selector("fillColor");
  for (auto _ : state) {
    send<void>(target.get(), fillColor);
    benchmark::ClobberMemory();
  }
}

void BM_CxxGetTextureBytes(benchmark::State& state) {
  LunvarisTexture target(state.range(0), state.range(1));
  LunvarisTexture* const texture = opaque(&target);
  for (auto _ : state) {
    CFRef<const CFData> bytes = texture->getTextureBytes();
    benchmark::DoNotOptimize(CFDataGetBytePtr(bytes.get()));
  }
}

// A host's pool around each read-back, which lets the data object go.
void BM_ObjCGetTextureBytes(benchmark::State& state) {
  const Instance target(state.range(0), state.range(1));
  const id poolClass = reinterpret_cast<id>(objc_getClass("NSAutoreleasePool"));
  const SEL alloc = selector("alloc");
  const SEL init = selector("init");
  const SEL release = selector("release");
  const SEL getTextureBytes = selector("getTextureBytes");
  const SEL bytes = selector("bytes");
  for (auto _ : state) {
    const id pool = send<id>(send<id>(poolClass, alloc), init);
    benchmark::DoNotOptimize(send<const void*>(send<id>(target.get(), getTextureBytes), bytes));
    send<void>(pool, release);
  }
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"w", "h"});
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {1024, 1024}, {4096, 4096}}) {
    benchmark->Args({width, height});
  }
  benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CxxAccessor);
BENCHMARK(BM_ObjCAccessorMessage);
BENCHMARK(BM_CxxTeardownOfAnEmptyTarget);
BENCHMARK(BM_ObjCTeardownOfAnEmptyTarget);
BENCHMARK(BM_CxxFillColor)->Apply(sizes);
BENCHMARK(BM_ObjCFillColor)->Apply(sizes);
BENCHMARK(BM_CxxGetTextureBytes)->Apply(sizes);
BENCHMARK(BM_ObjCGetTextureBytes)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
