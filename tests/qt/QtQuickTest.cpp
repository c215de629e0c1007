// Qt Quick 6, a real scene-graph renderer, draws the example's animated QML
// scene on the shared device through QQuickRenderControl (the example's
// renderer): every frame the host reads back is, pixel for pixel, what Qt
// draws at the same frame time into a texture of its own (QRhi's, read back
// by Qt). Qt runs on its vkkhrdisplay platform, with no window system.

#include <QtGui/private/qrhi_p.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSGRendererInterface>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/QtQuickRenderer.h"
#include "examples/QtQuickScene.h"
#include "tests/qt/QtWarnings.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

// Padded rows (203 x 4 bytes in rows of 832) and an odd height.
constexpr int kWidth = 203;
constexpr int kHeight = 117;

// One application for the process, on the headless platform, before any test.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    QtQuickRenderer::useHeadlessPlatform();
    application_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "qt_quick_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> application_;
};
[[maybe_unused]] ::testing::Environment* const kQtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

// A texture of Qt's own with the target's size and format, and Qt's read-back
// of it: B, G, R, A rows, packed.
class QtOwnTexture {
 public:
  explicit QtOwnTexture(QtQuickRenderer& renderer)
      : renderer_(renderer),
        rhi_(static_cast<QRhi*>(renderer.window().rendererInterface()->getResource(
            &renderer.window(), QSGRendererInterface::RhiResource))) {
    texture_.reset(rhi_->newTexture(QRhiTexture::BGRA8, QSize(kWidth, kHeight), 1,
                                    QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource));
    texture_->create();
    target_.reset(rhi_->newTextureRenderTarget({texture_.get()}));
    pass_.reset(target_->newCompatibleRenderPassDescriptor());
    target_->setRenderPassDescriptor(pass_.get());
    target_->create();
  }

  QQuickRenderTarget target() const { return QQuickRenderTarget::fromRhiRenderTarget(target_.get()); }

  std::vector<std::uint8_t> read() {
    QRhiReadbackResult result;
    QRhiResourceUpdateBatch* readBack = rhi_->nextResourceUpdateBatch();
    readBack->readBackTexture(QRhiReadbackDescription(texture_.get()), &result);
    const auto hold = renderer_.holdQueue();
    QRhiCommandBuffer* commands = nullptr;
    rhi_->beginOffscreenFrame(&commands);
    commands->resourceUpdate(readBack);
    // Offscreen frames end when the device is done, read-backs included.
    rhi_->endOffscreenFrame();
    return {result.data.begin(), result.data.end()};
  }

 private:
  QtQuickRenderer& renderer_;
  QRhi* rhi_;
  std::unique_ptr<QRhiTexture> texture_;
  std::unique_ptr<QRhiTextureRenderTarget> target_;
  std::unique_ptr<QRhiRenderPassDescriptor> pass_;
};

// The target's read-back (R, G, B, A) against Qt's own bytes (B, G, R, A).
void expectTheSamePixels(LunvarisTexture& target, const std::vector<std::uint8_t>& bgra, int frame) {
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  ASSERT_EQ(CFDataGetLength(rgba.get()), static_cast<CFIndex>(bgra.size()));
  const std::uint8_t* read = CFDataGetBytePtr(rgba.get());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const std::uint8_t expected[4] = {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]};
    ASSERT_EQ(std::memcmp(read + i, expected, 4), 0)
        << "frame " << frame << ", pixel " << i / 4 % kWidth << "," << i / 4 / kWidth;
  }
  // And the scene, not a blank: the frame Qt drew into its own texture is right too.
  EXPECT_TRUE(QtQuickScene::looksRight(read, kWidth, kHeight)) << "frame " << frame;
}

class QtQuickTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }

  // Qt Quick on the process's device, before any target exists.
  std::unique_ptr<QtQuickRenderer> startQtQuick() {
    const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
    EXPECT_NE(device, nullptr);
    if (device == nullptr) return nullptr;
    std::string error;
    auto renderer = QtQuickRenderer::make(*device, QtQuickScene::kQml, kWidth, kHeight, error);
    EXPECT_NE(renderer, nullptr) << error;
    return renderer;
  }
};

// Targets made and ended between frames, as a host that hands out each frame
// does; Qt's view of each image goes with its frame, and the read-back waits
// for this frame's work only.
TEST_F(QtQuickTest, SixtyAnimatedFramesEachIntoANewTargetAreWhatQtDrawsIntoItsOwnTexture) {
  const auto renderer = startQtQuick();
  ASSERT_NE(renderer, nullptr);
  QtOwnTexture own(*renderer);
  const QtWarnings warnings;
  std::vector<std::uint8_t> first;
  for (int frame = 0; frame < 60; ++frame) {
    LunvarisTexture target(kWidth, kHeight);
    renderer->nextFrame();
    std::string error;
    ASSERT_TRUE(renderer->draw(target.metalTexture(), error)) << error;
    renderer->render(own.target());
    const std::vector<std::uint8_t> reference = own.read();
    expectTheSamePixels(target, reference, frame);
    if (frame == 0) first = reference;
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_NE(own.read(), first) << "the bar did not turn";
}

// One target for every frame, filled by the host between them: Qt draws over
// the fill (in copy mode, after the fill's upload), and the host reads each
// new frame, not the last one it saw.
TEST_F(QtQuickTest, OneTargetFilledBetweenFramesShowsEachFrame) {
  const auto renderer = startQtQuick();
  ASSERT_NE(renderer, nullptr);
  QtOwnTexture own(*renderer);
  const QtWarnings warnings;
  LunvarisTexture target(kWidth, kHeight);
  for (int frame = 0; frame < 3; ++frame) {
    target.fillColor();
    const CFRef<const CFData> filled = target.getTextureBytes();
    ASSERT_TRUE(filled);
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(filled.get()), "\x00\x00\xFF\xFF", 4), 0) << "frame " << frame;
    for (int step = 0; step < 10; ++step) renderer->nextFrame();
    std::string error;
    ASSERT_TRUE(renderer->draw(target.metalTexture(), error)) << error;
    renderer->render(own.target());
    expectTheSamePixels(target, own.read(), frame);
  }
}

}  // namespace
}  // namespace lunvaris::testing
