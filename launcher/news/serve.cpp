// Sending a stored picture: its content type and the byte range asked for.
#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/mime.h"
#include "launcher/news/news.h"

namespace vorn::launcher::news {

// serveBytes takes an empty result as "type unknown" and then looks at the bytes.
std::string_view typeByExtension(std::string_view name) {
  return mimeType(name);
}

// Guesses from at most the first 512 bytes, and the first hit wins: fixed signatures, containers
// marked further in, byte order marks, markup after leading blanks, then text or binary. Empty
// data matches none of them and ends as text/plain.
std::string_view sniffType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  auto at = [&](size_t off, std::string_view sig) {
    // substr throws for an offset past the end, so the length is tested first and short data is
    // simply no match.
    return off <= head.size() && head.substr(off).starts_with(sig);
  };
  struct Sig {
    std::string_view bytes;
    std::string_view type;
  };
  // The icon entries state their length: a view built from the bare literal would stop at the
  // first zero byte, be empty and match everything.
  static constexpr Sig kSigs[] = {
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"BM", "image/bmp"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {std::string_view("\0\0\2\0", 4), "image/x-icon"},
      {"%PDF-", "application/pdf"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"OggS", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  };
  for (const auto& s : kSigs) {
    if (at(0, s.bytes)) return s.type;
  }
  if (at(0, "RIFF") && at(8, "WEBPVP")) return "image/webp";
  // Must stay ahead of the plain "ftyp" test, which matches these files too and would call the
  // picture a video.
  if (at(4, "ftypavif")) return "image/avif";
  if (at(4, "ftyp")) return "video/mp4";
  if (at(0, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (at(0, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (at(0, "\xFF\xFE")) return "text/plain; charset=utf-16le";

  // An all-blank head gives npos; min turns that into the size, so the text becomes empty instead
  // of substr throwing.
  std::string_view text = head.substr(std::min(head.size(), head.find_first_not_of("\t\n\f\r ")));
  // Sixteen bytes are enough: the longest tag, "<!doctype html", has 14, plus one for the
  // character after it.
  std::string lower = asciiLower(text.substr(0, 16));
  if (lower.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (lower.starts_with("<svg")) return "image/svg+xml";
  static constexpr std::string_view kHtml[] = {"<!doctype html",
                                               "<html",
                                               "<head",
                                               "<script",
                                               "<iframe",
                                               "<h1",
                                               "<div",
                                               "<font",
                                               "<table",
                                               "<a",
                                               "<style",
                                               "<title",
                                               "<b",
                                               "<body",
                                               "<br",
                                               "<p",
                                               "<!--"};
  for (auto tag : kHtml) {
    // The character after the tag decides: "<body>" is not taken for "<b", and the loop goes on to
    // "<body".
    if (lower.starts_with(tag) && lower.size() > tag.size() &&
        (lower[tag.size()] == ' ' || lower[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (char c : head) {
    auto b = static_cast<uint8_t>(c);
    // Tab, line feed, form feed, carriage return and escape pass as text. The unsigned copy keeps
    // bytes from 0x80 up out of the first comparison where char is signed.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view pictureExtension(std::string_view data) {
  auto at = [&](size_t off, std::string_view sig) {
    return off <= data.size() && data.substr(off).starts_with(sig);
  };
  if (at(0, "RIFF") && at(8, "WEBP")) return ".webp";
  if (at(0, "\x89PNG\r\n\x1A\n")) return ".png";
  if (at(0, "\xFF\xD8\xFF")) return ".jpg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return ".gif";
  // An ISO media file whose first box, "ftyp", names an AVIF brand, as the
  // major brand or among the compatible ones.
  if (at(4, "ftyp") && data.size() >= 16) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
    // The box length, highest byte first: 00 00 00 1C gives 28. The casts in `byte` prevent sign
    // extension from spilling into the higher bits.
    uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    size_t end = std::min<size_t>(size, data.size());
    auto avif = [&](size_t off) { return at(off, "avif") || at(off, "avis"); };
    if (end >= 12 && avif(8)) return ".avif";
    // Bytes 12 to 15 hold the minor version, so the compatible brands start at 16. With a length
    // of 28 the offsets tried are 16, 20 and 24.
    for (size_t off = 16; off + 4 <= end; off += 4) {
      if (avif(off)) return ".avif";
    }
  }
  return "";
}

namespace {

// Accepts a whole non-negative decimal number. "12x", "-5" and values too large for int64_t fail,
// though `out` may have been written by then.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// One range of a "bytes=" header against a body of `size` bytes.
enum class Range { None, Whole, Part, Unsatisfiable };
// Sets `first` and `last`, both inclusive, for Part alone. A malformed header gives None, which
// serveBytes answers with the full body, not with an error.
Range pickRange(std::string_view header, int64_t size, int64_t& first, int64_t& last) {
  header = trim(header);
  if (header.empty()) return Range::None;
  if (asciiLower(header.substr(0, 6)) != "bytes=") return Range::None;
  std::string_view set = trim(header.substr(6));
  // Several ranges would need a multipart answer; the whole body serves as
  // well, which a server may always send instead.
  if (set.find(',') != std::string_view::npos) return Range::Whole;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return Range::None;
  std::string_view a = trim(set.substr(0, dash)), b = trim(set.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!parseNumber(b, y)) return Range::None;
    if (y == 0 || size == 0) return Range::Unsatisfiable;
    // With 1000 bytes, "-200" gives 800 to 999; "-5000" is cut to the size and gives 0 to 999.
    first = size - std::min(y, size);
    last = size - 1;
    return Range::Part;
  }
  if (!parseNumber(a, x)) return Range::None;
  if (!b.empty() && (!parseNumber(b, y) || y < x)) return Range::None;
  // An empty body has no valid start, so even "0-" ends here.
  if (x >= size) return Range::Unsatisfiable;
  first = x;
  // With 1000 bytes, "900-5000" gives 900 to 999, and so does "900-".
  last = b.empty() ? size - 1 : std::min(y, size - 1);
  return Range::Part;
}

}  // namespace

shell::AssetResponse serveBytes(const shell::AssetRequest& req, std::string_view name,
                                std::string body) {
  shell::AssetResponse r;
  std::string_view type = typeByExtension(name);
  if (type.empty()) type = sniffType(body);
  r.contentType = std::string(type);
  r.header.Set("Accept-Ranges", "bytes");
  // Whatever the bytes are, they never run as a document of the page.
  r.header.Set("X-Content-Type-Options", "nosniff");
  r.header.Set("Content-Security-Policy", "sandbox");
  // Taken before the switch, where the body may be moved away.
  auto size = static_cast<int64_t>(body.size());
  int64_t first = 0, last = 0;
  switch (pickRange(req.header.Value("Range"), size, first, last)) {
    case Range::None:
    case Range::Whole:
      r.status = 200;
      r.body = std::move(body);
      break;
    case Range::Part:
      r.status = 206;
      r.header.Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
      // `last` is inclusive, hence the 1: bytes 0 to 499 are 500 bytes.
      r.body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      break;
    case Range::Unsatisfiable:
      r.status = 416;
      r.header.Set("Content-Range", fmt::format("bytes */{}", size));
      // The body is now a message, so the picture's type set above must be replaced.
      r.contentType = "text/plain; charset=utf-8";
      r.body = "invalid range: failed to overlap\n";
      break;
  }
  return r;
}

}  // namespace vorn::launcher::news
