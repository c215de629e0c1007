// An example host with Qt Quick as its renderer on the library's own Vulkan
// device: Qt adopts the process's instance and device before any target
// exists, and QQuickRenderControl draws an animated QML scene
// (QtQuickScene.h) for 60 frames, each into a new render target that the host
// reads back and ends before the next frame. The last frame lands in
// qt-quick.png.

#include <QGuiApplication>
#include <cstdint>
#include <cstdio>
#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/QtQuickRenderer.h"
#include "examples/QtQuickScene.h"

namespace {

constexpr int kFrames = 60;

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  if (device == nullptr) {
    std::printf("no Qt Quick drawing here: this machine has no Vulkan device for the targets\n");
    return 0;
  }

  QtQuickRenderer::useHeadlessPlatform();
  int qtArgc = 1;
  QGuiApplication application(qtArgc, argv);
  std::string error;
  const auto renderer = QtQuickRenderer::make(*device, QtQuickScene::kQml, static_cast<int>(options.width),
                                              static_cast<int>(options.height), error);
  if (renderer == nullptr) {
    std::fprintf(stderr, "Qt Quick cannot start: %s\n", error.c_str());
    return 1;
  }
  int framesRight = 0;
  CFRef<const CFData> lastFrame;
  for (int frame = 0; frame < kFrames; ++frame) {
    // A new target for each frame; Qt keeps the device.
    LunvarisTexture target(options.width, options.height);
    renderer->nextFrame();
    if (!renderer->draw(target.metalTexture(), error)) {
      std::fprintf(stderr, "frame %d: %s\n", frame, error.c_str());
      break;
    }
    lastFrame = target.getTextureBytes();
    framesRight += lastFrame &&
                   static_cast<std::size_t>(CFDataGetLength(lastFrame.get())) == width * height * 4 &&
                   QtQuickScene::looksRight(CFDataGetBytePtr(lastFrame.get()), width, height);
    target.destroyTexture();
  }
  const bool drawn = framesRight == kFrames;
  std::printf(
      "Qt Quick drew %d of %d animated frames at %lldx%lld on the shared device, a new target each: %s\n",
      framesRight, kFrames, static_cast<long long>(options.width), static_cast<long long>(options.height),
      verdict(drawn));
  const auto path = options.output / "qt-quick.png";
  if (!drawn || !writePng(path, lastFrame, width, height)) return 1;
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
