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

Status writeFileAtomic(const fs::path& p, std::span<const uint8_t> data, unsigned perms) {
  fs::path tmp = p;
  tmp += ".tmp";
  auto f = VORN_TRY(File::open(tmp, OpenMode::Create, perms));
  auto st = f.writeAt(data, 0);
  if (st) st = f.sync();
  if (st) st = f.close();
  if (!st) {
    (void)f.close();
    (void)removeAll(tmp);
    return st;
  }
  if (auto r = replaceFile(tmp, p); !r) {
    (void)removeAll(tmp);
    return r;
  }
  // Make the rename itself durable; the new content already is.
  (void)syncDir(p.parent_path());
  return {};
}

const Error ErrNotSupported = Error::sentinel("not supported on this system");

}  // namespace vorn::platform
