#pragma once

// Qt Quick 6 as a renderer on the library's Vulkan device, as a host would
// drive it: QQuickRenderControl draws a QML scene into a texture's VkImage on
// the shared queue, one frame at a time, each frame an access of the image
// handed over with its layout, the scene's animations moved on by a driver of
// the renderer's, 16 ms a frame. Qt keeps the instance and the device for its
// whole life: it is given the process's device, whatever textures come and
// go. Needs a QGuiApplication on Qt's vkkhrdisplay platform
// (useHeadlessPlatform) and runs on its thread.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QVulkanInstance>
#include <memory>
#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/QtFrameClock.h"

class QtQuickRenderer {
 public:
  /// Before the QGuiApplication is made: Qt's vkkhrdisplay platform, the one
  /// that takes a Vulkan instance of the host's without a window system, with
  /// its input devices, console and signal handlers left alone.
  static void useHeadlessPlatform();

  /// Qt Quick on the process's device, drawing `qml` at `width` x `height`;
  /// null, with the reason in `error`, where Qt cannot start on it.
  static std::unique_ptr<QtQuickRenderer> make(const LunvarisVulkanDevice& device, const char* qml, int width,
                                               int height, std::string& error);
  ~QtQuickRenderer();
  QtQuickRenderer(const QtQuickRenderer&) = delete;
  QtQuickRenderer& operator=(const QtQuickRenderer&) = delete;

  /// Moves the scene's animations on by one frame.
  void nextFrame();
  /// Draws the frame into `texture` (a published address will do), of the
  /// scene's size, and ends the access in the layout Qt leaves, so that the
  /// host's next CPU access waits for this frame and sees it.
  bool draw(const MTLTexture* texture, std::string& error);
  /// Draws the frame into a target of the caller's, left as Qt leaves it.
  void render(const QQuickRenderTarget& target);

  QQuickWindow& window() { return *window_; }
  /// Holds the shared queue's lock for Qt's calls that submit or wait for the
  /// device (a frame, a read-back, the end of Qt's objects).
  class QueueHold {
   public:
    explicit QueueHold(const LunvarisVulkanDevice& device) : device_(device) {
      device_.lockQueue(device_.queueLock);
    }
    ~QueueHold() { device_.unlockQueue(device_.queueLock); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

   private:
    const LunvarisVulkanDevice& device_;
  };
  QueueHold holdQueue() const { return QueueHold(device_); }

 private:
  QtQuickRenderer(const LunvarisVulkanDevice& device, int width, int height);

  const LunvarisVulkanDevice& device_;
  int width_;
  int height_;
  QVulkanInstance instance_;
  std::unique_ptr<QtFrameClock> clock_;
  std::unique_ptr<QQuickRenderControl> control_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickItem> root_;
};
