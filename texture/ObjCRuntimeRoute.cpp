// Registers the class `LunvarisTexture` with GCC's Objective-C runtime when the
// library loads, so that a host reaches the C++ class by name. Every method only
// forwards to the instance's own C++ LunvarisTexture.

#include <objc/message.h>
#include <objc/runtime.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "texture/LunvarisTexture.h"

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
Result send(id receiver, const char* name, Args... args) {
  const SEL selector = sel_registerName(name);
  return call<Result>(objc_msg_lookup(receiver, selector), receiver, selector, args...);
}

// A super call to the named superclass: "the receiver's superclass" would be our
// class again for a host's subclass, and recurse.
template <typename Result, typename... Args>
Result sendToSuper(Class superclass, id receiver, const char* name, Args... args) {
  const SEL selector = sel_registerName(name);
  objc_super super{receiver, superclass};
  return call<Result>(objc_msg_lookup_super(&super, selector), receiver, selector, args...);
}

// The instance's C++ object; null until an initialiser ran (`alloc` zero-fills).
LunvarisTexture*& textureOf(id self) {
  return *reinterpret_cast<LunvarisTexture**>(reinterpret_cast<char*>(self) + textureIvarOffset);
}

// The read-back's data object, owned by the NSData subclass instance.
const CFData*& dataOf(id self) {
  return *reinterpret_cast<const CFData**>(reinterpret_cast<char*>(self) + bytesIvarOffset);
}

// Stores the new C++ object (dropping one an earlier initialiser made), then
// lets NSObject initialise; without memory for the object the instance goes.
id adoptTexture(id self, LunvarisTexture* texture) noexcept {
  if (texture == nullptr) {
    send<void>(self, "release");
    return nil;
  }
  delete std::exchange(textureOf(self), texture);
  return sendToSuper<id>(nsObjectClass, self, "init");
}

id init(id self, SEL) noexcept { return adoptTexture(self, new (std::nothrow) LunvarisTexture()); }

id initWithWidthHeight(id self, SEL, std::int64_t width, std::int64_t height) noexcept {
  return adoptTexture(self, new (std::nothrow) LunvarisTexture(width, height));
}

void dealloc(id self, SEL) noexcept {
  delete std::exchange(textureOf(self), nullptr);
  sendToSuper<void>(nsObjectClass, self, "dealloc");
}

void fillColor(id self, SEL) noexcept {
  if (LunvarisTexture* texture = textureOf(self)) texture->fillColor();
}

void destroyTexture(id self, SEL) noexcept {
  if (LunvarisTexture* texture = textureOf(self)) texture->destroyTexture();
}

// An autoreleased NSData that answers from the read-back's own bytes.
id getTextureBytes(id self, SEL) noexcept {
  LunvarisTexture* const texture = textureOf(self);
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

void bytesDealloc(id self, SEL) noexcept {
  CFRef<const CFData>::adopt(std::exchange(dataOf(self), nullptr)).reset();
  sendToSuper<void>(nsDataClass, self, "dealloc");
}

template <typename T, T (LunvarisTexture::*Getter)() const, T kWithoutObject>
T get(id self, SEL) noexcept {
  const LunvarisTexture* texture = textureOf(self);
  return texture == nullptr ? kWithoutObject : (texture->*Getter)();
}

template <typename T, void (LunvarisTexture::*Setter)(T)>
void set(id self, SEL, T value) noexcept {
  if (LunvarisTexture* texture = textureOf(self)) (texture->*Setter)(value);
}

struct MethodEntry {
  const char* selector;
  IMP implementation;
  const char* types;
};

bool addMethods(Class cls, const MethodEntry* begin, const MethodEntry* end) {
  for (const MethodEntry* method = begin; method != end; ++method) {
    if (!class_addMethod(cls, sel_registerName(method->selector), method->implementation,
                         method->types)) {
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
      {"cvMetalTextureCache",
       asImp(get<CVMetalTextureCacheRef, &LT::cvMetalTextureCache, nullptr>),
       "^{CVMetalTextureCache=}16@0:8"},
      {"setCvMetalTextureCache:",
       asImp(set<CVMetalTextureCacheRef, &LT::setCvMetalTextureCache>),
       "v24@0:8^{CVMetalTextureCache=}16"},
      {"metalDevice", asImp(get<MTLDevice*, &LT::metalDevice, nullptr>), "^{MTLDevice=}16@0:8"},
      {"setMetalDevice:", asImp(set<MTLDevice*, &LT::setMetalDevice>), "v24@0:8^{MTLDevice=}16"},
      {"cvMetalTexture", asImp(get<CVMetalTextureRef, &LT::cvMetalTexture, nullptr>),
       "^{CVMetalTexture=}16@0:8"},
      {"setCvMetalTexture:", asImp(set<CVMetalTextureRef, &LT::setCvMetalTexture>),
       "v24@0:8^{CVMetalTexture=}16"},
      {"metalTexture", asImp(get<MTLTexture*, &LT::metalTexture, nullptr>),
       "^{MTLTexture=}16@0:8"},
      {"setMetalTexture:", asImp(set<MTLTexture*, &LT::setMetalTexture>),
       "v24@0:8^{MTLTexture=}16"},
      {"metalTextureAddress",
       asImp(get<std::int64_t, &LT::metalTextureAddress, LT::kNoAddress>), "q16@0:8"},
      {"setMetalTextureAddress:", asImp(set<std::int64_t, &LT::setMetalTextureAddress>),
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
