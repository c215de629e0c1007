// Leaks, on purpose, what a leak check must never let pass: a LunvarisTexture
// instance and a read-back's NSData. The sanitizer and valgrind scripts run it
// with the suppressions they give the other hosts, and fail unless both leaks
// are reported (expect_planted_leaks.sh): a suppression widened to GNUstep's
// or the runtime's frames would hide them, since both objects are allocated
// inside GNUstep.

#include <string.h>

#import "LunvarisTexture/texture/LunvarisTextureObjC.h"

__attribute__((noinline)) void plantLeakedTexture(void) {
  [[LunvarisTexture alloc] initWithWidth:4 height:4];
}

__attribute__((noinline)) void plantLeakedReadBack(void) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  LunvarisTexture* texture = [[LunvarisTexture alloc] initWithWidth:4 height:4];
  [[texture getTextureBytes] retain];
  [texture release];
  [pool release];
}

// Overwrites the stack the planting used, so that no stale pointer there keeps
// a planted object reachable.
__attribute__((noinline)) static void scrubStack(void) {
  volatile char area[64 * 1024];
  memset((char*)area, 0, sizeof area);
}

int main(void) {
  plantLeakedTexture();
  plantLeakedReadBack();
  scrubStack();
  return 0;
}
