// Error texts of failed system calls: "op path: reason".
#pragma once

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorn::platform::posix {

inline std::string reason(int e) {
  std::string s = strerror(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

inline Error osError(std::string_view op, const fs::path& p, int e) {
  std::string text = std::string(op) + " " + p.string() + ": " + reason(e);
  if (e == ENOENT) return Error::wrapped(std::move(text), ErrNotExist);
  return Error(std::move(text));
}

}  // namespace vorn::platform::posix
