// Decodes the FFmpeg example host's video and checks it against what the
// host rendered:
//   video_check spinning-triangle FILE WIDTH HEIGHT FRAMES MD5
// Every frame is the spinning triangle of its place in the clip (inside it
// the triangle's colour, outside the clear colour, on an edge either), and
// the MD5 of all the frames' rows, packed, in order, is the one the host
// printed for the pixel buffers it encoded: lossless, frame for frame.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "examples/SpinningTriangle.h"
#include "tests/ffmpeg/DecodedVideo.h"

namespace {

bool frameIsTheScene(const std::vector<std::uint8_t>& bgra, const TriangleScene& scene, std::size_t width,
                     std::size_t height, int frame) {
  const auto triangle = TriangleScene::bytes(scene.colour);
  const auto clear = TriangleScene::bytes(scene.clear);
  const auto is = [](const std::uint8_t* pixel, const std::array<std::uint8_t, 4>& rgba) {
    return pixel[0] == rgba[2] && pixel[1] == rgba[1] && pixel[2] == rgba[0] && pixel[3] == rgba[3];
  };
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = &bgra[(y * width + x) * 4];
      const auto coverage = scene.coverage(x, y, width, height);
      const bool right = coverage == TriangleScene::Coverage::Inside ? is(pixel, triangle)
                         : coverage == TriangleScene::Coverage::Outside
                             ? is(pixel, clear)
                             : is(pixel, triangle) || is(pixel, clear);
      if (!right) {
        std::fprintf(stderr, "frame %d: pixel (%zu, %zu) is not the scene's\n", frame, x, y);
        return false;
      }
    }
  }
  return true;
}

std::string md5Of(const DecodedVideo& video) {
  const std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), &av_free);
  av_md5_init(md5.get());
  for (const auto& frame : video.frames) av_md5_update(md5.get(), frame.data(), frame.size());
  std::uint8_t sum[16];
  av_md5_final(md5.get(), sum);
  std::string hex;
  for (const std::uint8_t byte : sum) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::strcmp(argv[1], "spinning-triangle") != 0) {
    std::fprintf(stderr, "usage: %s spinning-triangle FILE WIDTH HEIGHT FRAMES MD5\n", argv[0]);
    return 2;
  }
  const auto width = static_cast<std::size_t>(std::atoll(argv[3]));
  const auto height = static_cast<std::size_t>(std::atoll(argv[4]));
  const int frames = std::atoi(argv[5]);
  DecodedVideo video;
  std::string error;
  if (!decodeVideo(argv[2], video, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
    return 1;
  }
  if (static_cast<std::size_t>(video.width) != width || static_cast<std::size_t>(video.height) != height ||
      video.frames.size() != static_cast<std::size_t>(frames)) {
    std::fprintf(stderr, "%s: %zu frames of %dx%d, expected %d of %zux%zu\n", argv[2], video.frames.size(),
                 video.width, video.height, frames, width, height);
    return 1;
  }
  for (int frame = 0; frame < frames; ++frame) {
    if (!frameIsTheScene(video.frames[static_cast<std::size_t>(frame)], spinningTriangle(frame, frames),
                         width, height, frame))
      return 1;
  }
  const std::string digest = md5Of(video);
  if (digest != argv[6]) {
    std::fprintf(stderr, "%s: the frames' MD5 is %s, the host encoded %s\n", argv[2], digest.c_str(),
                 argv[6]);
    return 1;
  }
  std::printf("%s: %d frames of %zux%zu (%s), each the scene, identical to what the host encoded\n", argv[2],
              frames, width, height, video.codec.c_str());
  return 0;
}
