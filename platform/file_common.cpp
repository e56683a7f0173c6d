// File services built on the File handle alone, the same on every system.
#include "platform/platform.h"

namespace vorn::platform {

Result<Bytes> readFile(const fs::path& p) {
  auto f = VORN_TRY(File::open(p, OpenMode::Read));
  auto size = VORN_TRY(f.size());
  Bytes out(static_cast<size_t>(size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() + 64 * 1024);  // file grew
    auto n = VORN_TRY(f.readAt(std::span(out).subspan(have), static_cast<int64_t>(have)));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

}  // namespace vorn::platform
