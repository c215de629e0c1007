// An Objective-C host, compiled by GCC, that hands each reference property of
// LunvarisTexture an object of every other kind and addresses that are no
// platform object (Objective-C objects among them), then runs every operation.
// The properties are opaque pointers, so nothing stops a host doing this. It
// prints a line before each case so that run_host.sh can check the library's
// own lines against WrongKindHostTest.expected; failed checks go to standard
// error and make the exit status non-zero.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#import "LunvarisTexture/texture/LunvarisTextureObjC.h"
#include "tests/objc/ObjectKindHooks.h"

static int failures = 0;

#define CHECK(condition)                                                                         \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, current, #condition); \
      failures++;                                                                                \
    }                                                                                            \
  } while (0)

static char current[128];

struct Field {
  const char* name;
  enum LunvarisObjectKind holds;
  void (*store)(LunvarisTexture*, void*);
  void* (*load)(LunvarisTexture*);
};

static void storeCache(LunvarisTexture* t, void* p) { [t setCvMetalTextureCache:(CVMetalTextureCacheRef)p]; }
static void* loadCache(LunvarisTexture* t) { return [t cvMetalTextureCache]; }
static void storeDevice(LunvarisTexture* t, void* p) { [t setMetalDevice:(MTLDevice*)p]; }
static void* loadDevice(LunvarisTexture* t) { return [t metalDevice]; }
static void storeCoreVideoTexture(LunvarisTexture* t, void* p) { [t setCvMetalTexture:(CVMetalTextureRef)p]; }
static void* loadCoreVideoTexture(LunvarisTexture* t) { return [t cvMetalTexture]; }
static void storeTexture(LunvarisTexture* t, void* p) { [t setMetalTexture:(MTLTexture*)p]; }
static void* loadTexture(LunvarisTexture* t) { return [t metalTexture]; }

static const struct Field fields[] = {
    {"cvMetalTextureCache", LunvarisKindTextureCache, storeCache, loadCache},
    {"metalDevice", LunvarisKindDevice, storeDevice, loadDevice},
    {"cvMetalTexture", LunvarisKindCoreVideoTexture, storeCoreVideoTexture, loadCoreVideoTexture},
    {"metalTexture", LunvarisKindTexture, storeTexture, loadTexture},
};

struct Value {
  const char* name;
  enum LunvarisObjectKind kind;
  void* address;
  int counted;
};

static BOOL isOpaqueBlue(NSData* data, NSUInteger pixels) {
  const uint8_t* bytes = [data bytes];
  NSUInteger i;
  if ([data length] != pixels * 4) return NO;
  for (i = 0; i < pixels * 4; i += 4) {
    if (bytes[i] != 0x00 || bytes[i + 1] != 0x00 || bytes[i + 2] != 0xFF || bytes[i + 3] != 0xFF) return NO;
  }
  return YES;
}

static void runCase(const struct Field* field, const struct Value* value) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const long countAtStart = lunvarisRetainCount(value->address);
  LunvarisTexture* target = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  const int64_t address = [target metalTextureAddress];
  long count;
  NSData* bytes;

  snprintf(current, sizeof current, "%s given %s", field->name, value->name);
  printf("-- %s\n", current);
  fflush(stdout);
  // What the field held goes first: a cache holds the device too.
  field->store(target, NULL);
  count = lunvarisRetainCount(value->address);
  field->store(target, value->address);
  CHECK(field->load(target) == value->address);
  CHECK(lunvarisRetainCount(value->address) == count + value->counted);

  [target fillColor];
  bytes = [target getTextureBytes];
  if (field->holds == LunvarisKindTexture) {
    CHECK(bytes == nil);
  } else {
    CHECK(isOpaqueBlue(bytes, 4));
  }
  [target destroyTexture];
  CHECK([target metalTextureAddress] == address);
  CHECK(field->load(target) == NULL);
  [target release];
  CHECK(lunvarisRetainCount(value->address) == countAtStart);
  CHECK(lunvarisForeignMemoryUntouched());
  [pool release];
}

int main(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* other = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  NSObject* object = [[NSObject alloc] init];
  NSData* readBack = [other getTextureBytes];
  NSString* string = @"LunvarisTexture";
  struct Value values[32];
  int valueCount = 0;
  int i;
  size_t f;

  lunvarisMakeObjects();
  for (i = 0; i < lunvarisObjectCount(); i++) {
    struct Value value = {lunvarisObjectName(i), lunvarisObjectKind(i), lunvarisObjectAddress(i),
                          lunvarisObjectCounted(i)};
    values[valueCount++] = value;
  }
  {
    // Objective-C objects are no platform objects either, our read-back's included.
    struct Value objects[] = {{"NSObject", LunvarisKindForeign, object, 0},
                              {"ReadBackNSData", LunvarisKindForeign, readBack, 0},
                              {"NSString", LunvarisKindForeign, string, 0}};
    memcpy(values + valueCount, objects, sizeof objects);
    valueCount += (int)(sizeof objects / sizeof objects[0]);
  }

  for (f = 0; f < sizeof fields / sizeof fields[0]; f++) {
    for (i = 0; i < valueCount; i++) {
      if (values[i].kind != fields[f].holds) runCase(&fields[f], &values[i]);
    }
  }

  snprintf(current, sizeof current, "Objective-C objects afterwards");
  CHECK([object retainCount] == 1 && [object isKindOfClass:[NSObject class]]);
  CHECK([readBack length] == 16 && [string isEqual:@"LunvarisTexture"]);
  lunvarisEndObjects();
  [object release];
  [other release];
  [pool release];
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
