// An Objective-C program outside the project, built against the installed class
// with only the prefix's include/ (and GNUstep's) on its include path.
// EXPECTED_VERSION is the version that the package (CMake's or pkg-config's) reports.

#import <LunvarisTexture/texture/LunvarisTextureObjC.h>

#include <stdio.h>
#include <string.h>

#if __has_include(<texture/LunvarisTextureObjC.h>)
#error "a generic folder of the library is on the include path"
#endif

int main(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* target = [[LunvarisTexture alloc] initWithWidth:5 height:3];
  [target fillColor];
  NSData* pixels = [target getTextureBytes];
  const uint8_t* bytes = [pixels bytes];
  BOOL drawn = [target metalTextureAddress] != -1 && [pixels length] == 5 * 3 * 4 && bytes[2] == 0xFF;
  BOOL versionAgrees = strcmp(LUNVARIS_TEXTURE_VERSION_STRING, EXPECTED_VERSION) == 0;
  printf("Objective-C consumer of %s: render target %s, header version %s\n", EXPECTED_VERSION,
         drawn ? "works" : "FAILED", LUNVARIS_TEXTURE_VERSION_STRING);
  [target destroyTexture];
  [target release];
  [pool release];
  return drawn && versionAgrees ? 0 : 1;
}
