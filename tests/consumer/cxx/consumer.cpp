// A C++ program outside the project, built against the installed library with
// only the prefix's include/ on its include path and a newer standard than C++20.
// EXPECTED_VERSION is the version that the package (CMake's or pkg-config's) reports.

#include <LunvarisTexture/texture/LunvarisTexture.h>

#include <cstdio>
#include <cstring>

#if __has_include(<texture/LunvarisTexture.h>) || __has_include(<platform/CFRef.h>)
#error "a generic folder of the library is on the include path"
#endif
static_assert(__cplusplus > 202002L, "the package held the consumer's standard down to C++20");

int main() {
  LunvarisTexture target(5, 3);
  target.fillColor();
  const CFRef<const CFData> pixels = target.getTextureBytes();
  const bool drawn = target.metalTextureAddress() != LunvarisTexture::kNoAddress &&
                     CFDataGetLength(pixels.get()) == 5 * 3 * 4 && CFDataGetBytePtr(pixels.get())[2] == 0xFF;
  const bool versionAgrees = std::strcmp(LUNVARIS_TEXTURE_VERSION_STRING, EXPECTED_VERSION) == 0;
  std::printf("C++ consumer of %s: render target %s, header version %s\n", EXPECTED_VERSION,
              drawn ? "works" : "FAILED", LUNVARIS_TEXTURE_VERSION_STRING);
  return drawn && versionAgrees ? 0 : 1;
}
