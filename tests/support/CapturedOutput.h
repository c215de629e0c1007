#pragma once

// Standard output, taken over while a CapturedOutput lives, so that a test can
// check every line the library prints. It goes into an unnamed temporary file
// rather than a pipe, so that no amount of output can block the writer.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lunvaris::testing {

class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    originalOutput_ = dup(STDOUT_FILENO);
    if (file_ == nullptr || originalOutput_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      fail("cannot capture standard output");
    }
  }

  ~CapturedOutput() {
    std::fflush(stdout);
    dup2(originalOutput_, STDOUT_FILENO);
    close(originalOutput_);
    std::fclose(file_);
  }

  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written since construction or the last take.
  std::string take() {
    std::fflush(stdout);
    const int file = fileno(file_);
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = pread(file, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail("cannot read the captured output");
      if (got == 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    // Emptied, so that a long run's output does not pile up; standard output
    // shares the file's offset and writes from the start again.
    if (!text.empty() && (ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0)) {
      fail("cannot empty the captured output");
    }
    return text;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  std::FILE* file_ = nullptr;
  int originalOutput_ = -1;
};

// What `body` writes to standard output.
template <typename Body>
std::string capturedStdout(Body&& body) {
  CapturedOutput output;
  body();
  return output.take();
}

}  // namespace lunvaris::testing
