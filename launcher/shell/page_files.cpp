/*
 * Labels page files with a content type and checks request paths segment by segment, using the
 * text alone.
 */
#include "launcher/shell/page_files.h"

#include "base/mime.h"
#include "base/text.h"

namespace vorn::launcher::shell {

std::string contentType(std::string_view path) {
  std::string_view t = mimeType(path);
  return std::string(t.empty() ? "application/octet-stream" : t);
}

bool plainPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // The empty case refuses doubled and trailing slashes: "/a//b" and "/a/" both fail.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and count as control
    // characters.
    for (unsigned char c : seg) {
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace vorn::launcher::shell
