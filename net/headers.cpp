// Header fields, status texts and in-memory bodies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "net/internal.h"

namespace vorn::net {

using internal::lowerAscii;

namespace {

// The size test comes first so that b[i] stays in range in the loop.
bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Headers ----

std::optional<std::string> Headers::Get(std::string_view name) const {
  // The first field added under the name wins; nullopt means there is none, which differs from a
  // field with an empty value.
  for (auto& f : fields_) {
    if (equalAsciiFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& f : fields_) {
    if (equalAsciiFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Del has to run while name still holds its text, before the move below. Every field of that
  // name goes, and the new one lands at the end of the list.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalAsciiFold(f.name, name); });
}

// ---- Small helpers ----

std::string_view StatusText(int code) {
  // The views point at string literals, so a returned text stays valid for the whole run of the
  // program.
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (auto& [c, t] : kTexts) {
    if (c == code) return t;
  }
  return "";
}

const Error ErrTooLarge = Error::sentinel("response body too large");

// Reads until the source gives 0 bytes. A read error or a body over the limit drops what was
// gathered; SIZE_MAX as the limit means no limit.
Result<Bytes> ReadAll(ReadCloser& r, size_t limit) {
  // Pieces that grow to 4 MiB, joined at the end: a body cut off at its limit
  // has cost that much memory and no more, with no copy on the way there.
  std::vector<Bytes> pieces;
  size_t have = 0, inPiece = 0;
  for (;;) {
    // A new piece is made before the current one is full to the brim at a read, so the span passed
    // to read is never empty and a 0 can only mean the end.
    if (pieces.empty() || inPiece == pieces.back().size()) {
      size_t next =
          pieces.empty() ? 64 * 1024 : std::min<size_t>(pieces.back().size() * 2, 4 << 20);
      // One byte past the limit is room enough to see that the body goes on.
      if (limit != SIZE_MAX) next = std::min(next, limit - have + 1);
      // Sizes run 64 KiB, 128 KiB and so on up to 4 MiB. With a limit of 100 the first piece has
      // 101 bytes: a body of 100 passes, and a 101st byte trips the test below.
      pieces.emplace_back(next);
      inPiece = 0;
    }
    auto n = r.read(std::span(pieces.back()).subspan(inPiece));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    inPiece += *n;
    have += *n;
    // Past this test have is at most limit, which keeps limit - have above from wrapping round.
    if (have > limit) return fail(ErrTooLarge);
  }
  // The loop makes a piece before its first read, so back() exists even for an empty body. Cutting
  // it drops the bytes that were never filled.
  pieces.back().resize(inPiece);
  if (pieces.size() == 1) return std::move(pieces.front());
  Bytes out;
  out.reserve(have);
  for (auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
    // Swapping with an empty temporary frees each piece as soon as it is copied; clear() would
    // keep its memory.
    Bytes().swap(p);
  }
  return out;
}

namespace {

// Serves a byte buffer through the ReadCloser interface, with pos_ as the count of bytes already
// given out.
class MemoryBody final : public ReadCloser {
 public:
  explicit MemoryBody(Bytes b) : b_(std::move(b)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return fail("read on closed response body");
    // pos_ never passes b_.size(), so the subtraction cannot wrap; once they are equal, n is 0,
    // which readers take as the end.
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void close() override { closed_ = true; }

 private:
  Bytes b_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

Stream BytesBody(Bytes b) {
  return std::make_unique<MemoryBody>(std::move(b));
}

namespace {

// Decimal digits only, at most 18 of them: no sign, no overflow.
std::optional<int64_t> count(std::string_view s) {
  s = trim(s);
  // Eighteen nines are just under 10^18, well inside int64_t, whose maximum is about 9.2 * 10^18.
  // Leading zeros count towards the 18.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Reads "bytes 0-99/200" as first 0, last 99, length 200. A "*" on either side of the slash leaves
// its fields as ContentRange sets them by default.
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  v = trim(v);
  // The unit matches in either case. The trim above has already cut a lone "bytes " to five
  // characters, so it fails the size test.
  if (v.size() < 6 || asciiLower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v = trim(v.substr(6));
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  std::string_view span = trim(v.substr(0, slash)), length = trim(v.substr(slash + 1));
  if (length != "*") {
    auto n = count(length);
    if (!n) return std::nullopt;
    r.length = *n;
  }
  if (span != "*") {
    auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = count(span.substr(0, dash)), b = count(span.substr(dash + 1));
    // last is inclusive, so 5-5 is a range of one byte and only a smaller last is refused. A
    // missing number, as in "-99", fails in count.
    if (!a || !b || *b < *a) return std::nullopt;
    r.first = *a;
    r.last = *b;
  }
  return r;
}

}  // namespace vorn::net
