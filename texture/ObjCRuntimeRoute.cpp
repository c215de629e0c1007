// Registers the class `LunvarisTexture` with GCC's Objective-C runtime when the
// library loads, so that a host reaches the C++ class by name. Every method only
// forwards to the instance's own C++ LunvarisTexture, whose accessors of the
// host-visible fields send the message back, so that the operations use a host
// subclass's overrides.

#include <objc/message.h>
#include <objc/runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "LunvarisTexture/texture/LunvarisTexture.h"

// GCC-compiled hosts that name the class in code (a message to it, a subclass)
// link against this symbol, which GCC defines for every class it compiles.
extern "C" [[gnu::visibility("default")]] const int kLunvarisTextureClassNameSymbol asm(
    "__objc_class_name_LunvarisTexture") = 0;

namespace {

// The type encodings below carry LP64 frame offsets, as GCC writes them.
static_assert(sizeof(void*) == 8 && alignof(void*) == 8);

constexpr const char* kClassName = "LunvarisTexture";
// Must match the instance variable the Objective-C header declares, so that a
// host's subclass is laid out after it.
constexpr const char* kTextureIvarName = "_texture";
constexpr const char* kBytesClassName = "LunvarisTextureBytes";
constexpr const char* kBytesIvarName = "_data";

Class nsObjectClass = Nil;
Class nsDataClass = Nil;
Class bytesClass = Nil;
std::ptrdiff_t textureIvarOffset = 0;
std::ptrdiff_t bytesIvarOffset = 0;

template <typename Function>
IMP asImp(Function* function) {
  return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

template <typename Result, typename... Args>
Result call(IMP imp, id receiver, SEL selector, Args... args) {
  using Signature = Result (*)(id, SEL, Args...);
  return reinterpret_cast<Signature>(reinterpret_cast<void (*)()>(imp))(receiver, selector, args...);
}

// A message send, as compiled code would make it.
template <typename Result, typename... Args>
Result send(id receiver, SEL selector, Args... args) {
  return call<Result>(objc_msg_lookup(receiver, selector), receiver, selector, args...);
}

template <typename Result, typename... Args>
Result send(id receiver, const char* name, Args... args) {
  return send<Result>(receiver, sel_registerName(name), args...);
}

// A super call to the named superclass: "the receiver's superclass" would be our
// class again for a host's subclass, and recurse.
template <typename Result, typename... Args>
Result sendToSuper(Class superclass, id receiver, const char* name, Args... args) {
  const SEL selector = sel_registerName(name);
  objc_super super{receiver, superclass};
  return call<Result>(objc_msg_lookup_super(&super, selector), receiver, selector, args...);
}

// The selectors of the host-visible accessors, registered once with the class:
// registering a name takes the runtime's lock.
struct AccessorSelectors {
  SEL cvMetalTextureCache;
  SEL setCvMetalTextureCache;
  SEL metalDevice;
  SEL setMetalDevice;
  SEL cvMetalTexture;
  SEL setCvMetalTexture;
  SEL metalTexture;
  SEL setMetalTexture;
  SEL metalTextureAddress;
  SEL setMetalTextureAddress;
};
AccessorSelectors accessors{};

// The C++ object an instance owns. The operations reach the host-visible
// fields through these accessors, which send the message to the instance: it
// lands in a host subclass's override where there is one, and otherwise in our
// method, which reads or writes the field itself. The initialisers write the
// fields directly, so no message is sent while they run.
class OwnedTexture final : public LunvarisTexture {
 public:
  explicit OwnedTexture(id owner) : owner_(owner) {}
  OwnedTexture(id owner, std::int64_t width, std::int64_t height)
      : LunvarisTexture(width, height), owner_(owner) {}

  CVMetalTextureCacheRef cvMetalTextureCache() const override {
    return send<CVMetalTextureCacheRef>(owner_, accessors.cvMetalTextureCache);
  }
  void setCvMetalTextureCache(CVMetalTextureCacheRef cvMetalTextureCache) override {
    send<void>(owner_, accessors.setCvMetalTextureCache, cvMetalTextureCache);
  }
  MTLDevice* metalDevice() const override { return send<MTLDevice*>(owner_, accessors.metalDevice); }
  void setMetalDevice(MTLDevice* metalDevice) override {
    send<void>(owner_, accessors.setMetalDevice, metalDevice);
  }
  CVMetalTextureRef cvMetalTexture() const override {
    return send<CVMetalTextureRef>(owner_, accessors.cvMetalTexture);
  }
  void setCvMetalTexture(CVMetalTextureRef cvMetalTexture) override {
    send<void>(owner_, accessors.setCvMetalTexture, cvMetalTexture);
  }
  MTLTexture* metalTexture() const override { return send<MTLTexture*>(owner_, accessors.metalTexture); }
  void setMetalTexture(MTLTexture* metalTexture) override {
    send<void>(owner_, accessors.setMetalTexture, metalTexture);
  }
  std::int64_t metalTextureAddress() const override {
    return send<std::int64_t>(owner_, accessors.metalTextureAddress);
  }
  void setMetalTextureAddress(std::int64_t metalTextureAddress) override {
    send<void>(owner_, accessors.setMetalTextureAddress, metalTextureAddress);
  }

 private:
  // Not retained: the instance owns this object and outlives it.
  id owner_;
};

// The instance's C++ object; null until an initialiser ran (`alloc` zero-fills).
OwnedTexture*& textureOf(id self) {
  return *reinterpret_cast<OwnedTexture**>(reinterpret_cast<char*>(self) + textureIvarOffset);
}

// The read-back's data object, owned by the NSData subclass instance.
const CFData*& dataOf(id self) {
  return *reinterpret_cast<const CFData**>(reinterpret_cast<char*>(self) + bytesIvarOffset);
}

// Stores the new C++ object (dropping one an earlier initialiser made), then
// lets NSObject initialise; without memory for the object the instance goes.
id adoptTexture(id self, OwnedTexture* texture) noexcept {
  if (texture == nullptr) {
    send<void>(self, "release");
    return nil;
  }
  delete std::exchange(textureOf(self), texture);
  return sendToSuper<id>(nsObjectClass, self, "init");
}

id init(id self, SEL) noexcept { return adoptTexture(self, new (std::nothrow) OwnedTexture(self)); }

id initWithWidthHeight(id self, SEL, std::int64_t width, std::int64_t height) noexcept {
  return adoptTexture(self, new (std::nothrow) OwnedTexture(self, width, height));
}

void dealloc(id self, SEL) noexcept {
  delete std::exchange(textureOf(self), nullptr);
  sendToSuper<void>(nsObjectClass, self, "dealloc");
}

// The operations send messages to the host's overrides, so an exception a host
// raises there passes through them to the host's handler (they are not noexcept).
void fillColor(id self, SEL) {
  if (OwnedTexture* texture = textureOf(self)) texture->fillColor();
}

void destroyTexture(id self, SEL) {
  if (OwnedTexture* texture = textureOf(self)) texture->destroyTexture();
}

// An autoreleased NSData that answers from the read-back's own bytes.
id getTextureBytes(id self, SEL) {
  OwnedTexture* const texture = textureOf(self);
  if (texture == nullptr) return nil;
  CFRef<const CFData> readBack = texture->getTextureBytes();
  if (!readBack) return nil;
  // NSData's initialisers expect a subclass to take the bytes itself, so only
  // NSObject's runs.
  const id data = send<id>(reinterpret_cast<id>(bytesClass), "alloc");
  if (data == nil) return nil;
  dataOf(data) = readBack.leak();
  return send<id>(sendToSuper<id>(nsObjectClass, data, "init"), "autorelease");
}

const void* bytesBytes(id self, SEL) noexcept { return CFDataGetBytePtr(dataOf(self)); }

NSUInteger bytesLength(id self, SEL) noexcept {
  return static_cast<NSUInteger>(CFDataGetLength(dataOf(self)));
}

// Every NSData initialiser a host can reach on the read-back's class (init,
// initWithBytes:length:, initWithData:, the file and coder ones, ...) ends in
// one of the two below for a subclass. The bytes are copied into a data object
// of the platform's, which cannot take over memory it did not allocate, and
// then handed back as NSData would hand them back when it ends.

// Stores a copy of the bytes (replacing what an earlier initialiser stored) and
// lets NSObject initialise; nil, as a failed initialiser, where no copy can be
// had (no bytes for a length, a length no data object can hold, no memory).
id initWithCopy(id self, const void* bytes, NSUInteger length) noexcept {
  CFRef<const CFData> copy;
  if (length <= static_cast<NSUInteger>(std::numeric_limits<CFIndex>::max())) {
    copy = CFRef<const CFData>::adopt(
        CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(length)));
  }
  if (!copy) {
    send<void>(self, "release");
    return nil;
  }
  CFRef<const CFData>::adopt(std::exchange(dataOf(self), copy.leak())).reset();
  return sendToSuper<id>(nsObjectClass, self, "init");
}

id bytesInitWithBytesNoCopyFreeWhenDone(id self, SEL, void* bytes, NSUInteger length,
                                        BOOL freeWhenDone) noexcept {
  const id initialised = initWithCopy(self, bytes, length);
  if (freeWhenDone) std::free(bytes);
  return initialised;
}

// A block as the blocks ABI lays it out, for NSData's deallocator argument.
struct DeallocatorBlock {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(DeallocatorBlock*, void*, NSUInteger);
};

id bytesInitWithBytesNoCopyDeallocator(id self, SEL, void* bytes, NSUInteger length,
                                       DeallocatorBlock* deallocator) {
  const id initialised = initWithCopy(self, bytes, length);
  if (deallocator != nullptr) deallocator->invoke(deallocator, bytes, length);
  return initialised;
}

void bytesDealloc(id self, SEL) noexcept {
  CFRef<const CFData>::adopt(std::exchange(dataOf(self), nullptr)).reset();
  sendToSuper<void>(nsDataClass, self, "dealloc");
}

// Our accessors reach the C++ field with a qualified call (`Read` and `Write`
// name LunvarisTexture's own), which sends no message again.
template <auto Read, auto kWithoutObject>
auto get(id self, SEL) noexcept -> decltype(Read(std::declval<const LunvarisTexture&>())) {
  const LunvarisTexture* texture = textureOf(self);
  return texture == nullptr ? kWithoutObject : Read(*texture);
}

template <typename T, auto Write>
void set(id self, SEL, T value) noexcept {
  if (LunvarisTexture* texture = textureOf(self)) Write(*texture, value);
}

struct MethodEntry {
  const char* selector;
  IMP implementation;
  const char* types;
};

bool addMethods(Class cls, const MethodEntry* begin, const MethodEntry* end) {
  for (const MethodEntry* method = begin; method != end; ++method) {
    if (!class_addMethod(cls, sel_registerName(method->selector), method->implementation, method->types)) {
      return false;
    }
  }
  return true;
}

bool addPointerIvar(Class cls, const char* name) {
  constexpr unsigned char kLog2OfPointerAlignment = 3;
  return class_addIvar(cls, name, sizeof(void*), kLog2OfPointerAlignment, "^v");
}

// The private NSData subclass of getTextureBytes' results.
Class makeBytesClass(Class nsData) {
  const Class cls = objc_allocateClassPair(nsData, kBytesClassName, 0);
  if (cls == Nil) return Nil;
  const MethodEntry methods[] = {
      {"initWithBytesNoCopy:length:freeWhenDone:", asImp(bytesInitWithBytesNoCopyFreeWhenDone),
       "@36@0:8^v16Q24C32"},
      {"initWithBytesNoCopy:length:deallocator:", asImp(bytesInitWithBytesNoCopyDeallocator),
       "@40@0:8^v16Q24^{?=^vii^?}32"},
      {"bytes", asImp(bytesBytes), "^rv16@0:8"},
      {"length", asImp(bytesLength), "Q16@0:8"},
      {"dealloc", asImp(bytesDealloc), "v16@0:8"},
  };
  if (!addPointerIvar(cls, kBytesIvarName) || !addMethods(cls, std::begin(methods), std::end(methods))) {
    objc_disposeClassPair(cls);
    return Nil;
  }
  return cls;
}

Class makeTextureClass(Class nsObject) {
  const Class cls = objc_allocateClassPair(nsObject, kClassName, 0);
  if (cls == Nil) return Nil;
  using LT = LunvarisTexture;
  const MethodEntry methods[] = {
      {"init", asImp(init), "@16@0:8"},
      {"initWithWidth:height:", asImp(initWithWidthHeight), "@32@0:8q16q24"},
      {"dealloc", asImp(dealloc), "v16@0:8"},
      {"fillColor", asImp(fillColor), "v16@0:8"},
      {"getTextureBytes", asImp(getTextureBytes), "@16@0:8"},
      {"destroyTexture", asImp(destroyTexture), "v16@0:8"},
      {"cvMetalTextureCache", asImp(get<[](const LT& t) { return t.LT::cvMetalTextureCache(); }, nullptr>),
       "^{CVMetalTextureCache=}16@0:8"},
      {"setCvMetalTextureCache:",
       asImp(set<CVMetalTextureCacheRef,
                 [](LT& t, CVMetalTextureCacheRef cache) { t.LT::setCvMetalTextureCache(cache); }>),
       "v24@0:8^{CVMetalTextureCache=}16"},
      {"metalDevice", asImp(get<[](const LT& t) { return t.LT::metalDevice(); }, nullptr>),
       "^{MTLDevice=}16@0:8"},
      {"setMetalDevice:",
       asImp(set<MTLDevice*, [](LT& t, MTLDevice* device) { t.LT::setMetalDevice(device); }>),
       "v24@0:8^{MTLDevice=}16"},
      {"cvMetalTexture", asImp(get<[](const LT& t) { return t.LT::cvMetalTexture(); }, nullptr>),
       "^{CVMetalTexture=}16@0:8"},
      {"setCvMetalTexture:",
       asImp(set<CVMetalTextureRef,
                 [](LT& t, CVMetalTextureRef texture) { t.LT::setCvMetalTexture(texture); }>),
       "v24@0:8^{CVMetalTexture=}16"},
      {"metalTexture", asImp(get<[](const LT& t) { return t.LT::metalTexture(); }, nullptr>),
       "^{MTLTexture=}16@0:8"},
      {"setMetalTexture:",
       asImp(set<MTLTexture*, [](LT& t, MTLTexture* texture) { t.LT::setMetalTexture(texture); }>),
       "v24@0:8^{MTLTexture=}16"},
      {"metalTextureAddress",
       asImp(get<[](const LT& t) { return t.LT::metalTextureAddress(); }, LT::kNoAddress>), "q16@0:8"},
      {"setMetalTextureAddress:",
       asImp(set<std::int64_t, [](LT& t, std::int64_t address) { t.LT::setMetalTextureAddress(address); }>),
       "v24@0:8q16"},
  };
  if (!addPointerIvar(cls, kTextureIvarName) || !addMethods(cls, std::begin(methods), std::end(methods))) {
    objc_disposeClassPair(cls);
    return Nil;
  }
  return cls;
}

std::ptrdiff_t ivarOffset(Class cls, const char* name) {
  return ivar_getOffset(class_getInstanceVariable(cls, name));
}

// Runs after GNUstep Base's own initialisers (we link it), which register NSObject.
[[gnu::constructor]] void registerLunvarisTexture() noexcept {
  const Class nsObject = objc_lookUpClass("NSObject");
  const Class nsData = objc_lookUpClass("NSData");
  // Without NSObject we would build a root class; an existing class is not ours to touch.
  if (nsObject == Nil || nsData == Nil || objc_lookUpClass(kClassName) != Nil ||
      objc_lookUpClass(kBytesClassName) != Nil) {
    return;
  }
  const Class bytes = makeBytesClass(nsData);
  if (bytes == Nil) return;
  const Class texture = makeTextureClass(nsObject);
  if (texture == Nil) {
    objc_disposeClassPair(bytes);
    return;
  }
  nsObjectClass = nsObject;
  nsDataClass = nsData;
  bytesClass = bytes;
  accessors = {sel_registerName("cvMetalTextureCache"), sel_registerName("setCvMetalTextureCache:"),
               sel_registerName("metalDevice"),         sel_registerName("setMetalDevice:"),
               sel_registerName("cvMetalTexture"),      sel_registerName("setCvMetalTexture:"),
               sel_registerName("metalTexture"),        sel_registerName("setMetalTexture:"),
               sel_registerName("metalTextureAddress"), sel_registerName("setMetalTextureAddress:")};
  // The runtime lays out instance variables when it registers the class.
  objc_registerClassPair(texture);
  textureIvarOffset = ivarOffset(texture, kTextureIvarName);
  // Hosts reach whatever class holds the name; if it is not ours, ours stays
  // unreachable and needs no data class.
  if (objc_lookUpClass(kClassName) != texture || class_getSuperclass(texture) != nsObject) return;
  objc_registerClassPair(bytes);
  bytesIvarOffset = ivarOffset(bytes, kBytesIvarName);
}

}  // namespace
