// Reading manifests. The chunk table is the bulk of a manifest (one entry per
// chunk of the build), so it is read with simdjson's on-demand parser straight
// into the records, without building a document tree.
#include <simdjson.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "manifest/zstd.h"

namespace vorn::manifest {

namespace {

namespace od = simdjson::ondemand;

Error jsonError(simdjson::error_code e) {
  return Error(std::string("json: ") + simdjson::error_message(e));
}

std::string_view typeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Why `v` could not be read as `want` after the parser said `e`: a value of
// another type, or text that is not JSON at all. A null is no error: the
// field keeps its value (and a list becomes empty), so it returns success
// after stepping over the null.
Status mismatch(od::value& v, simdjson::error_code e, od::json_type want, std::string_view what) {
  od::json_type t;
  if (auto te = v.type().get(t)) return fail(jsonError(te));
  if (t == od::json_type::null) {
    bool isNull = false;
    if (auto ne = v.is_null().get(isNull)) return fail(jsonError(ne));
    return {};
  }
  if (t == want) return fail(jsonError(e));
  return fail(fmt::format("json: cannot read {} as {}", typeName(t), what));
}

Status readString(od::value& v, std::string& out) {
  std::string_view s;
  auto e = v.get_string().get(s);
  if (!e) {
    out.assign(s);
    return {};
  }
  return mismatch(v, e, od::json_type::string, "a string");
}

Status readBool(od::value& v, bool& out) {
  auto e = v.get_bool().get(out);
  if (!e) return {};
  return mismatch(v, e, od::json_type::boolean, "a boolean");
}

template <class T>
Status readInt(od::value& v, T& out) {
  simdjson::error_code e;
  if constexpr (std::is_unsigned_v<T>) {
    uint64_t u;
    e = v.get_uint64().get(u);
    if (!e && u <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(u);
      return {};
    }
  } else {
    int64_t i;
    e = v.get_int64().get(i);
    if (!e && i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(i);
      return {};
    }
  }
  od::json_type t;
  if (auto te = v.type().get(t)) return fail(jsonError(te));
  if (t != od::json_type::number) return mismatch(v, e, od::json_type::number, "an integer");
  if (e && e != simdjson::INCORRECT_TYPE && e != simdjson::NUMBER_OUT_OF_RANGE) {
    return fail(jsonError(e));  // not a number at all
  }
  std::string_view raw = v.raw_json_token();
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  od::number_type nt;
  if (auto ne = v.get_number_type().get(nt)) return fail(jsonError(ne));
  if (nt == od::number_type::floating_point_number) {
    return fail(fmt::format("json: cannot read number {} as an integer", raw));
  }
  return fail(fmt::format("json: number {} out of range", raw));
}

// Decodes 64 hex digits; false if any is not one.
bool hex32(const char* s, Hash& out) {
  int bad = 0;
  for (size_t i = 0; i < 32; i++) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    bad |= hi | lo;  // negative once any digit is not hex
    out.b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

Status readHash(od::value& v, Hash& out) {
  // Hashes are most of a manifest's text. Read straight from the document
  // when the token is a plain quoted hash, sparing the copy that unescaping
  // makes (and the memory it touches).
  std::string_view raw = v.raw_json_token();
  if (raw.size() >= 66 && raw[0] == '"' && raw[65] == '"' && hex32(raw.data() + 1, out)) {
    return v.get_raw_json_string().error() ? fail("json: unreadable string") : Status{};
  }
  std::string_view s;
  if (auto e = v.get_string().get(s)) return mismatch(v, e, od::json_type::string, "a hash");
  if (s.size() == 64 && hex32(s.data(), out)) return {};
  return out.UnmarshalText(s);  // for its exact message
}

// A chunk's six-element array; the first error is returned as it is.
Status readChunk(od::value& v, Chunk& c) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) {
    od::json_type t;
    if (auto te = v.type().get(t)) return fail(jsonError(te));
    if (t == od::json_type::array) return fail(jsonError(e));
    return fail(fmt::format("json: cannot read {} as an array", typeName(t)));
  }
  size_t n = 0;
  for (auto el : arr) {
    od::value x;
    if (auto e = std::move(el).get(x)) return fail(jsonError(e));
    switch (n++) {
      case 0:
        VORN_TRY(readHash(x, c.Hash));
        break;
      case 1:
        VORN_TRY(readInt(x, c.Size));
        break;
      case 2:
        VORN_TRY(readInt(x, c.Pack));
        break;
      case 3:
        VORN_TRY(readInt(x, c.Off));
        break;
      case 4:
        VORN_TRY(readInt(x, c.CSize));
        break;
      case 5:
        VORN_TRY(readInt(x, c.Method));
        break;
      default:
        break;
    }
    // Elements past the sixth are stepped over unread; going on to the end
    // still checks that the array is closed properly.
  }
  if (n < 6) return fail("json: unexpected end of JSON input");
  return {};
}

// Which known key `key` names: an exact match, or else one that differs only
// in letter case, as the other readers of our files allow. -1 for none.
template <size_t N>
int keyIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; i++) {
    if (key == names[i]) return static_cast<int>(i);
  }
  if (key.size() > 32) return -1;
  std::string lower = toLower(key);
  for (size_t i = 0; i < N; i++) {
    if (lower == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Reads the records around the chunk table. On an error, `where` collects the
// path to the failing value from the inside out ("files", "[3]", "p"), so that
// messages can name it without any cost on the way to success.
struct Reader {
  std::vector<std::string> where;
  bool bare = false;  // the error came from a chunk and is passed on as it is
  // How often each member of the root was met, in any letter case.
  std::array<int, 11> seen{};

  // The collected path, outermost first: files[3].p
  std::string path() const {
    std::string out;
    for (auto it = where.rbegin(); it != where.rend(); ++it) {
      if (!out.empty() && !it->starts_with('[')) out += '.';
      out += *it;
    }
    return out;
  }

  // Calls `item(value, element)` for each element of a list. A null reads as an
  // empty list.
  template <class Vec, class F>
  Status list(od::value& v, Vec& out, F item) {
    out.clear();
    od::array arr;
    if (auto e = v.get_array().get(arr)) return mismatch(v, e, od::json_type::array, "a list");
    // Counting first saves the copies of a growing vector; it also finds
    // broken structure, which would leave the array unreadable.
    size_t count = 0;
    if (auto e = arr.count_elements().get(count)) return fail(jsonError(e));
    out.reserve(count);
    size_t i = 0;
    for (auto el : arr) {
      od::value x;
      if (auto e = std::move(el).get(x)) return fail(jsonError(e));
      if (auto st = item(x, out.emplace_back()); !st) {
        where.push_back(fmt::format("[{}]", i));
        return st;
      }
      i++;
    }
    return {};
  }

  // Calls `member(index, value)` for each member whose key is one of `names`;
  // other members are skipped unread. A null reads as an empty record.
  template <size_t N, class F>
  Status object(od::value& v, const std::array<std::string_view, N>& names, F member) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return mismatch(v, e, od::json_type::object, "an object");
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fail(jsonError(e));
      int k = keyIndex(key, names);
      od::value x;
      if (auto e = field.value().get(x)) return fail(jsonError(e));
      if (k < 0) continue;
      if (auto st = member(k, x); !st) {
        where.emplace_back(names[k]);
        return st;
      }
    }
    return {};
  }

  Status time(od::value& v, Time& out) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return mismatch(v, e, od::json_type::string, "a date-time");
    out = VORN_TRY(Time::parse(s));
    return {};
  }

  Status file(od::value& v, File& f) {
    static constexpr std::array<std::string_view, 4> keys{"p", "s", "x", "c"};
    return object(v, keys, [&](int k, od::value& x) -> Status {
      switch (k) {
        case 0:
          return readString(x, f.Path);
        case 1:
          return readInt(x, f.Size);
        case 2:
          return readBool(x, f.Exec);
        default:
          return list(x, f.Chunks, [](od::value& y, uint32_t& c) { return readInt(y, c); });
      }
    });
  }

  Status manifest(od::value& v, Manifest& m) {
    static constexpr std::array<std::string_view, 11> keys{
        "format",  "product", "platform", "build",  "version", "created",
        "chunker", "launch",  "packs",    "chunks", "files"};
    static constexpr std::array<std::string_view, 3> paramsKeys{"min", "avg", "max"};
    static constexpr std::array<std::string_view, 2> launchKeys{"exe", "args"};
    Status st = object(v, keys, [&](int k, od::value& x) -> Status {
      seen[static_cast<size_t>(k)]++;
      switch (k) {
        case 0:
          return readInt(x, m.Format);
        case 1:
          return readString(x, m.Product);
        case 2:
          return readString(x, m.Platform);
        case 3:
          return readString(x, m.Build);
        case 4:
          return readString(x, m.Version);
        case 5:
          return time(x, m.Created);
        case 6:
          return object(x, paramsKeys, [&](int p, od::value& y) {
            return readInt(y, p == 0 ? m.Chunker.Min : p == 1 ? m.Chunker.Avg : m.Chunker.Max);
          });
        case 7:
          return object(x, launchKeys, [&](int p, od::value& y) -> Status {
            if (p == 0) return readString(y, m.Launch.Exe);
            return list(y, m.Launch.Args,
                        [](od::value& z, std::string& a) { return readString(z, a); });
          });
        case 8:
          return list(x, m.Packs, readHash);
        case 9:
          // A chunk's own errors pass through as they are, with no path.
          return list(x, m.Chunks, [&](od::value& y, Chunk& c) {
            auto st = readChunk(y, c);
            bare = !st;
            return st;
          });
        default:
          return list(x, m.Files, [&](od::value& y, File& f) { return file(y, f); });
      }
    });
    if (!st && !bare && !where.empty()) {
      return fail(wrap(st.error(), path() + ": "));
    }
    return st;
  }
};

// Where the first JSON value of `p` ends (after leading white space). The
// parser checks the whole buffer, while only the first value counts, so this
// finds it when the bytes after it upset the parser.
size_t firstValueEnd(const uint8_t* p, size_t n) {
  auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < n && space(p[i])) i++;
  int depth = 0;
  bool inString = false;
  for (; i < n; i++) {
    uint8_t c = p[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        depth++;
        break;
      case '}':
      case ']':
        if (--depth <= 0) return i + 1;
        break;
      default:
        if (depth == 0) {  // a bare number or literal
          while (i < n && !space(p[i]) &&
                 std::string_view(",:[]{}\"").find(static_cast<char>(p[i])) ==
                     std::string_view::npos) {
            i++;
          }
          return i;
        }
    }
  }
  return n;
}

Status readRoot(const uint8_t* p, size_t n, size_t capacity, Manifest& m,
                Reader* reader = nullptr) {
  Reader local;
  Reader& r = reader ? *reader : local;
  m = Manifest{};
  m.Format = 0;  // a manifest that names no format has none
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(p, n, capacity).get(doc)) return fail(jsonError(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return fail(jsonError(e));
  if (t == od::json_type::null) return {};
  if (t != od::json_type::object)
    return fail(fmt::format("json: cannot read {} as an object", typeName(t)));
  od::value v;
  if (auto e = doc.get_value().get(v)) return fail(jsonError(e));
  return r.manifest(v, m);
}

Status readJSON(const zstd::Decoded& text, Manifest& m) {
  const uint8_t* p = text.data.get();
  auto st = readRoot(p, text.size, text.capacity, m);
  if (!st) {
    size_t end = firstValueEnd(p, text.size);
    size_t last = text.size;
    while (last > end && (p[last - 1] == ' ' || p[last - 1] == '\t' || p[last - 1] == '\n' ||
                          p[last - 1] == '\r'))
      last--;
    if (end < last) {  // something follows the first value: read that value alone
      return readRoot(p, end, text.capacity, m);
    }
  }
  return st;
}

// The decompressed text as it comes, through a window: at least `n` bytes
// from cur() where the text still has them, and a 0 after the last byte read,
// which no token of the streamed form contains, so scans stop there.
class window {
 public:
  explicit window(std::span<const uint8_t> data)
      : z_(data, kMaxDecoded), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSize + 1)) {
    buf_[0] = 0;
  }
  explicit window(ReadCloser& src)
      : z_(src, kMaxDecoded), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSize + 1)) {
    buf_[0] = 0;
  }
  bool want(size_t n) { return end_ - pos_ >= n || refill(n); }
  // Decodes the rest of the text, dropping it; false when that fails.
  bool drain() {
    do pos_ = end_;
    while (refill(1));
    return !failed_;
  }
  size_t avail() const { return end_ - pos_; }
  const uint8_t* cur() const { return buf_.get() + pos_; }
  void skip(size_t n) { pos_ += n; }
  bool failed() const { return failed_; }
  // Why the text ended early, when it did.
  const std::optional<Error>& error() const { return err_; }
  size_t total() const { return z_.total(); }

 private:
  static constexpr size_t kSize = size_t{256} << 10;
  bool refill(size_t n) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n && !eof_ && !failed_) {
      auto got = z_.read({buf_.get() + end_, kSize - end_});
      if (!got) {
        failed_ = true;
        err_ = got.error();
      } else if (*got == 0) {
        eof_ = true;
      } else {
        end_ += *got;
      }
    }
    buf_[end_] = 0;
    return end_ >= n;
  }

  zstd::Stream z_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false;
  std::optional<Error> err_;
};

// Reads the form Encode writes as it is decompressed: the elements of the
// root's "chunks" and "files" go straight into the records, and the rest of
// the text (the head and the pack list: little) is read by Reader with those
// two lists left empty. So neither the whole text nor a parser's index of it
// is ever held. Only elements written exactly as Encode writes them are read
// here; anything else (white space or escapes inside them, other members,
// numbers out of range, a damaged frame) declines, and the whole text is read
// as before, which also gives each error its usual text. What is read here is
// valid JSON that the whole reader reads the same.
class streamed {
 public:
  explicit streamed(std::span<const uint8_t> data) : in_(data) {}
  explicit streamed(ReadCloser& src) : in_(src) {}
  // Why the text ended early, when it did (a failed read, a damaged frame,
  // the limit of decoded bytes).
  const std::optional<Error>& inputError() const { return in_.error(); }
  // Decodes the rest of the text without keeping it; false when that fails.
  bool drain() { return in_.drain(); }

  bool read(Manifest& m) {
    std::string rest;  // the text without the streamed elements
    std::vector<Chunk> chunks;
    std::vector<File> files;
    bool tookChunks = false, tookFiles = false;
    bool inString = false, escaped = false, expectKey = false;
    enum { before, inRoot, after } root = before;
    int depth = 0;
    while (in_.want(1)) {
      if (root == inRoot && depth == 1 && expectKey) {
        if (!tookChunks && lit("\"chunks\":[")) {
          tookChunks = true;
          rest += "\"chunks\":[]";
          if (!list([&] { return chunk(chunks.emplace_back()); })) return false;
          expectKey = false;
          continue;
        }
        if (!tookFiles && lit("\"files\":[")) {
          tookFiles = true;
          rest += "\"files\":[]";
          // A build has about as many files as chunks, or fewer: sized once
          // for that, the list is not copied as it grows. Pages of it never
          // written cost no memory, and a list far smaller is cut to size.
          files.reserve(chunks.size());
          if (!list([&] { return file(files.emplace_back()); })) return false;
          if (files.capacity() > 2 * files.size() + 1024) files.shrink_to_fit();
          expectKey = false;
          continue;
        }
      }
      const uint8_t c = *in_.cur();
      in_.skip(1);
      rest += static_cast<char>(c);
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      // Encode writes one object and nothing after it: any other text goes
      // to the whole reader, rather than being gathered here first.
      if (root == after || (root == before && c != '{')) return false;
      expectKey = false;
      switch (c) {
        case '"':
          inString = true;
          break;
        case '{':
        case '[':
          // Lists are streamed only as members of a root object.
          if (root == before) root = c == '{' ? inRoot : after;
          depth++;
          expectKey = c == '{' && depth == 1;
          break;
        case '}':
        case ']':
          if (--depth <= 0 && root == inRoot) root = after;
          break;
        case ',':
          expectKey = depth == 1;
          break;
        default:
          if (root == before) root = after;
      }
    }
    if (in_.failed()) return false;

    rest.reserve(rest.size() + simdjson::SIMDJSON_PADDING);
    Reader r;
    const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
    if (!readRoot(p, rest.size(), rest.capacity(), m, &r)) return false;
    // Met again under another spelling, the list would replace the streamed one.
    if ((tookChunks && r.seen[9] != 1) || (tookFiles && r.seen[10] != 1)) return false;
    if (tookChunks) m.Chunks = std::move(chunks);
    if (tookFiles) m.Files = std::move(files);
    return true;
  }

 private:
  bool lit(std::string_view s) {
    if (!in_.want(s.size()) || std::memcmp(in_.cur(), s.data(), s.size()) != 0) return false;
    in_.skip(s.size());
    return true;
  }

  // A non-negative integer in its shortest form that fits T.
  template <class T>
  bool number(T& out) {
    in_.want(21);  // the text may end sooner: the 0 after it stops the scan
    const uint8_t* p = in_.cur();
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    uint64_t v = 0;
    size_t i = 0;
    while (i < 20 && digit(p[i])) v = v * 10 + (p[i++] - '0');
    if (i == 0 || i == 20 || (p[0] == '0' && i > 1)) return false;
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    in_.skip(i);
    return true;
  }

  bool hash(Hash& h) {
    if (!in_.want(66)) return false;
    const uint8_t* p = in_.cur();
    if (p[0] != '"' || p[65] != '"' || !hex32(reinterpret_cast<const char*>(p + 1), h)) {
      return false;
    }
    in_.skip(66);
    return true;
  }

  // A string without escapes or control characters, in valid UTF-8.
  bool string(std::string& out) {
    if (!lit("\"")) return false;
    out.clear();
    while (in_.want(1)) {
      const uint8_t* p = in_.cur();
      const size_t n = in_.avail();
      size_t i = 0;
      while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) i++;
      out.append(reinterpret_cast<const char*>(p), i);
      in_.skip(i);
      if (i < n) {
        if (p[i] != '"') return false;
        in_.skip(1);
        return simdjson::validate_utf8(out);
      }
    }
    return false;
  }

  // The elements of a list whose "[" is read, and its "]".
  template <class F>
  bool list(F item) {
    if (lit("]")) return true;
    do {
      if (!item()) return false;
    } while (lit(","));
    return lit("]");
  }

  bool chunk(Chunk& c) {
    return lit("[") && hash(c.Hash) && lit(",") && number(c.Size) && lit(",") && number(c.Pack) &&
           lit(",") && number(c.Off) && lit(",") && number(c.CSize) && lit(",") &&
           number(c.Method) && lit("]");
  }

  bool file(File& f) {
    if (!lit("{\"p\":") || !string(f.Path) || !lit(",\"s\":") || !number(f.Size)) return false;
    if (lit(",\"x\":true")) {
      f.Exec = true;
    } else if (lit(",\"x\":false")) {
      f.Exec = false;
    }
    if (!lit(",\"c\":[")) return false;
    ids_.clear();
    if (!list([&] { return number(ids_.emplace_back()); })) return false;
    f.Chunks.assign(ids_.begin(), ids_.end());  // exactly as long as it is
    return lit("}");
  }

  window in_;
  std::vector<uint32_t> ids_;
};

}  // namespace

Status Chunk::UnmarshalJSON(std::string_view json) {
  simdjson::padded_string text(json);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return fail(jsonError(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return fail(jsonError(e));
  if (t != od::json_type::array)
    return fail(fmt::format("json: cannot read {} as an array", typeName(t)));
  od::value v;
  if (auto e = doc.get_value().get(v)) return fail(jsonError(e));
  return readChunk(v, *this);
}

namespace detail {

Status ReadWhole(std::span<const uint8_t> data, Manifest& m) {
  auto text = zstd::decompress(data, kMaxDecoded, simdjson::SIMDJSON_PADDING);
  if (!text) return fail(wrap(text.error(), "manifest: "));
  if (auto st = readJSON(*text, m); !st) return fail(wrap(st.error(), "manifest: "));
  return {};
}

bool ReadStreamed(std::span<const uint8_t> data, Manifest& m) {
  return streamed(data).read(m);
}

}  // namespace detail

const Error ErrNotZstd = Error::sentinel("manifest: not a Zstandard frame");

namespace {

// Passes a manifest's bytes on to the decoder, keeping and hashing them as
// they go, and refuses a body that does not begin as a Zstandard frame at
// its first bytes rather than at its end.
class keeper final : public ReadCloser {
 public:
  keeper(ReadCloser& in, Bytes& raw) : in_(in), raw_(raw) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (err_) return fail(*err_);
    auto n = in_.read(buf);
    if (!n) {
      err_ = n.error();
      return n;
    }
    raw_.insert(raw_.end(), buf.data(), buf.data() + *n);
    h_.Write(buf.first(*n));
    const size_t m = sizeof zstd::kMagic;
    if (!checked_ && (raw_.size() >= m || *n == 0)) {
      checked_ = true;
      if (raw_.size() < m || std::memcmp(raw_.data(), zstd::kMagic, m) != 0) {
        err_ = Error::wrapped(notFrame(), ErrNotZstd);
        return fail(*err_);
      }
    }
    return n;
  }
  void close() override { in_.close(); }
  const std::optional<Error>& error() const { return err_; }
  Hash finish() { return h_.Finish(); }

 private:
  std::string notFrame() const {
    std::string head;
    for (size_t i = 0; i < std::min<size_t>(raw_.size(), 8); i++) {
      head += fmt::format("{}{:02x}", i ? " " : "", raw_[i]);
    }
    if (raw_.empty()) return "manifest: the body is empty, not a Zstandard frame";
    return fmt::format("manifest: not a Zstandard frame (the body begins {})", head);
  }

  ReadCloser& in_;
  Bytes& raw_;
  Hasher h_;
  bool checked_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<Manifest> DecodeFrom(ReadCloser& in, const Hash& want, Bytes& raw) {
  keeper k(in, raw);
  Manifest m;
  bool took;
  {
    streamed s(k);
    took = s.read(m);
    // A text the streamed form does not take is still decoded to its end
    // here, holding nothing, so that the limit of decoded bytes is met as
    // the body arrives rather than after all of it is held.
    if (!took && !s.inputError()) s.drain();
    if (k.error()) return fail(*k.error());
    // Past the limit there is nothing left to learn from the rest.
    if (!took && s.inputError() && is(*s.inputError(), zstd::ErrLimit)) {
      return fail(wrap(*s.inputError(), "manifest: "));
    }
  }  // the decoder's window goes before the rest is read
  uint8_t buf[64 << 10];
  for (;;) {
    auto n = VORN_TRY(k.read(buf));
    if (n == 0) break;
  }
  if (!want.IsZero() && k.finish() != want) return fail("manifest: hash mismatch");
  if (!took) {
    m = Manifest{};
    VORN_TRY(detail::ReadWhole(raw, m));
  }
  VORN_TRY(m.Validate());
  return m;
}

Result<Manifest> Decode(std::span<const uint8_t> data, const Hash& want) {
  if (!want.IsZero() && Sum(data) != want) return fail("manifest: hash mismatch");
  Manifest m;
  if (!detail::ReadStreamed(data, m)) VORN_TRY(detail::ReadWhole(data, m));
  VORN_TRY(m.Validate());
  return m;
}

}  // namespace vorn::manifest
