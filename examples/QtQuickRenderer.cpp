#include "examples/QtQuickRenderer.h"

#include <volk.h>

#include <QQuickGraphicsDevice>
#include <QSize>
#include <QVersionNumber>

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// What Qt's own submit leaves to its host: Qt ends a frame with the image in
// COLOR_ATTACHMENT_OPTIMAL and signals nothing. One submission after it moves
// the image back to the handle's layout, makes Qt's writes available to the
// host and signals the image's semaphore with a value of the library's.
class QtQuickRenderer::HostHandover {
 public:
  explicit HostHandover(const LunvarisVulkanImage& device) : device_(device.device) {
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                           .queueFamilyIndex = device.queueFamilyIndex};
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                                      .flags = VK_FENCE_CREATE_SIGNALED_BIT};
    if (vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS ||
        vkCreateFence(device_, &fenceInfo, nullptr, &done_) != VK_SUCCESS) {
      return;
    }
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = pool_,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    made_ = vkAllocateCommandBuffers(device_, &bufferInfo, &commands_) == VK_SUCCESS;
  }
  ~HostHandover() {
    if (done_ != VK_NULL_HANDLE) vkWaitForFences(device_, 1, &done_, VK_TRUE, UINT64_MAX);
    vkDestroyFence(device_, done_, nullptr);
    vkDestroyCommandPool(device_, pool_, nullptr);
  }
  HostHandover(const HostHandover&) = delete;
  HostHandover& operator=(const HostHandover&) = delete;

  bool made() const { return made_; }

  // After Qt's frame on `image`, in queue order.
  bool handBack(const LunvarisVulkanImage& image) {
    // The one command buffer is free again once its last submission is done.
    if (vkWaitForFences(device_, 1, &done_, VK_TRUE, UINT64_MAX) != VK_SUCCESS ||
        vkResetFences(device_, 1, &done_) != VK_SUCCESS) {
      return false;
    }
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    const VkImageMemoryBarrier back{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
        .oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .newLayout = image.layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image.image,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    if (vkBeginCommandBuffer(commands_, &begin) != VK_SUCCESS) return false;
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &back);
    if (vkEndCommandBuffer(commands_) != VK_SUCCESS) return false;
    const QueueHold hold(image);
    const std::uint64_t value = image.takeWorkValue(image.work);
    const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 .signalSemaphoreValueCount = 1,
                                                 .pSignalSemaphoreValues = &value};
    const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                              .pNext = &timeline,
                              .commandBufferCount = 1,
                              .pCommandBuffers = &commands_,
                              .signalSemaphoreCount = 1,
                              .pSignalSemaphores = &image.workSemaphore};
    return vkQueueSubmit(image.queue, 1, &submit, done_) == VK_SUCCESS;
  }

 private:
  VkDevice device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkFence done_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  bool made_ = false;
};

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

QtQuickRenderer::QtQuickRenderer(const LunvarisVulkanImage& device, int width, int height)
    : device_(device), width_(width), height_(height) {}

std::unique_ptr<QtQuickRenderer> QtQuickRenderer::make(const LunvarisVulkanImage& device, const char* qml,
                                                       int width, int height, std::string& error) {
  volkInitializeCustom(device.getInstanceProcAddr);
  volkLoadInstanceOnly(device.instance);
  volkLoadDevice(device.device);
  std::unique_ptr<QtQuickRenderer> renderer(new QtQuickRenderer(device, width, height));
  renderer->handover_ = std::make_unique<HostHandover>(device);
  if (!renderer->handover_->made()) {
    error = "the device has no room for the host's command buffer";
    return nullptr;
  }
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
  handover_.reset();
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
  if (image == nullptr || image->version < 2) {
    error = "the texture has no Vulkan image";
    return false;
  }
  if (image->extent.width != static_cast<std::uint32_t>(width_) ||
      image->extent.height != static_cast<std::uint32_t>(height_)) {
    error = "the texture is not of the scene's size";
    return false;
  }
  // The overload with the format: the other one takes the image for RGBA.
  render(QQuickRenderTarget::fromVulkanImage(image->image, image->layout, image->format,
                                             QSize(width_, height_)));
  // Qt drops its view of the image (a view and a framebuffer) at its next
  // frame and never uses it again, so the texture may end before that.
  window_->setRenderTarget(QQuickRenderTarget());
  if (!handover_->handBack(*image)) {
    error = "the image could not be handed back to the host";
    return false;
  }
  return true;
}
