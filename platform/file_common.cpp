// File services built on the File handle alone, the same on every system.
#include <algorithm>

#include "base/text.h"
#include "platform/buffered_copy.h"
#include "platform/platform.h"

namespace vorn::platform {

std::string pathKey(const fs::path& p) {
  return kNamesIgnoreCase ? toLower(p.string()) : p.string();
}

Result<Bytes> readFile(const fs::path& p) {
  auto f = VORN_TRY(File::open(p, OpenMode::Read));
  auto size = VORN_TRY(f.size());
  // One byte to spare, for the read that finds the end: without it that read
  // would grow the buffer and copy the whole file once more.
  Bytes out(static_cast<size_t>(size) + 1);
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
    // The first failure is the one to tell; the temporary file goes either way.
    (void)f.close();
    (void)removeAll(tmp);
    return st;
  }
  if (auto r = replaceFile(tmp, p); !r) {
    (void)removeAll(tmp);  // the rename's failure is the one to tell
    return r;
  }
  // Make the rename itself durable; the new content already is. Should this
  // fail, a crash can only bring back the old file, whole.
  (void)syncDir(p.parent_path());
  return {};
}

namespace detail {

Status copyBuffered(const File& src, int64_t srcOff, const File& dst, int64_t dstOff, int64_t len) {
  // Large enough that the calls cost little, small enough to stay in the cache.
  const size_t kBuf = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(len, 1), 256 << 10));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuf);
  int64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(kBuf)));
    auto n = VORN_TRY(src.readAt({buf.get(), want}, srcOff + done));
    if (n == 0) {
      return fail(Error("copy " + src.path().string() + ": short source: ends " +
                        std::to_string(len - done) + " bytes before the range does"));
    }
    VORN_TRY(dst.writeAt({buf.get(), n}, dstOff + done));
    done += static_cast<int64_t>(n);
  }
  return {};
}

}  // namespace detail

Status File::scan(int64_t off, int64_t len, std::span<uint8_t> buf, Sink sink, void* ctx) const {
  if (len > 0 && buf.empty()) return fail(Error("read " + path_.string() + ": no buffer"));
  // Reads after the first end on page boundaries, which keeps the system's
  // copy into the buffer on whole pages. (Mapping the file instead saves that
  // copy but cost more processor time on the machines measured: the pages'
  // mapping and unmapping, and the hash reading them slower than a buffer
  // that stays in the cache.)
  constexpr int64_t kPage = 4096;
  const int64_t end = off + len;
  for (int64_t pos = off; pos < end;) {
    int64_t want = std::min(static_cast<int64_t>(buf.size()), end - pos);
    if (pos + want < end && want > kPage) want -= (pos + want) % kPage;
    for (int64_t have = 0; have < want;) {
      auto n = VORN_TRY(readAt(
          buf.subspan(static_cast<size_t>(have), static_cast<size_t>(want - have)), pos + have));
      if (n == 0) {
        return fail(Error("read " + path_.string() + ": ends " + std::to_string(end - pos - have) +
                          " bytes before the range does"));
      }
      have += static_cast<int64_t>(n);
    }
    sink(ctx, buf.first(static_cast<size_t>(want)));
    pos += want;
  }
  return {};
}

const Error ErrNotSupported = Error::sentinel("not supported on this system");

}  // namespace vorn::platform
