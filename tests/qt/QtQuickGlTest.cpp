// Qt Quick 6 draws the example's animated QML scene through OpenGL ES into
// the memory the Vulkan device exports for each target (the linear mode's: the
// copy mode exports none), in a context of Qt's on its eglfs platform over
// EGL's surfaceless display (llvmpipe). GL sees the texture's B, G, R, A bytes
// as R, G, B, A and puts its row 0 at the bottom, so the scene goes through a
// layer whose effect swaps red and blue, into a target Qt mirrors. Every frame
// the host reads back is, pixel for pixel, the same layered scene drawn by Qt
// into a GL texture of its own, as is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickGraphicsDevice>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/QtFrameClock.h"
#include "examples/QtQuickScene.h"
#include "tests/qt/QtWarnings.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

constexpr int kWidth = 203;
constexpr int kHeight = 117;

// Qt's GL header is the desktop one, which has no GL_EXT_memory_object_fd.
constexpr GLenum kTextureTiling = 0x9580;       // GL_TEXTURE_TILING_EXT
constexpr GLenum kLinearTiling = 0x9585;        // GL_LINEAR_TILING_EXT
constexpr GLenum kHandleTypeOpaqueFd = 0x9586;  // GL_HANDLE_TYPE_OPAQUE_FD_EXT
constexpr GLenum kDeviceUuid = 0x9597;          // GL_DEVICE_UUID_EXT
constexpr GLenum kDriverUuid = 0x9598;          // GL_DRIVER_UUID_EXT
using CreateMemoryObjects = void (*)(GLsizei, GLuint*);
using DeleteMemoryObjects = void (*)(GLsizei, const GLuint*);
using ImportMemoryFd = void (*)(GLuint, GLuint64, GLenum, GLint);
using TexStorageMem2D = void (*)(GLenum, GLsizei, GLenum, GLsizei, GLsizei, GLuint, GLuint64);
using GetUnsignedBytei = void (*)(GLenum, GLuint, GLubyte*);

// One application for the process, before any test: eglfs is the Qt 6.4
// platform with GL and no window system. It opens a framebuffer device for
// the screen's size (any file will do) and, made for a full-screen device,
// would otherwise read the input devices, switch the console's keyboard and
// cursor off and take SIGINT and SIGTERM. Qt's cache of GL programs in the
// home folder stays out: each run compiles its own.
class QtGlApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "eglfs");
    qputenv("QT_QPA_EGLFS_INTEGRATION", "none");
    qputenv("EGL_PLATFORM", "surfaceless");
    qputenv("QT_QPA_EGLFS_FB", "/dev/null");
    qputenv("QT_QPA_EGLFS_DISABLE_INPUT", "1");
    qputenv("QT_QPA_ENABLE_TERMINAL_KEYBOARD", "1");
    qputenv("QT_QPA_PRESERVE_CONSOLE_STATE", "1");
    qputenv("QT_QPA_NO_SIGNAL_HANDLER", "1");
    qputenv("QT_DISABLE_SHADER_DISK_CACHE", "1");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    application_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[20] = "qt_quick_gl_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> application_;
};
[[maybe_unused]] ::testing::Environment* const kQtGlApplication =
    ::testing::AddGlobalTestEnvironment(new QtGlApplication);

// The layer that holds the scene; its effect swaps red and blue when `swap` is 1.
constexpr const char* kSwappingLayer = R"(
import QtQuick

Item {
  id: layered
  property real swap: 0
  layer.enabled: true
  layer.effect: ShaderEffect {
    property real swap: layered.swap
    fragmentShader: "qrc:/lunvaris/qt/swap.frag.qsb"
  }
}
)";

// Qt Quick with a GLES 3.2 context of Qt's, the scene in the swapping layer.
class QtQuickOnGl {
 public:
  bool start(std::string& error) {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGLES);
    format.setVersion(3, 2);
    context_.setFormat(format);
    surface_.setFormat(format);
    surface_.create();
    if (!context_.create() || !context_.makeCurrent(&surface_)) {
      error = "Qt has no GLES 3.2 context here";
      return false;
    }
    gl_ = context_.extraFunctions();
    createMemoryObjects_ =
        reinterpret_cast<CreateMemoryObjects>(context_.getProcAddress("glCreateMemoryObjectsEXT"));
    deleteMemoryObjects_ =
        reinterpret_cast<DeleteMemoryObjects>(context_.getProcAddress("glDeleteMemoryObjectsEXT"));
    importMemoryFd_ = reinterpret_cast<ImportMemoryFd>(context_.getProcAddress("glImportMemoryFdEXT"));
    texStorageMem2D_ = reinterpret_cast<TexStorageMem2D>(context_.getProcAddress("glTexStorageMem2DEXT"));
    getUnsignedBytei_ =
        reinterpret_cast<GetUnsignedBytei>(context_.getProcAddress("glGetUnsignedBytei_vEXT"));
    if (createMemoryObjects_ == nullptr || deleteMemoryObjects_ == nullptr || importMemoryFd_ == nullptr ||
        texStorageMem2D_ == nullptr || getUnsignedBytei_ == nullptr) {
      error = "the context lacks GL_EXT_memory_object_fd";
      return false;
    }
    window_.setGraphicsDevice(QQuickGraphicsDevice::fromOpenGLContext(&context_));
    window_.setGeometry(0, 0, kWidth, kHeight);
    layer_ = load(kSwappingLayer, error);
    scene_ = load(QtQuickScene::kQml, error);
    if (layer_ == nullptr || scene_ == nullptr) return false;
    layer_->setParentItem(window_.contentItem());
    layer_->setSize(QSizeF(kWidth, kHeight));
    scene_->setParentItem(layer_.get());
    scene_->setSize(QSizeF(kWidth, kHeight));
    if (!control_.initialize()) {
      error = "Qt Quick cannot start on the context";
      return false;
    }
    gl_->glGenTextures(1, &ownTexture_);
    gl_->glBindTexture(GL_TEXTURE_2D, ownTexture_);
    gl_->glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight);
    return true;
  }
  ~QtQuickOnGl() {
    context_.makeCurrent(&surface_);
    gl_->glDeleteTextures(1, &ownTexture_);
  }

  void nextFrame() { clock_.step(); }

  // The frame into `texture`'s memory, swapped and mirrored; GL is done with
  // it when this returns.
  bool draw(const MTLTexture* texture, std::string& error) {
    context_.makeCurrent(&surface_);
    LunvarisExportedMemory exported{};
    exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
    if (MTLTextureExportMemory(texture, &exported) == 0) {
      error = "the texture has no memory to export";
      return false;
    }
    GLubyte deviceUuid[VK_UUID_SIZE] = {};
    GLubyte driverUuid[VK_UUID_SIZE] = {};
    getUnsignedBytei_(kDeviceUuid, 0, deviceUuid);
    getUnsignedBytei_(kDriverUuid, 0, driverUuid);
    if (std::memcmp(deviceUuid, exported.deviceUUID, VK_UUID_SIZE) != 0 ||
        std::memcmp(driverUuid, exported.driverUUID, VK_UUID_SIZE) != 0) {
      close(exported.fd);
      error = "GL runs on another device or driver than the texture's";
      return false;
    }
    // Qt's frames leave an error of their own (Mesa: "unsupported function
    // called", a call GLES lacks); the import's is read below.
    while (gl_->glGetError() != GL_NO_ERROR) {
    }
    GLuint memory = 0;
    GLuint imported = 0;
    createMemoryObjects_(1, &memory);
    // GL takes the descriptor.
    importMemoryFd_(memory, exported.size, kHandleTypeOpaqueFd, exported.fd);
    gl_->glGenTextures(1, &imported);
    gl_->glBindTexture(GL_TEXTURE_2D, imported);
    gl_->glTexParameteri(GL_TEXTURE_2D, kTextureTiling, kLinearTiling);
    texStorageMem2D_(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight, memory, exported.offset);
    GLint immutable = GL_FALSE;
    gl_->glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
    const bool usable = gl_->glGetError() == GL_NO_ERROR && immutable == GL_TRUE;
    if (usable) {
      QQuickRenderTarget target =
          QQuickRenderTarget::fromOpenGLTexture(imported, GL_RGBA8, QSize(kWidth, kHeight));
      target.setMirrorVertically(true);
      render(target, 1);
      // The host reads the memory next; then the texture, and only then its memory, may go.
      context_.makeCurrent(&surface_);
      gl_->glFinish();
    } else {
      error = "GL cannot use the texture's memory";
    }
    gl_->glDeleteTextures(1, &imported);
    deleteMemoryObjects_(1, &memory);
    return usable;
  }

  // The frame into a GL texture of Qt's context, as is, read back as packed
  // R, G, B, A rows, GL's bottom row first.
  std::vector<std::uint8_t> drawIntoOwnTexture() {
    render(QQuickRenderTarget::fromOpenGLTexture(ownTexture_, GL_RGBA8, QSize(kWidth, kHeight)), 0);
    context_.makeCurrent(&surface_);
    GLuint framebuffer = 0;
    gl_->glGenFramebuffers(1, &framebuffer);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl_->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ownTexture_, 0);
    std::vector<std::uint8_t> rgba(kWidth * kHeight * 4);
    gl_->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_->glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_->glDeleteFramebuffers(1, &framebuffer);
    return rgba;
  }

 private:
  std::unique_ptr<QQuickItem> load(const char* qml, std::string& error) {
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl());
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    if (item == nullptr) error = "a scene does not load: " + component.errorString().toStdString();
    return item;
  }
  void render(const QQuickRenderTarget& target, int swap) {
    layer_->setProperty("swap", swap);
    window_.setRenderTarget(target);
    control_.polishItems();
    control_.beginFrame();
    control_.sync();
    control_.render();
    control_.endFrame();
    // Qt drops its view of the texture at its next frame and never uses it again.
    window_.setRenderTarget(QQuickRenderTarget());
  }

  QOpenGLContext context_;
  QOffscreenSurface surface_;
  QOpenGLExtraFunctions* gl_ = nullptr;
  CreateMemoryObjects createMemoryObjects_ = nullptr;
  DeleteMemoryObjects deleteMemoryObjects_ = nullptr;
  ImportMemoryFd importMemoryFd_ = nullptr;
  TexStorageMem2D texStorageMem2D_ = nullptr;
  GetUnsignedBytei getUnsignedBytei_ = nullptr;
  QtFrameClock clock_;
  QQuickRenderControl control_;
  QQuickWindow window_{&control_};
  QQmlEngine engine_;
  std::unique_ptr<QQuickItem> layer_;
  std::unique_ptr<QQuickItem> scene_;
  GLuint ownTexture_ = 0;
};

class QtQuickGlTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

TEST_F(QtQuickGlTest, SixtyAnimatedFramesThroughGLESEachIntoANewTargetAreWhatQtDrawsIntoItsOwnTexture) {
  QtQuickOnGl qt;
  std::string error;
  ASSERT_TRUE(qt.start(error)) << error;
  const QtWarnings warnings;
  for (int frame = 0; frame < 60; ++frame) {
    LunvarisTexture target(kWidth, kHeight);
    qt.nextFrame();
    ASSERT_TRUE(qt.draw(target.metalTexture(), error)) << error;
    const std::vector<std::uint8_t> reference = qt.drawIntoOwnTexture();
    const CFRef<const CFData> rgba = target.getTextureBytes();
    ASSERT_TRUE(rgba);
    ASSERT_EQ(CFDataGetLength(rgba.get()), kWidth * kHeight * 4);
    const std::uint8_t* read = CFDataGetBytePtr(rgba.get());
    for (int y = 0; y < kHeight; ++y) {
      ASSERT_EQ(std::memcmp(read + y * kWidth * 4, &reference[(kHeight - 1 - y) * kWidth * 4], kWidth * 4), 0)
          << "frame " << frame << ", row " << y;
    }
    EXPECT_TRUE(QtQuickScene::looksRight(read, kWidth, kHeight)) << "frame " << frame;
  }
}

}  // namespace
}  // namespace lunvaris::testing
