#include "examples/QtQuickRenderer.h"

#include <QQuickGraphicsDevice>
#include <QSize>
#include <QVersionNumber>

void QtQuickRenderer::useHeadlessPlatform() {
  // The only Qt 6.4 platform that adopts a Vulkan instance with no window
  // system; it is made for a full-screen device and would otherwise read the
  // input devices, switch the console's keyboard and cursor off and take
  // SIGINT and SIGTERM.
  qputenv("QT_QPA_PLATFORM", "vkkhrdisplay");
  qputenv("QT_QPA_DISABLE_INPUT", "1");
  qputenv("QT_QPA_ENABLE_TERMINAL_KEYBOARD", "1");
  qputenv("QT_QPA_PRESERVE_CONSOLE_STATE", "1");
  qputenv("QT_QPA_NO_SIGNAL_HANDLER", "1");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
}

QtQuickRenderer::QtQuickRenderer(const LunvarisVulkanDevice& device, int width, int height)
    : device_(device), width_(width), height_(height) {}

std::unique_ptr<QtQuickRenderer> QtQuickRenderer::make(const LunvarisVulkanDevice& device, const char* qml,
                                                       int width, int height, std::string& error) {
  std::unique_ptr<QtQuickRenderer> renderer(new QtQuickRenderer(device, width, height));
  // Qt cannot ask an instance it did not make what it enabled: it is told.
  QVulkanInstance& instance = renderer->instance_;
  instance.setVkInstance(device.instance);
  instance.setApiVersion(
      QVersionNumber(VK_API_VERSION_MAJOR(device.apiVersion), VK_API_VERSION_MINOR(device.apiVersion)));
  QByteArrayList extensions;
  for (std::uint32_t i = 0; i < device.enabledInstanceExtensionCount; ++i)
    extensions.append(device.enabledInstanceExtensions[i]);
  instance.setExtensions(extensions);
  if (!instance.create()) {
    error = "Qt cannot adopt the instance (is the platform vkkhrdisplay?)";
    return nullptr;
  }
  renderer->clock_ = std::make_unique<QtFrameClock>();
  renderer->control_ = std::make_unique<QQuickRenderControl>();
  renderer->window_ = std::make_unique<QQuickWindow>(renderer->control_.get());
  QQuickWindow& window = *renderer->window_;
  window.setVulkanInstance(&instance);
  window.setGraphicsDevice(QQuickGraphicsDevice::fromDeviceObjects(device.physicalDevice, device.device,
                                                                   static_cast<int>(device.queueFamilyIndex),
                                                                   static_cast<int>(device.queueIndex)));
  window.setGeometry(0, 0, width, height);
  window.contentItem()->setSize(QSizeF(width, height));

  renderer->engine_ = std::make_unique<QQmlEngine>();
  renderer->component_ = std::make_unique<QQmlComponent>(renderer->engine_.get());
  renderer->component_->setData(qml, QUrl());
  renderer->root_.reset(qobject_cast<QQuickItem*>(renderer->component_->create()));
  if (renderer->root_ == nullptr) {
    error = "the scene does not load: " + renderer->component_->errorString().toStdString();
    return nullptr;
  }
  renderer->root_->setParentItem(window.contentItem());
  renderer->root_->setSize(QSizeF(width, height));
  const QueueHold hold(device);
  if (!renderer->control_->initialize()) {
    error = "Qt Quick cannot start on the device";
    return nullptr;
  }
  return renderer;
}

QtQuickRenderer::~QtQuickRenderer() {
  // Qt's last calls wait for the whole device (vkDeviceWaitIdle).
  const QueueHold hold(device_);
  root_.reset();
  component_.reset();
  engine_.reset();
  window_.reset();
  control_.reset();
}

void QtQuickRenderer::nextFrame() { clock_->step(); }

void QtQuickRenderer::render(const QQuickRenderTarget& target) {
  window_->setRenderTarget(target);
  control_->polishItems();
  const QueueHold hold(device_);
  control_->beginFrame();
  control_->sync();
  control_->render();
  control_->endFrame();
}

bool QtQuickRenderer::draw(const MTLTexture* texture, std::string& error) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(texture);
  if (image == nullptr || image->version < 3) {
    error = "the texture has no Vulkan image with access calls";
    return false;
  }
  if (image->extent.width != static_cast<std::uint32_t>(width_) ||
      image->extent.height != static_cast<std::uint32_t>(height_)) {
    error = "the texture is not of the scene's size";
    return false;
  }
  // Qt's submit waits for nothing, which the access allows on the shared queue.
  LunvarisVulkanAccess access{};
  if (image->beginAccess(image->work, &access) != VK_SUCCESS) {
    error = "the access does not begin";
    return false;
  }
  // The overload with the format: the other one takes the image for RGBA.
  render(QQuickRenderTarget::fromVulkanImage(image->image, access.layout, image->format,
                                             QSize(width_, height_)));
  // Qt drops its view of the image (a view and a framebuffer) at its next
  // frame and never uses it again, so the texture may end before that.
  window_->setRenderTarget(QQuickRenderTarget());
  // Qt leaves the image as its render pass does and signals nothing.
  if (image->endAccess(image->work, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, access.value) != VK_SUCCESS) {
    error = "the access does not end";
    return false;
  }
  return true;
}
