/*
 * Makes a fresh folder under /tmp, has TestClip write a clip into it, and removes both on
 * destruction. A failure is recorded without ending the test, so callers check written() before
 * they use path().
 */
#pragma once

// The example's clip in a folder of its own, removed with it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "examples/TestClip.h"

namespace lunvaris::testing {

class ClipFile {
 public:
  ClipFile(int width, int height, int frames) {
    char folder[] = "/tmp/lunvaris-mpv-test-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      ADD_FAILURE() << "no folder for the clip";
      return;
    }
    folder_ = folder;
    std::string error;
    written_ = TestClip::write(path(), width, height, frames, error);
    EXPECT_TRUE(written_) << error;
  }
  ~ClipFile() {
    // The path stays empty when mkdtemp fails, and then there is no folder to remove.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;

  bool written() const { return written_; }
  std::filesystem::path path() const { return folder_ / "clip.mkv"; }

 private:
  std::filesystem::path folder_;
  bool written_ = false;
};

}  // namespace lunvaris::testing
