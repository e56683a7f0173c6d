#include "store/store.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

#include "platform/platform.h"

namespace vorn::store {

namespace fs = std::filesystem;

const Error ErrNotFound = Error::sentinel("not found");
// Defined after ErrNotFound in the same file: it is built from it.
const Error ErrNoChannel = Error::wrapped("channel does not exist", ErrNotFound);
const Error ErrTooLarge = Error::sentinel("object too large");
const Error ErrBadServer =
    Error::sentinel("the store's server answered in a way retrying cannot mend");

std::string ChannelPath(std::string_view product, std::string_view channel) {
  return fmt::format("{}/channels/{}.json", product, channel);
}

std::string ManifestDir(std::string_view product) {
  return fmt::format("{}/manifests", product);
}

std::string ManifestPath(std::string_view product, const manifest::Hash& m) {
  return fmt::format("{}/{}{}", ManifestDir(product), m.String(), kManifestExt);
}

std::string PackDir(std::string_view product) {
  return fmt::format("{}/packs", product);
}

std::string PackPath(std::string_view product, const manifest::Hash& pack) {
  std::string h = pack.String();
  return fmt::format("{}/{}/{}.pack", PackDir(product), h.substr(0, 2), h);
}

// ---- Dir ----

namespace {

// dir joined with a "/"-separated name, cleaned lexically. An absolute name
// stays below dir, as a plain join would have it.
fs::path joinName(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (!s.empty() && !name.empty()) s += '/';
  s += name;
  fs::path p = platform::pathFromUtf8(s).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // drop a trailing separator
  return p;
}

// Reads the section [pos, end) of a file by positioned reads.
class Section final : public ReadCloser {
 public:
  Section(platform::File f, int64_t off, int64_t end)
      : f_(std::move(f)), path_(f_.path()), pos_(off), end_(end) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (!f_.isOpen()) return fail(fmt::format("read {}: file already closed", path_.string()));
    if (pos_ >= end_) return size_t{0};
    auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - pos_));
    auto n = VORN_TRY(f_.readAt(buf.first(want), pos_));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  void close() override {
    if (f_.isOpen()) (void)f_.close();  // read only: closing loses nothing
  }

 private:
  platform::File f_;
  fs::path path_;
  int64_t pos_;
  int64_t end_;
};

Error notFoundOr(const Error& e) {
  return is(e, platform::ErrNotExist) ? ErrNotFound : e;
}

Error tooLarge(std::string_view name, const std::string& where, int64_t limit) {
  return Error::wrapped(fmt::format("{} on {} is larger than {}, the most accepted for it", name,
                                    where, fmtBytes(limit)),
                        ErrTooLarge);
}

// Yields at most `n` bytes of a stream. Without `over`, however much more
// it holds; with it, the read that would pass `n` fails with it, having read
// at most one byte beyond: one byte more than is left tells a stream that
// ends at the limit from one that goes on.
class Limited final : public ReadCloser {
 public:
  Limited(Stream s, int64_t n, std::optional<Error> over = std::nullopt)
      : s_(std::move(s)), left_(n), over_(std::move(over)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty() || left_ < 0) return size_t{0};
    uint64_t room = static_cast<uint64_t>(left_) + (over_ ? 1 : 0);
    if (room == 0) return size_t{0};
    if (room < buf.size()) buf = buf.first(static_cast<size_t>(room));
    auto n = VORN_TRY(s_->read(buf));
    if (static_cast<int64_t>(n) > left_) return fail(*over_);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  void close() override { s_->close(); }

 private:
  Stream s_;
  int64_t left_;
  std::optional<Error> over_;
};

}  // namespace

Result<Bytes> Source::Get(const Context& ctx, std::string_view name, int64_t limit) {
  auto body = VORN_TRY(Open(ctx, name, limit));
  auto b = net::ReadAll(*body);
  body->close();
  return b;
}

Result<Stream> Dir::Open(const Context&, std::string_view name, int64_t limit) {
  auto f = platform::File::open(joinName(Path, name), platform::OpenMode::Read);
  if (!f) return fail(notFoundOr(f.error()));
  auto size = VORN_TRY(f->size());
  if (size > limit) return fail(tooLarge(name, Path, limit));
  // Read to the real end: a file that grows meanwhile is still caught.
  auto body =
      Stream(std::make_unique<Section>(std::move(*f), 0, std::numeric_limits<int64_t>::max()));
  return Stream(std::make_unique<Limited>(std::move(body), limit, tooLarge(name, Path, limit)));
}

Result<Stream> Dir::Range(const Context&, std::string_view name, int64_t off, int64_t n) {
  auto f = platform::File::open(joinName(Path, name), platform::OpenMode::Read);
  if (!f) return fail(notFoundOr(f.error()));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t end = off <= kMax - n ? off + n : kMax;
  return Stream(std::make_unique<Section>(std::move(*f), off, end));
}

// ---- HTTP ----

TokenProvider FixedToken(std::string token) {
  return [token = std::move(token)](const Context&, std::string_view) { return token; };
}

HTTP NewHTTP(std::string_view base, TokenProvider tokens) {
  HTTP h;
  // One trailing "/" goes from the path, also when a query follows it.
  auto q = base.find('?');
  std::string_view path = base.substr(0, q),
                   query = q == std::string_view::npos ? "" : base.substr(q);
  if (path.ends_with('/')) path.remove_suffix(1);
  h.Base = std::string(path) + std::string(query);
  h.Tokens = std::move(tokens);
  h.Client = std::make_shared<net::Client>();  // the default transport is the store's
  return h;
}

HTTP NewHTTP(std::string_view base, std::string_view token) {
  return NewHTTP(base, token.empty() ? TokenProvider() : FixedToken(std::string(token)));
}

namespace {

// A value no earlier fresh read used, in this process or (by its random
// part) in any other: a cache keyed by the URL has never seen it.
std::string freshValue() {
  static const uint64_t run = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> count{0};
  return fmt::format("{:016x}{:x}", run, count.fetch_add(1) + 1);
}

Error badServer(std::string text) {
  return Error::wrapped(std::move(text), ErrBadServer);
}

}  // namespace

net::Request HTTP::request(std::string_view name, const std::string& token, bool fresh) const {
  net::Request r;
  r.Method = "GET";
  auto q = Base.find('?');
  std::string query = q == std::string::npos ? "" : Base.substr(q);
  r.URL = fmt::format("{}/{}{}", std::string_view(Base).substr(0, q), name, query);
  if (fresh) {
    r.URL += query.empty() ? '?' : '&';
    r.URL += "fresh=" + freshValue();
    r.Header.Set("Cache-Control", "no-cache");
    r.Header.Set("Pragma", "no-cache");  // for caches that only know HTTP/1.0
  }
  r.Name = fmt::format("{} from {}", name, Base);
  r.Header.Set("User-Agent", "vorn-launcher/1");
  if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
  return r;
}

std::string HTTP::subject(std::string_view name, const net::Response& resp) const {
  if (resp.Proxy.empty()) return fmt::format("{} from {}", name, Base);
  return fmt::format("{} from {} via proxy {}", name, Base, resp.Proxy);
}

namespace {

// Hands out `head`, then the rest of `body`.
class Prefixed final : public ReadCloser {
 public:
  Prefixed(std::string head, Stream body) : head_(std::move(head)), body_(std::move(body)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return body_->read(buf);
  }
  void close() override { body_->close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  Stream body_;
};

}  // namespace

Result<Stream> HTTP::checkPage(std::string_view name, net::Response& resp) const {
  std::string type = asciiLower(trim(resp.Header.Value("Content-Type")));
  if (!type.substr(0, type.find(';')).starts_with("text/html")) return std::move(resp.Body);
  // The type alone proves nothing: the first bytes tell a page from a
  // channel file (which begins with "{") or a manifest (a Zstandard frame).
  std::string head;
  uint8_t buf[512];
  while (head.size() < 64) {
    auto n = VORN_TRY(resp.Body->read(buf));
    if (n == 0) break;
    head.append(reinterpret_cast<const char*>(buf), n);
  }
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && head[first] == '<') {
    resp.Body->close();
    return fail(badServer(
        fmt::format("{}: the server answered with a web page, not the file; a missing file must "
                    "be answered 404 Not Found",
                    subject(name, resp))));
  }
  return Stream(std::make_unique<Prefixed>(std::move(head), std::move(resp.Body)));
}

Status HTTP::checkEncoding(std::string_view name, const net::Response& resp) const {
  for (const auto& enc : resp.Header.Values("Content-Encoding")) {
    auto e = trim(enc);
    if (e.empty() || asciiLower(e) == "identity") continue;
    return fail(badServer(fmt::format(
        "{}: the server sent the file encoded ({}) although no encoding was asked for; turn "
        "compression off for the store's files",
        subject(name, resp), e)));
  }
  return {};
}

Result<net::Response> HTTP::send(const Context& ctx,
                                 const std::function<net::Request(const std::string&)>& make) {
  std::string token = Tokens ? Tokens(ctx, "") : std::string();
  auto resp = VORN_TRY(Client->Do(ctx, make(token)));
  if (resp.StatusCode != 401 || token.empty() || !Tokens) return resp;
  // The token ran out (or was revoked) while the store was in use: one
  // renewed token, one more try. Without a new token the 401 stands.
  std::string renewed = Tokens(ctx, token);
  if (renewed.empty() || renewed == token) return resp;
  resp.Body->close();
  return Client->Do(ctx, make(renewed));
}

namespace {

// An answer with a status the source does not take: "GET <subject>: <status>",
// its code as the payload. `asked` tells of the range, if one was asked for.
Error statusError(const std::string& subject, const net::Response& resp, std::string_view asked) {
  std::string text = fmt::format("GET {}: {}", subject, resp.Status);
  if (resp.StatusCode == 407) text += ": the proxy wants a user name and password";
  text += asked;
  return Error::withPayload(std::move(text), net::HTTPStatus{resp.StatusCode});
}

}  // namespace

Result<Stream> HTTP::Open(const Context& ctx, std::string_view name, int64_t limit) {
  bool fresh = name.ends_with(".json");
  auto resp =
      VORN_TRY(send(ctx, [&](const std::string& token) { return request(name, token, fresh); }));
  if (resp.StatusCode != 200) resp.Body->close();
  if (resp.StatusCode == 404) return fail(ErrNotFound);
  if (resp.StatusCode != 200) return fail(statusError(subject(name, resp), resp, ""));
  if (auto st = checkEncoding(name, resp); !st) {
    resp.Body->close();
    return fail(st.error());
  }
  // A declared length over the limit fails before a byte is read.
  if (resp.ContentLength > limit) {
    resp.Body->close();
    return fail(tooLarge(name, Base, limit));
  }
  auto body = VORN_TRY(checkPage(name, resp));
  return Stream(std::make_unique<Limited>(std::move(body), limit, tooLarge(name, Base, limit)));
}

Result<Stream> HTTP::Range(const Context& ctx, std::string_view name, int64_t off, int64_t n) {
  // Wrapping arithmetic: absurd arguments make a bad range, never undefined behaviour.
  auto last = static_cast<int64_t>(static_cast<uint64_t>(off) + static_cast<uint64_t>(n) - 1);
  auto resp = VORN_TRY(send(ctx, [&](const std::string& token) {
    auto req = request(name, token, false);
    req.Header.Set("Range", fmt::format("bytes={}-{}", off, last));
    return req;
  }));
  auto refuse = [&](Error e) -> Result<Stream> {
    resp.Body->close();
    return fail(std::move(e));
  };
  const std::string who = subject(name, resp);
  if (resp.StatusCode == 404) return refuse(ErrNotFound);
  if (resp.StatusCode == 416) {
    // The range starts past the file's end: the file is shorter than the one
    // the caller's offsets come from (an upload cut short), and stays so.
    std::string text;
    auto cr = net::ParseContentRange(resp.Header.Value("Content-Range"));
    std::optional<int64_t> total;
    if (cr && cr->length >= 0) total = cr->length;
    if (total) {
      text = fmt::format(
          "{}: the file on the server ends at {} bytes, before the range {}-{} asked for; is it "
          "whole?",
          who, *total, off, last);
    } else {
      text = fmt::format(
          "{}: the server cannot send the range {}-{} asked for ({}); is the file "
          "whole?",
          who, off, last, resp.Status);
    }
    return refuse(Error::withPayload(std::move(text), net::HTTPStatus{416}, ErrBadServer));
  }
  if (resp.StatusCode != 200 && resp.StatusCode != 206) {
    return refuse(statusError(who, resp, fmt::format(" (bytes {}-{} asked for)", off, last)));
  }
  if (auto st = checkEncoding(name, resp); !st) return refuse(st.error());
  if (resp.StatusCode == 200) {
    // The server's page for a missing pack; a 206 is never one.
    resp.Body = VORN_TRY(checkPage(name, resp));
    // A server that ignores ranges may still answer a request for a whole
    // object; for anything less, asking again brings the same whole file.
    if (off == 0 && resp.ContentLength == n)
      return Stream(std::make_unique<Limited>(std::move(resp.Body), n));
    return refuse(badServer(
        fmt::format("{}: the server ignored the byte range asked for and sent the whole file; the "
                    "store's server must answer ranges (206 Partial Content)",
                    who)));
  }
  // 206: exactly the range asked for, or nothing.
  auto header = resp.Header.Get("Content-Range");
  auto got = header ? net::ParseContentRange(*header) : std::nullopt;
  if (!got || got->first < 0) {
    return refuse(badServer(fmt::format(
        "{}: the server sent part of the file without saying which (Content-Range {}) for the "
        "range {}-{} asked for",
        who, header ? quote(*header) : std::string("missing"), off, last)));
  }
  if (got->first != off || got->last != last) {
    if (got->first == off && got->last < last && got->length == got->last + 1) {
      // The file ends inside the range: an upload that did not finish, or a
      // file other than the one the manifest was made from.
      return refuse(badServer(
          fmt::format("{}: the file on the server ends at {} bytes, inside the range {}-{} asked "
                      "for; is it whole?",
                      who, got->length, off, last)));
    }
    return refuse(
        badServer(fmt::format("{}: the server sent bytes {}-{} for the range {}-{} asked for", who,
                              got->first, got->last, off, last)));
  }
  if (resp.ContentLength >= 0 && resp.ContentLength != n) {
    return refuse(
        badServer(fmt::format("{}: the server sent {} bytes for the range {}-{} asked for", who,
                              resp.ContentLength, off, last)));
  }
  return Stream(std::make_unique<Limited>(std::move(resp.Body), n));
}

// ---- Open ----

Result<std::shared_ptr<Source>> Open(std::string_view location, std::string_view token) {
  return Open(location, token.empty() ? TokenProvider() : FixedToken(std::string(token)));
}

Result<std::shared_ptr<Source>> Open(std::string_view location, TokenProvider tokens) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::make_shared<HTTP>(NewHTTP(location, std::move(tokens)));
  }
  std::string path(location);
  if (path.starts_with("file://")) path.erase(0, 7);
  auto info = VORN_TRY(platform::stat(platform::pathFromUtf8(path)));
  if (!info.isDir) return fail(fmt::format("{} is not a directory", path));
  return std::make_shared<Dir>(std::move(path));
}

}  // namespace vorn::store
