// An example host with mpv as its renderer: it makes a short lossless clip
// with FFmpeg's libraries, has mpv play it frame by frame straight into the
// texture's pixels through mpv's software API, checks every pixel of
// every frame, and writes the last one to mpv-frame.png; then, where the
// Vulkan device exports the texture's memory, mpv plays the clip again
// through its OpenGL API (OpenGL ES on EGL's surfaceless platform) into the
// same texture, and every frame must come out the same.

#include <libavcodec/version.h>
#include <mpv/client.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/GlRenderer.h"
#include "examples/MpvPlayer.h"
#include "examples/TestClip.h"

namespace {

constexpr int kFrames = 5;

// The read-back against the clip's frame, every byte.
bool showsFrame(const CFRef<const CFData>& rgba, int frame, std::size_t width, std::size_t height) {
  if (!rgba || static_cast<std::size_t>(CFDataGetLength(rgba.get())) != width * height * 4) return false;
  const UInt8* pixels = CFDataGetBytePtr(rgba.get());
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto expected = TestClip::pixel(x, y, frame, width, height);
      if (std::memcmp(pixels + (y * width + x) * 4, expected.data(), 4) != 0) return false;
    }
  }
  return true;
}

// Plays every frame of the clip; `render` draws the one mpv shows into the target.
template <typename Render>
bool playEveryFrame(MpvPlayer& player, LunvarisTexture& target, std::size_t width, std::size_t height,
                    Render render, std::string& error) {
  for (int frame = 0; frame < kFrames; ++frame) {
    if (frame > 0) player.step();
    if (!player.waitForFrame(error)) return false;
    if (!render()) {
      error = "mpv could not render frame " + std::to_string(frame);
      return false;
    }
    if (!showsFrame(target.getTextureBytes(), frame, width, height)) {
      error = "frame " + std::to_string(frame) + " differs from the clip";
      return false;
    }
  }
  return true;
}

// mpv's software API writes into the texture's pixels themselves, from the
// published address alone.
bool playIntoThePixels(const std::filesystem::path& clip, LunvarisTexture& target, std::size_t width,
                       std::size_t height, std::string& error) {
  const auto player = MpvPlayer::make(clip, MpvPlayer::Api::Software, error);
  if (player == nullptr) return false;
  const auto* texture = reinterpret_cast<const MTLTexture*>(target.metalTextureAddress());
  return playEveryFrame(
      *player, target, width, height, [&] { return player->render(texture); }, error);
}

// mpv's OpenGL API draws into the texture's memory, imported into GL.
bool playThroughGl(const std::filesystem::path& clip, LunvarisTexture& target, std::size_t width,
                   std::size_t height, std::string& description, std::string& error) {
  const auto gl = GlRenderer::make(GlRenderer::Api::OpenGLES32, error, GlRenderer::Origin::LowerLeft);
  if (gl == nullptr || !gl->importTexture(target.metalTexture(), error)) return false;
  description = gl->description();
  // Ended before GL's objects, with the context current.
  const auto player = MpvPlayer::make(clip, MpvPlayer::Api::OpenGL, error);
  if (player == nullptr) return false;
  return playEveryFrame(
      *player, target, width, height,
      [&] {
        const bool rendered =
            player->render(gl->framebuffer(), static_cast<int>(width), static_cast<int>(height));
        gl->finish();
        return rendered && gl->error() == GL_NO_ERROR;
      },
      error);
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  LunvarisTexture target(options.width, options.height);
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress) return 1;

  char folder[] = "/tmp/lunvaris-mpv-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path clip = std::filesystem::path(folder) / "clip.mkv";
  std::string error;
  const bool made = TestClip::write(clip, static_cast<int>(width), static_cast<int>(height), kFrames, error);
  std::string softwareError;
  const bool software = made && playIntoThePixels(clip, target, width, height, softwareError);
  const std::filesystem::path picture = options.output / "mpv-frame.png";
  const bool written = software && writePng(picture, target.getTextureBytes(), width, height);

  LunvarisExportedMemory exported{};
  exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
  const bool exportable = MTLTextureExportMemory(target.metalTexture(), &exported) == 1;
  if (exportable) close(exported.fd);  // only asked to know; GL asks for its own
  std::string description;
  std::string glError;
  const bool gl = made && exportable && playThroughGl(clip, target, width, height, description, glError);
  std::filesystem::remove_all(folder);

  std::printf("render target   %zu x %zu, rows %zu bytes apart\n", width, height,
              CVPixelBufferGetBytesPerRow(target.pixelBuffer()));
  std::printf("clip            %d frames, FFV1 in Matroska, made with libavcodec %s%s%s\n", kFrames,
              LIBAVCODEC_IDENT, made ? "" : ": ", error.c_str());
  std::printf("played by       libmpv, client API %lu.%lu\n", mpv_client_api_version() >> 16,
              mpv_client_api_version() & 0xFFFF);
  std::printf("software API    %s (every pixel of every frame, straight into the texture's pixels)%s%s\n",
              verdict(software), software ? "" : ": ", softwareError.c_str());
  if (exportable) {
    std::printf("OpenGL API      %s (every pixel of every frame, %s)%s%s\n", verdict(gl), description.c_str(),
                gl ? "" : ": ", glError.c_str());
  } else {
    std::printf("OpenGL API      not drawn: this texture's memory is not exported, so GL cannot import it\n");
  }
  std::printf("picture         %s%s\n", picture.c_str(), written ? "" : " (not written)");
  return software && written && (gl || !exportable) ? 0 : 1;
}
