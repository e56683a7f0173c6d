#include <fmt/format.h>

#include "platform/platform.h"

namespace vorn::platform {

Status checkWebAddress(std::string_view url) {
  std::string_view rest;
  std::string lower = asciiLower(url.substr(0, 8));
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
  }
  // A blank or a control character would let the text be read as something
  // other than one address by whatever handles it.
  bool clean = true;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) clean = false;
  }
  bool host = !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
  if (!clean || !host) {
    return fail(fmt::format("refusing to open {}: not a web address", quote(url)));
  }
  return {};
}

}  // namespace vorn::platform
