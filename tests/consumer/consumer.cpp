/*
 * Fills a small render target, reads its pixels back and turns the outcome into the exit code.
 */
#include <cstdio>

#include "texture/LunvarisTexture.h"

int main() {
  LunvarisTexture target(5, 3);
  target.fillColor();
  const CFRef<const CFData> pixels = target.getTextureBytes();
  // 5 * 3 pixels of 4 bytes make 60; index 2 is the first pixel's third byte.
  const bool ok = target.metalTextureAddress() != LunvarisTexture::kNoAddress &&
                  CFDataGetLength(pixels.get()) == 5 * 3 * 4 && CFDataGetBytePtr(pixels.get())[2] == 0xFF;
  std::puts(ok ? "consumer: render target works" : "consumer: render target FAILED");
  return ok ? 0 : 1;
}
