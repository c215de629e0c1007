#pragma once

// Qt reports what goes wrong in a frame (a pipeline it cannot build, a lost
// device) only as a warning: while one of these lives, any warning or worse
// that Qt prints fails the test.

#include <gtest/gtest.h>

#include <QtGlobal>
#include <string>

namespace lunvaris::testing {

class QtWarnings {
 public:
  QtWarnings() : previous_(qInstallMessageHandler(&record)) { said().clear(); }
  ~QtWarnings() {
    qInstallMessageHandler(previous_);
    EXPECT_EQ(said(), "") << "Qt warned";
  }
  QtWarnings(const QtWarnings&) = delete;
  QtWarnings& operator=(const QtWarnings&) = delete;

 private:
  static std::string& said() {
    static std::string messages;
    return messages;
  }
  static void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) said() += message.toStdString() + "\n";
  }
  QtMessageHandler previous_;
};

}  // namespace lunvaris::testing
