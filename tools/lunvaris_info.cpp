// lunvaris-info: prints what this process gets from the platform (see
// <LunvarisTexture/platform/PlatformInfo.h>). With a width and a height it
// first makes a render target of that size and says whether it was made, so
// that a refused one's reason shows. Exit status: 0, or 1 for a refused
// target, 2 for arguments it cannot read.

#include <LunvarisTexture/platform/PlatformInfo.h>
#include <LunvarisTexture/texture/LunvarisTexture.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

bool readSize(const char* text, std::int64_t& size) {
  char* end = nullptr;
  errno = 0;
  size = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  if ((argc != 1 && argc != 3) || (argc == 3 && (!readSize(argv[1], width) || !readSize(argv[2], height)))) {
    std::fprintf(stderr, "usage: %s [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  // Held while the platform is described, so that its allocations show.
  std::unique_ptr<LunvarisTexture> target;
  bool made = true;
  if (argc == 3) {
    target = std::make_unique<LunvarisTexture>(width, height);
    made = target->metalTextureAddress() != LunvarisTexture::kNoAddress;
    std::printf("render target: %" PRId64 " x %" PRId64 " %s\n", width, height, made ? "made" : "refused");
  }
  // Asked again where it grew between the calls (a count with another digit).
  std::string text;
  for (std::size_t length = LunvarisPlatformInfo(nullptr, 0);;) {
    text.assign(length + 1, '\0');
    const std::size_t whole = LunvarisPlatformInfo(text.data(), text.size());
    if (whole <= length) {
      text.resize(whole);
      break;
    }
    length = whole;
  }
  std::fputs(text.c_str(), stdout);
  return made ? 0 : 1;
}
