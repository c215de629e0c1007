#pragma once

// The clock of a Qt Quick renderer's animations: 16 ms a frame, whatever the
// time, so that two renderings of one frame agree. Installed, it drives every
// animation of the thread's QML engines.

#include <QAnimationDriver>
#include <QCoreApplication>

class QtFrameClock : public QAnimationDriver {
 public:
  QtFrameClock() { install(); }
  ~QtFrameClock() override { uninstall(); }
  QtFrameClock(const QtFrameClock&) = delete;
  QtFrameClock& operator=(const QtFrameClock&) = delete;

  /// Moves the animations on by one frame.
  void step() {
    // Qt starts the animations' timer from the event loop.
    QCoreApplication::processEvents();
    elapsed_ += 16;
    advance();
  }
  qint64 elapsed() const override { return elapsed_; }

 private:
  qint64 elapsed_ = 0;
};
