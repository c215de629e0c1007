#pragma once

// The platform's constant strings: keys that live for the whole process.

#include <string_view>

#include "LunvarisTexture/platform/CoreFoundation.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {

class String final : public CFString {
 public:
  explicit String(std::string_view text) noexcept : text_(text) { ObjectAccess::makeImmortal(*this); }
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

}  // namespace lunvaris::platform
