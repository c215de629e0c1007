#pragma once

// A test's body in a child process of its own, so that limits it sets, and
// faults it provokes, stay there and a kill shows as one.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/testing/PlatformTesting.h"

namespace lunvaris::testing {

// The checks a child makes, reported back as lines.
class Report {
 public:
  void check(bool holds, const std::string& what) {
    if (!holds) text_ += what + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline std::string readAll(int file) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// Runs `body` in a child process and gives back what it reported: nothing when
// every check held; the failed checks, or how the child ended, otherwise. The
// child chooses its device afresh, as a new process would, wherever nothing
// holds the process's Vulkan device: it is ended first. A child never uses a
// device it inherits (its targets' device, say): it makes its own textures on
// the software device.
inline std::string inChildProcess(const std::function<void(Report&)>& body) {
  endVulkanDeviceForTesting();
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return "no child process";
  if (child == 0) {
    close(ends[0]);
    Report report;
    body(report);
    const std::string& text = report.text();
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t put = write(ends[1], text.data() + written, text.size() - written);
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string text = readAll(ends[0]);
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    text += "the child was killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    text += "the child exited with " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace lunvaris::testing
