// An Objective-C host, compiled by GCC, that drives LunvarisTexture through the
// runtime. It prints a line before each step so that run_host.sh can check the
// library's own lines, in order, against ObjCHostTest.expected; failed checks
// go to standard error and make the exit status non-zero.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <objc/runtime.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "LunvarisTexture/platform/PlatformInfo.h"
#include "LunvarisTexture/platform/TexturePixels.h"
#import "LunvarisTexture/texture/LunvarisTextureObjC.h"
#include "tests/objc/PlatformHooks.h"

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      failures++;                                                                   \
    }                                                                               \
  } while (0)

static void step(const char* name) {
  printf("-- %s\n", name);
  fflush(stdout);
}

static int64_t addressOf(const void* object) { return (int64_t)(intptr_t)object; }

static BOOL holdsNoPlatformObjects(LunvarisTexture* texture) {
  return [texture cvMetalTextureCache] == NULL && [texture metalDevice] == NULL &&
         [texture cvMetalTexture] == NULL && [texture metalTexture] == NULL;
}

static BOOL isOpaqueBlue(NSData* data, NSUInteger pixels) {
  const uint8_t* bytes = [data bytes];
  NSUInteger i;
  if ([data length] != pixels * 4) return NO;
  for (i = 0; i < pixels * 4; i += 4) {
    if (bytes[i] != 0x00 || bytes[i + 1] != 0x00 || bytes[i + 2] != 0xFF || bytes[i + 3] != 0xFF) return NO;
  }
  return YES;
}

// A host's subclass with instance variables of its own, laid out after ours.
static int countingTexturesDeallocated = 0;

@interface CountingTexture : LunvarisTexture {
 @public
  int64_t fills;
  int64_t marker;
}
@end

@implementation CountingTexture
- (id)initWithWidth:(int64_t)width height:(int64_t)height {
  self = [super initWithWidth:width height:height];
  marker = -2;
  return self;
}
- (void)fillColor {
  fills++;
  [super fillColor];
}
- (void)dealloc {
  countingTexturesDeallocated++;
  [super dealloc];
}
@end

// A host's subclass that overrides every host-visible accessor: it records
// each call, in order, and can answer -metalTexture with a stand-in, ignore
// what it is told to store, or raise.
@interface RecordingTexture : LunvarisTexture {
 @public
  char calls[512];
  BOOL answersStandIn;
  MTLTexture* standIn;
  BOOL ignoresStores;
  BOOL raises;
}
@end

@implementation RecordingTexture
- (void)record:(SEL)selector {
  if (strlen(calls) + strlen(sel_getName(selector)) + 2 > sizeof calls) abort();
  if (calls[0] != '\0') strcat(calls, " ");
  strcat(calls, sel_getName(selector));
  if (raises) [NSException raise:@"RecordingTextureException" format:@"%s", sel_getName(selector)];
}
- (CVMetalTextureCacheRef)cvMetalTextureCache {
  [self record:_cmd];
  return [super cvMetalTextureCache];
}
- (void)setCvMetalTextureCache:(CVMetalTextureCacheRef)cache {
  [self record:_cmd];
  if (!ignoresStores) [super setCvMetalTextureCache:cache];
}
- (MTLDevice*)metalDevice {
  [self record:_cmd];
  return [super metalDevice];
}
- (void)setMetalDevice:(MTLDevice*)device {
  [self record:_cmd];
  if (!ignoresStores) [super setMetalDevice:device];
}
- (CVMetalTextureRef)cvMetalTexture {
  [self record:_cmd];
  return [super cvMetalTexture];
}
- (void)setCvMetalTexture:(CVMetalTextureRef)texture {
  [self record:_cmd];
  if (!ignoresStores) [super setCvMetalTexture:texture];
}
- (MTLTexture*)metalTexture {
  [self record:_cmd];
  return answersStandIn ? standIn : [super metalTexture];
}
- (void)setMetalTexture:(MTLTexture*)texture {
  [self record:_cmd];
  if (!ignoresStores) [super setMetalTexture:texture];
}
- (int64_t)metalTextureAddress {
  [self record:_cmd];
  return [super metalTextureAddress];
}
- (void)setMetalTextureAddress:(int64_t)address {
  [self record:_cmd];
  if (!ignoresStores) [super setMetalTextureAddress:address];
}
@end

static BOOL recorded(RecordingTexture* texture, const char* calls) {
  if (strcmp(texture->calls, calls) == 0) return YES;
  fprintf(stderr, "recorded \"%s\", expected \"%s\"\n", texture->calls, calls);
  return NO;
}

static void forgetCalls(RecordingTexture* texture) { texture->calls[0] = '\0'; }

static void classIsFoundByNameAndIsOurs(void) {
  Class byName = NSClassFromString(@"LunvarisTexture");
  IMP init = method_getImplementation(class_getInstanceMethod(byName, @selector(init)));
  void* code;
  Dl_info info;
  CHECK(byName != Nil);
  CHECK(byName == objc_getClass("LunvarisTexture"));
  CHECK(byName == [LunvarisTexture class]);
  CHECK(class_getSuperclass(byName) == [NSObject class]);
  // Its methods are the library's, not some other class of the same name.
  memcpy(&code, &init, sizeof code);
  CHECK(dladdr(code, &info) != 0 && strstr(info.dli_fname, "liblunvaris-texture-objc") != NULL);
}

// The runtime's type strings carry frame offsets after each type; @encode's do not.
static BOOL isType(const char* runtimeType, const char* headerType) {
  size_t length = (size_t)(objc_skip_typespec(runtimeType) - runtimeType);
  return length == strlen(headerType) && strncmp(runtimeType, headerType, length) == 0;
}

// The runtime's encodings must be the header's types: key-value coding and
// forwarding box arguments by them.
static void methodEncodingsMatchTheHeader(void) {
  struct {
    SEL selector;
    const char* result;
    const char* argument;  // of the first argument after self and _cmd, or NULL
  } methods[] = {
      {@selector(init), @encode(id), NULL},
      {@selector(initWithWidth:height:), @encode(id), @encode(int64_t)},
      {@selector(fillColor), @encode(void), NULL},
      {@selector(getTextureBytes), @encode(NSData*), NULL},
      {@selector(destroyTexture), @encode(void), NULL},
      {@selector(cvMetalTextureCache), @encode(CVMetalTextureCacheRef), NULL},
      {@selector(setCvMetalTextureCache:), @encode(void), @encode(CVMetalTextureCacheRef)},
      {@selector(metalDevice), @encode(MTLDevice*), NULL},
      {@selector(setMetalDevice:), @encode(void), @encode(MTLDevice*)},
      {@selector(cvMetalTexture), @encode(CVMetalTextureRef), NULL},
      {@selector(setCvMetalTexture:), @encode(void), @encode(CVMetalTextureRef)},
      {@selector(metalTexture), @encode(MTLTexture*), NULL},
      {@selector(setMetalTexture:), @encode(void), @encode(MTLTexture*)},
      {@selector(metalTextureAddress), @encode(int64_t), NULL},
      {@selector(setMetalTextureAddress:), @encode(void), @encode(int64_t)},
  };
  size_t i;
  for (i = 0; i < sizeof methods / sizeof methods[0]; i++) {
    Method method = class_getInstanceMethod([LunvarisTexture class], methods[i].selector);
    char* result;
    CHECK(method != NULL);
    if (method == NULL) continue;
    result = method_copyReturnType(method);
    if (!isType(result, methods[i].result)) {
      fprintf(stderr, "%s returns %s, header says %s\n", sel_getName(methods[i].selector), result,
              methods[i].result);
      failures++;
    }
    free(result);
    if (methods[i].argument != NULL) {
      unsigned argument;
      for (argument = 2; argument < method_getNumberOfArguments(method); argument++) {
        char* type = method_copyArgumentType(method, argument);
        if (!isType(type, methods[i].argument)) {
          fprintf(stderr, "%s takes %s, header says %s\n", sel_getName(methods[i].selector), type,
                  methods[i].argument);
          failures++;
        }
        free(type);
      }
    }
  }
}

static void emptyInstanceHoldsNothing(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] init];
  CHECK([texture metalTextureAddress] == -1);
  CHECK(holdsNoPlatformObjects(texture));
  [texture fillColor];
  CHECK([texture getTextureBytes] == nil);
  [texture destroyTexture];
  CHECK([texture metalTextureAddress] == -1);
  [texture release];
  [pool release];
}

static void readyInstanceFillsAndReadsBack(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:3 height:2];
  NSData* before;
  NSData* after;
  static const uint8_t zeros[24];
  CHECK([texture cvMetalTextureCache] != NULL && [texture metalDevice] != NULL &&
        [texture cvMetalTexture] != NULL && [texture metalTexture] != NULL);
  CHECK([texture metalTextureAddress] == addressOf([texture metalTexture]));
  before = [texture getTextureBytes];
  CHECK([before isKindOfClass:[NSData class]]);
  CHECK([before isEqual:[NSData dataWithBytes:zeros length:sizeof zeros]]);
  [texture fillColor];
  after = [texture getTextureBytes];
  CHECK(isOpaqueBlue(after, 6));
  // Each read-back is its own copy, taken when it was made.
  CHECK([before isEqual:[NSData dataWithBytes:zeros length:sizeof zeros]]);
  // The bytes belong to the data object, not to the instance.
  [texture release];
  CHECK(isOpaqueBlue(after, 6));
  CHECK(isOpaqueBlue([[after copy] autorelease], 6));
  CHECK([[after subdataWithRange:NSMakeRange(8, 4)] isEqual:[NSData dataWithBytes:"\x00\x00\xFF\xFF"
                                                                           length:4]]);
  [pool release];
}

// Whether the platform's description names `reason` for the latest step of
// a render target that was refused.
static BOOL latestRefusalIs(const char* reason) {
  char text[8192];
  char line[1024];
  LunvarisPlatformInfo(text, sizeof text);
  snprintf(line, sizeof line, "\nlatest texture refused: %s\n", reason);
  return strstr(text, line) != NULL;
}

// A CPU renderer of the host's draws into the pixels from the address alone.
static void pixelsAreDrawnFromTheAddress(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  const MTLTexture* address = (const MTLTexture*)(intptr_t)[texture metalTextureAddress];
  LunvarisTexturePixels pixels;
  size_t y;
  CHECK(LunvarisTextureLockPixels(address, 0, &pixels) == 1);
  CHECK(pixels.width == 2 && pixels.height == 2 && pixels.bytesPerRow % 64 == 0);
  for (y = 0; y < pixels.height; y++) {
    // B, G, R, A: opaque blue, as the fill paints it.
    memcpy((uint8_t*)pixels.baseAddress + y * pixels.bytesPerRow, "\xFF\x00\x00\xFF\xFF\x00\x00\xFF", 8);
  }
  CHECK(LunvarisTextureUnlockPixels(address, 0) == 1);
  CHECK(isOpaqueBlue([texture getTextureBytes], 4));
  [texture destroyTexture];
  CHECK(LunvarisTextureLockPixels(address, 0, &pixels) == 0);
  [texture release];
  [pool release];
}

static void partialInstancesKeepWhatTheEarlierStepsMade(void) {
  struct {
    const char* name;
    int64_t width, height;
    int deviceAbsent;
    BOOL device, cache;
    const char* reason;
  } cases[] = {
      {"partial: zero width", 0, 4, 0, YES, NO, "0 x 4: no pixel buffer has that size"},
      {"partial: negative height", 4, -1, 0, YES, NO, "4 x -1: no pixel buffer has that size"},
      {"partial: no device", 4, 4, 1, NO, NO, "the texture cache was given no device of the platform's"},
      {"partial: wider than the device allows", 20000, 1, 0, YES, YES,
       "20000 x 1: larger than the device's largest texture, 16384 x 16384"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    LunvarisTexture* texture;
    step(cases[i].name);
    lunvarisSetDefaultDeviceAbsent(cases[i].deviceAbsent);
    texture = [[LunvarisTexture alloc] initWithWidth:cases[i].width height:cases[i].height];
    lunvarisSetDefaultDeviceAbsent(0);
    CHECK(latestRefusalIs(cases[i].reason));
    CHECK(texture != nil);
    CHECK([texture metalTextureAddress] == -1);
    CHECK(([texture metalDevice] != NULL) == cases[i].device);
    CHECK(([texture cvMetalTextureCache] != NULL) == cases[i].cache);
    CHECK([texture cvMetalTexture] == NULL && [texture metalTexture] == NULL);
    [texture fillColor];
    CHECK([texture getTextureBytes] == nil);
    [texture destroyTexture];
    CHECK(holdsNoPlatformObjects(texture));
    [texture release];
    [pool release];
  }
}

static void tornDownInstanceKeepsItsAddress(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  int64_t address = [texture metalTextureAddress];
  CHECK(address != -1);
  [texture destroyTexture];
  CHECK(holdsNoPlatformObjects(texture));
  CHECK([texture metalTextureAddress] == address);
  CHECK([texture getTextureBytes] == nil);
  [texture destroyTexture];
  CHECK([texture metalTextureAddress] == address);
  [texture release];
  [pool release];
}

static void addressWorksThroughKeyValueCoding(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  const int64_t stored[] = {0, -1, INT64_C(0x123456789AB), INT64_MIN};
  NSNumber* published = [texture valueForKey:@"metalTextureAddress"];
  size_t i;
  CHECK([published isKindOfClass:[NSNumber class]]);
  CHECK([published longLongValue] == addressOf([texture metalTexture]));
  for (i = 0; i < sizeof stored / sizeof stored[0]; i++) {
    [texture setValue:[NSNumber numberWithLongLong:stored[i]] forKey:@"metalTextureAddress"];
    CHECK([texture metalTextureAddress] == stored[i]);
    CHECK([[texture valueForKey:@"metalTextureAddress"] longLongValue] == stored[i]);
  }
  // The address is only a number: the texture stays.
  CHECK([texture metalTexture] != NULL);
  [texture release];
  [pool release];
}

static void settersRetainAndGettersBorrow(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const long baseline = lunvarisLivePlatformObjects();
  LunvarisTexture* owner = [[LunvarisTexture alloc] initWithWidth:2 height:2];
  LunvarisTexture* borrower = [[LunvarisTexture alloc] init];
  MTLTexture* shared = [owner metalTexture];
  const long withBoth = lunvarisLivePlatformObjects();
  [borrower setMetalTexture:shared];
  [borrower setMetalDevice:[owner metalDevice]];
  CHECK([borrower metalTexture] == shared);
  CHECK([borrower metalTextureAddress] == -1);
  // Storing took references; reading them took none.
  CHECK(lunvarisLivePlatformObjects() == withBoth);
  [owner release];
  CHECK([borrower metalTexture] == shared);
  CHECK(lunvarisLivePlatformObjects() > baseline);
  [borrower setMetalTexture:NULL];
  [borrower setMetalDevice:NULL];
  CHECK(holdsNoPlatformObjects(borrower));
  [borrower release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
  [pool release];
}

// Releasing the last reference ends the C++ object, whatever the state.
static void lastReleaseEndsTheInstanceInEveryState(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* empty = [[LunvarisTexture alloc] init];
  LunvarisTexture* ready = [[LunvarisTexture alloc] initWithWidth:4 height:4];
  LunvarisTexture* partial = [[LunvarisTexture alloc] initWithWidth:20000 height:1];
  LunvarisTexture* tornDown = [[LunvarisTexture alloc] initWithWidth:4 height:4];
  LunvarisTexture* uninitialised = [LunvarisTexture alloc];
  long live;
  [tornDown destroyTexture];
  [ready retain];
  [ready release];
  [[ready retain] autorelease];
  live = lunvarisLivePlatformObjects();
  CHECK(live > baseline);
  [ready release];
  CHECK(lunvarisLivePlatformObjects() == live);  // the pool still holds it
  [pool release];
  CHECK([uninitialised metalTextureAddress] == -1 && [uninitialised getTextureBytes] == nil);
  [uninitialised release];
  [empty release];
  [partial release];
  [tornDown release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

static void readBackLivesUntilItsPoolDrains(void) {
  const long baseline = lunvarisLiveDataObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:8 height:8];
  [texture getTextureBytes];
  [texture getTextureBytes];
  [texture release];
  CHECK(lunvarisLiveDataObjects() == baseline + 2);
  [pool release];
  CHECK(lunvarisLiveDataObjects() == baseline);
}

static void subclassInheritsTheBehaviour(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  CountingTexture* texture = [[CountingTexture alloc] initWithWidth:5 height:1];
  CountingTexture* empty = [[CountingTexture alloc] init];
  texture->marker = INT64_C(0x7E57);
  CHECK([texture isKindOfClass:[LunvarisTexture class]]);
  CHECK([texture metalTextureAddress] == addressOf([texture metalTexture]));
  [texture fillColor];
  CHECK(texture->fills == 1);
  CHECK(isOpaqueBlue([texture getTextureBytes], 5));
  CHECK([[texture valueForKey:@"metalTextureAddress"] longLongValue] == addressOf([texture metalTexture]));
  [texture destroyTexture];
  CHECK(holdsNoPlatformObjects(texture));
  CHECK([texture getTextureBytes] == nil);
  CHECK(texture->marker == INT64_C(0x7E57));
  CHECK([empty metalTextureAddress] == -1 && empty->marker == 0);
  [texture release];
  [empty release];
  [pool release];
  CHECK(countingTexturesDeallocated == 2);
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

// What the fields hold, read past the subclass's overrides.
static BOOL fieldsHoldNoPlatformObjects(RecordingTexture* texture) {
  return [texture metalTexture] == NULL && [texture cvMetalTexture] == NULL &&
         [texture metalDevice] == NULL && [texture cvMetalTextureCache] == NULL;
}

static void initialisersSendNoAccessorMessage(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  RecordingTexture* ready = [[RecordingTexture alloc] initWithWidth:3 height:2];
  RecordingTexture* empty = [[RecordingTexture alloc] init];
  RecordingTexture* partial = [[RecordingTexture alloc] initWithWidth:20000 height:1];
  CHECK(recorded(ready, "") && recorded(empty, "") && recorded(partial, ""));
  CHECK([ready metalTextureAddress] == addressOf([ready metalTexture]));
  [ready release];
  [empty release];
  [partial release];
  [pool release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

static void readBackAndFillUseTheOverrides(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* blue = [[LunvarisTexture alloc] initWithWidth:3 height:2];
  RecordingTexture* texture = [[RecordingTexture alloc] initWithWidth:3 height:2];
  static const uint8_t zeros[24];
  [blue fillColor];

  // Its own texture is still zero: the pixels come from the stand-in.
  texture->answersStandIn = YES;
  texture->standIn = [blue metalTexture];
  forgetCalls(texture);
  CHECK(isOpaqueBlue([texture getTextureBytes], 6));
  CHECK(recorded(texture, "metalTexture"));

  texture->standIn = NULL;
  forgetCalls(texture);
  CHECK([texture getTextureBytes] == nil);
  CHECK(recorded(texture, "metalTexture"));

  texture->answersStandIn = NO;
  CHECK([[texture getTextureBytes] isEqual:[NSData dataWithBytes:zeros length:sizeof zeros]]);

  // The pixel buffer is not host-visible: the fill reaches it without a message.
  forgetCalls(texture);
  [texture fillColor];
  CHECK(recorded(texture, ""));
  CHECK(isOpaqueBlue([texture getTextureBytes], 6));
  [texture release];
  [blue release];
  [pool release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

static void teardownUsesTheOverridesInItsOrder(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  RecordingTexture* texture = [[RecordingTexture alloc] initWithWidth:2 height:2];
  RecordingTexture* keeper = [[RecordingTexture alloc] initWithWidth:2 height:2];
  RecordingTexture* empty = [[RecordingTexture alloc] init];
  const int64_t address = [texture metalTextureAddress];
  const char* teardown = "cvMetalTextureCache setMetalTexture: setCvMetalTexture: setMetalDevice: "
                         "setCvMetalTextureCache:";

  forgetCalls(texture);
  [texture destroyTexture];
  CHECK(recorded(texture, teardown));
  CHECK(fieldsHoldNoPlatformObjects(texture));
  CHECK([texture metalTextureAddress] == address);

  // Teardown stores through the setters only: overrides that keep their
  // objects keep them.
  keeper->ignoresStores = YES;
  forgetCalls(keeper);
  [keeper destroyTexture];
  CHECK(recorded(keeper, teardown));
  CHECK([keeper metalTexture] != NULL && [keeper cvMetalTexture] != NULL && [keeper metalDevice] != NULL &&
        [keeper cvMetalTextureCache] != NULL);

  forgetCalls(empty);
  [empty destroyTexture];
  CHECK(recorded(empty, teardown));
  [texture release];
  [keeper release];
  [empty release];
  [pool release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

// An exception a host raises in an override reaches the host's handler.
static void exceptionsFromOverridesReachTheHost(void) {
  const long baseline = lunvarisLivePlatformObjects();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  RecordingTexture* texture = [[RecordingTexture alloc] initWithWidth:2 height:2];
  int caught = 0;
  texture->raises = YES;
  @try {
    [texture getTextureBytes];
  } @catch (NSException* exception) {
    caught += [[exception reason] isEqual:@"metalTexture"];
  } @
  try {
    [texture destroyTexture];
  } @catch (NSException* exception) {
    caught += [[exception reason] isEqual:@"cvMetalTextureCache"];
  }
  CHECK(caught == 2);
  // Teardown stopped before it let go of anything.
  texture->raises = NO;
  CHECK([texture getTextureBytes] != nil);
  [texture release];
  [pool release];
  CHECK(lunvarisLivePlatformObjects() == baseline);
}

static void expectData(const char* what, NSData* data, const void* bytes, NSUInteger length) {
  if (![data isKindOfClass:[NSData class]] || [data length] != length ||
      (length > 0 && memcmp([data bytes], bytes, length) != 0)) {
    fprintf(stderr, "%s: not the %lu bytes expected\n", what, (unsigned long)length);
    failures++;
  }
}

static void* copyOf(const void* bytes, size_t length) { return memcpy(malloc(length), bytes, length); }

// A deallocator block laid out by hand: GCC has no blocks.
static NSUInteger deallocatedBytes = 0;
static void freeAndCount(void* block, void* bytes, NSUInteger length) {
  (void)block;
  deallocatedBytes += length;
  free(bytes);
}

// Every initialiser a host can reach on the read-back's own class gives a
// valid empty or copied object; never an exception. (GNUstep's file, URL and
// coder initialisers end in the same one, but their first use leaves memory
// that GNUstep abandons at exit, which the leak check would report.)
static void readBackClassAnswersEveryInitialiser(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:2 height:1];
  NSData* readBack;
  Class cls;
  uint8_t abc[] = {'a', 'b', 'c'};
  NSData* plain = [NSData dataWithBytes:abc length:sizeof abc];
  [texture fillColor];
  readBack = [texture getTextureBytes];
  cls = [readBack class];
  CHECK(cls != [NSData class] && [readBack isKindOfClass:[NSData class]]);
  @try {
    expectData("alloc", [[cls alloc] autorelease], NULL, 0);
    expectData("alloc init", [[[cls alloc] init] autorelease], NULL, 0);
    expectData("new", [[cls new] autorelease], NULL, 0);
    expectData("data", [cls data], NULL, 0);
    expectData("initWithBytes:length:", [[[cls alloc] initWithBytes:abc length:3] autorelease], abc, 3);
    expectData("initWithBytes:NULL length:0", [[[cls alloc] initWithBytes:NULL length:0] autorelease], NULL,
               0);
    expectData("initWithBytesNoCopy:length:",
               [[[cls alloc] initWithBytesNoCopy:copyOf(abc, 3) length:3] autorelease], abc, 3);
    expectData("initWithBytesNoCopy:length:freeWhenDone:YES",
               [[[cls alloc] initWithBytesNoCopy:copyOf(abc, 3) length:3 freeWhenDone:YES] autorelease], abc,
               3);
    expectData("initWithBytesNoCopy:length:freeWhenDone:NO",
               [[[cls alloc] initWithBytesNoCopy:abc length:3 freeWhenDone:NO] autorelease], abc, 3);
    expectData("initWithBytesNoCopy:length:deallocator:NULL",
               [[[cls alloc] initWithBytesNoCopy:abc length:3 deallocator:NULL] autorelease], abc, 3);
    {
      __typeof__(*(GSDataDeallocatorBlock)0) deallocator = {NULL, 0, 0, freeAndCount};
      NSData* data = [[cls alloc] initWithBytesNoCopy:copyOf(abc, 3)
                                               length:3
                                          deallocator:(GSDataDeallocatorBlock)&deallocator];
      expectData("initWithBytesNoCopy:length:deallocator:", data, abc, 3);
      [data release];
      CHECK(deallocatedBytes == 3);
    }
    expectData("initWithData:", [[[cls alloc] initWithData:plain] autorelease], abc, 3);
    expectData("initWithData: a read-back", [[[cls alloc] initWithData:readBack] autorelease],
               "\x00\x00\xFF\xFF\x00\x00\xFF\xFF", 8);
    expectData("dataWithBytes:length:", [cls dataWithBytes:abc length:3], abc, 3);
    expectData("dataWithBytesNoCopy:length:", [cls dataWithBytesNoCopy:copyOf(abc, 3) length:3], abc, 3);
    expectData("dataWithBytesNoCopy:length:freeWhenDone:",
               [cls dataWithBytesNoCopy:abc length:3 freeWhenDone:NO], abc, 3);
    expectData("dataWithData:", [cls dataWithData:plain], abc, 3);
    expectData("initWithBase64EncodedString:options:",
               [[[cls alloc] initWithBase64EncodedString:@"YWJj" options:0] autorelease], abc, 3);
    expectData("initWithBase64EncodedData:options:",
               [[[cls alloc] initWithBase64EncodedData:[NSData dataWithBytes:"YWJj" length:4]
                                               options:0] autorelease],
               abc, 3);
    expectData("initWithHexadecimalRepresentation:",
               [[[cls alloc] initWithHexadecimalRepresentation:@"616263"] autorelease], abc, 3);
    CHECK([[cls dataWithRandomBytesOfLength:16] length] == 16);
    expectData("copy", [[readBack copy] autorelease], "\x00\x00\xFF\xFF\x00\x00\xFF\xFF", 8);
    expectData("mutableCopy", [[readBack mutableCopy] autorelease], "\x00\x00\xFF\xFF\x00\x00\xFF\xFF", 8);
    // An initialiser sent again replaces the bytes.
    expectData("initWithBytes:length: again", [readBack initWithBytes:abc length:3], abc, 3);
  } @catch (NSException* exception) {
    fprintf(stderr, "uncaught: %s: %s\n", [[exception name] UTF8String], [[exception reason] UTF8String]);
    failures++;
  }
  [texture release];
  [pool release];
}

int main(void) {
  struct {
    const char* name;
    void (*run)(void);
  } tests[] = {
      {"class found by name", classIsFoundByNameAndIsOurs},
      {"method encodings", methodEncodingsMatchTheHeader},
      {"empty", emptyInstanceHoldsNothing},
      {"ready", readyInstanceFillsAndReadsBack},
      {"pixels from the address", pixelsAreDrawnFromTheAddress},
      {"partial", partialInstancesKeepWhatTheEarlierStepsMade},
      {"torn down", tornDownInstanceKeepsItsAddress},
      {"key-value coding", addressWorksThroughKeyValueCoding},
      {"setters", settersRetainAndGettersBorrow},
      {"last release", lastReleaseEndsTheInstanceInEveryState},
      {"read-back lifetime", readBackLivesUntilItsPoolDrains},
      {"subclass", subclassInheritsTheBehaviour},
      {"overrides: initialisers", initialisersSendNoAccessorMessage},
      {"overrides: read-back and fill", readBackAndFillUseTheOverrides},
      {"overrides: teardown", teardownUsesTheOverridesInItsOrder},
      {"overrides: exceptions", exceptionsFromOverridesReachTheHost},
      {"read-back class initialisers", readBackClassAnswersEveryInitialiser},
  };
  size_t i;
  for (i = 0; i < sizeof tests / sizeof tests[0]; i++) {
    step(tests[i].name);
    tests[i].run();
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
