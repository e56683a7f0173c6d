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

// `text`, recognisable by the identity that `e` means, if any.
inline Error errnoError(std::string text, int e) {
  switch (e) {
    case ENOENT:
      return Error::wrapped(std::move(text), ErrNotExist);
    case EEXIST:
      return Error::wrapped(std::move(text), ErrExist);
    case ENOSPC:
    case EDQUOT:
      return Error::wrapped(std::move(text), ErrNoSpace);
    default:
      return Error(std::move(text));
  }
}

inline Error osError(std::string_view op, const fs::path& p, int e) {
  return errnoError(std::string(op) + " " + p.string() + ": " + reason(e), e);
}

}  // namespace vorn::platform::posix
