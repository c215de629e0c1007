#pragma once

// The platform's description (LunvarisPlatformInfo), read as a host reads it.

#include <optional>
#include <sstream>
#include <string>

#include "LunvarisTexture/platform/PlatformInfo.h"

namespace lunvaris::testing {

inline std::string platformInfo() {
  // Asked again where it grew between the calls.
  for (std::size_t length = LunvarisPlatformInfo(nullptr, 0);;) {
    std::string text(length + 1, '\0');
    const std::size_t whole = LunvarisPlatformInfo(text.data(), text.size());
    if (whole <= length) {
      text.resize(whole);
      return text;
    }
    length = whole;
  }
}

/// The value of the description's line named `name`; none where it has no such line.
inline std::optional<std::string> platformInfoLine(const std::string& name) {
  std::istringstream lines(platformInfo());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return std::nullopt;
}

}  // namespace lunvaris::testing
