#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vorn::net {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Headers ----

std::optional<std::string> Headers::Get(std::string_view name) const {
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
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalAsciiFold(f.name, name); });
}

// ---- Small helpers ----

std::string_view StatusText(int code) {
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

Result<Bytes> ReadAll(ReadCloser& r) {
  Bytes out;
  size_t have = 0;
  for (;;) {
    if (out.size() - have < 32 * 1024) out.resize(std::max<size_t>(64 * 1024, out.size() * 2));
    auto n = r.read(std::span(out).subspan(have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

namespace {

class MemoryBody final : public ReadCloser {
 public:
  explicit MemoryBody(Bytes b) : b_(std::move(b)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return fail("read on closed response body");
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

// ---- URLs and proxies ----

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;
};

std::optional<UrlParts> parseUrl(std::string_view url, unsigned flags = 0) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string s(url);
  UrlParts p;
  // Schemes this libcurl was built without still parse, so that the caller
  // can name the scheme it refuses.
  bool ok = curl_url_set(u, CURLUPART_URL, s.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK;
  auto part = [&](CURLUPart what, std::string& out, unsigned f) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, f) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  if (ok) {
    part(CURLUPART_SCHEME, p.scheme, 0);
    part(CURLUPART_HOST, p.host, 0);
    part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  for (auto& c : p.scheme) c = lowerAscii(c);
  for (auto& c : p.host) c = lowerAscii(c);
  return p;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  // Dotted IPv4 in 127.0.0.0/8.
  int parts = 0, first = -1;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto seg = host.substr(i, j - i);
    if (seg.empty() || seg.size() > 3) return false;
    int v = 0;
    for (char c : seg) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    parts++;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

std::string envValue(const Transport& t, std::string_view name) {
  if (t.Getenv) return t.Getenv(name).value_or("");
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string envAny(const Transport& t, std::string_view upper, std::string_view lower) {
  auto v = envValue(t, upper);
  return v.empty() ? envValue(t, lower) : v;
}

std::string hostPortOf(std::string_view url) {
  auto p = parseUrl(url);
  if (!p) return std::string(url);
  return p->host + ":" + p->port;
}

}  // namespace

std::string ProxyFor(const Transport& t, std::string_view url) {
  auto p = parseUrl(url);
  if (!p || isLoopback(p->host)) return "";
  if (p->scheme == "https") return envAny(t, "HTTPS_PROXY", "https_proxy");
  if (p->scheme == "http") return envAny(t, "HTTP_PROXY", "http_proxy");
  return "";
}

// ---- Connection pool ----

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with a multi handle of its own. The multi handle keeps the
// connection between requests; a request drives it on the caller's thread,
// so nothing is shared between concurrent transfers but the DNS and TLS
// session caches.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // scheme://host:port and proxy of the kept connection
  Clock::time_point idleSince;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

struct Pool {
  explicit Pool(Transport tr) : t(std::move(tr)) {
    globalInit();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Pool() {
    if (reaper.joinable()) {
      reaper.request_stop();
      reaper.join();
    }
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Pool*>(p)->locks[static_cast<size_t>(d) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Pool*>(p)->locks[static_cast<size_t>(d) % kLocks].unlock();
  }

  Result<std::unique_ptr<Slot>> acquire(const std::string& key) {
    {
      std::lock_guard lk(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          auto s = std::move(*it);
          idle.erase(std::next(it).base());
          return s;
        }
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return fail("http: cannot create a transfer handle");
    // The slot keeps one connection: the one its last request used.
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
    if (share) curl_easy_setopt(s->easy, CURLOPT_SHARE, share);
    s->key = key;
    return s;
  }

  // Takes a slot back after a request. `live`: its connection may be reused.
  void release(std::unique_ptr<Slot> s, bool live) {
    std::vector<std::unique_ptr<Slot>> drop;
    if (!live) {
      drop.push_back(std::move(s));
      return;  // closed outside the lock
    }
    {
      std::lock_guard lk(mu);
      s->idleSince = Clock::now();
      const std::string key = s->key;
      idle.push_back(std::move(s));
      if (t.MaxIdleConnsPerHost > 0) {
        auto same = std::count_if(idle.begin(), idle.end(), [&](auto& x) { return x->key == key; });
        for (auto it = idle.begin(); same > t.MaxIdleConnsPerHost && it != idle.end();) {
          if ((*it)->key == key) {
            drop.push_back(std::move(*it));
            it = idle.erase(it);
            same--;
          } else {
            ++it;
          }
        }
      }
      while (t.MaxIdleConns > 0 && idle.size() > static_cast<size_t>(t.MaxIdleConns)) {
        drop.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      if (t.IdleConnTimeout > 0ms && !reaper.joinable()) {
        reaper = std::jthread([this](std::stop_token st) { reap(st); });
      }
    }
    cv.notify_all();
  }

  // Closes connections that have been idle for IdleConnTimeout.
  void reap(std::stop_token st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      if (idle.empty()) {
        cv.wait(lk, st, [&] { return !idle.empty(); });
        continue;
      }
      auto expiry = idle.front()->idleSince + t.IdleConnTimeout;  // the front is the oldest
      if (Clock::now() >= expiry) {
        auto s = std::move(idle.front());
        idle.pop_front();
        lk.unlock();
        s.reset();
        lk.lock();
        continue;
      }
      cv.wait_until(lk, st, expiry, [] { return false; });
    }
  }

  const Transport t;
  CURLSH* share = nullptr;
  static constexpr size_t kLocks = 8;
  std::array<std::mutex, kLocks> locks;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::unique_ptr<Slot>> idle;  // oldest first
  std::jthread reaper;                     // last: stops before the rest goes
};

// ---- One request on one slot ----

namespace {

constexpr size_t kDrainLimit = 64 * 1024;  // body bytes skipped to keep a connection

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), isTokenChar);
}

bool validValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string osErrorText(long e) {
  // On Windows curl reports Winsock codes, which strerror does not know.
  switch (e) {
    case 10061:  // WSAECONNREFUSED
      return "connection refused";
    case 10060:  // WSAETIMEDOUT
      return "connection timed out";
    case 10065:  // WSAEHOSTUNREACH
      return "no route to host";
    case 10051:  // WSAENETUNREACH
      return "network is unreachable";
    case 10054:  // WSAECONNRESET
      return "connection reset by peer";
    default:
      break;
  }
  std::string s = std::strerror(static_cast<int>(e));
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = lowerAscii(s[0]);
  }
  return s;
}

std::string methodName(std::string_view m) {
  std::string s(m);
  for (auto& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return s;
}

class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, Context parent, Context ctx,
           bool ownTimeout, std::string method, std::string url)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        parent_(std::move(parent)),
        ctx_(std::move(ctx)),
        ownTimeout_(ownTimeout),
        method_(std::move(method)),
        url_(std::move(url)) {
    errbuf_[0] = 0;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  Error error(std::string_view reason) const {
    return Error(fmt::format("{} {}: {}", method_, quote(url_), reason));
  }

  // Configures the handle for `req` and adds it to the slot's multi handle.
  Status start(const Request& req) {
    const Transport& t = pool_->t;
    CURL* e = slot_->easy;
    curl_easy_reset(e);
    for (auto& f : req.Header.Fields()) {
      if (!validName(f.name))
        return fail(error(fmt::format("invalid header field name {}", quote(f.name))));
      if (!validValue(f.value)) {
        return fail(error(fmt::format("invalid header field value for {}", quote(f.name))));
      }
      append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    // libcurl's own defaults that the caller did not ask for.
    if (!req.Header.Has("Accept")) append("Accept:");
    if (!req.Header.Has("Expect")) append("Expect:");

    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    proxy_ = ProxyFor(t, url_);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    std::string noProxy = envAny(t, "NO_PROXY", "no_proxy");
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Our own checks below time the set-up phases apart; this is the backstop.
    if (t.ConnectTimeout > 0ms && t.TLSHandshakeTimeout > 0ms) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((t.ConnectTimeout + t.TLSHandshakeTimeout + 1s).count()));
    }
    if (t.KeepAlive > 0ms) {
      long secs = std::max<long>(1, static_cast<long>(t.KeepAlive.count() / 1000));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (t.IdleConnTimeout > 0ms) {
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                       std::max<long>(1, static_cast<long>(t.IdleConnTimeout.count() / 1000)));
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     t.HTTP2 ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    if (!t.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!req.Body.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
      if (!req.Header.Has("Content-Type")) append("Content-Type:");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      // Never a null pointer: libcurl would then read the body from stdin.
      const char* data = req.Body.empty() ? "" : reinterpret_cast<const char*>(req.Body.data());
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, data);
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    if (!slistOk_) return fail(error("out of memory"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    hopStart_ = Clock::now();
    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK)
      return fail(error("cannot start the transfer"));
    added_ = true;
    // Wakes a waiting poll at once when the caller cancels.
    CURLM* m = slot_->multi;
    reg_ = ctx_.onDone([m] { curl_multi_wakeup(m); });
    return {};
  }

  // Drives the transfer until the header fields of the response are in.
  Status awaitHeaders() {
    VORN_TRY(drive([&] { return headersDone_; }));
    if (finished_ && result_ != CURLE_OK) return fail(transportError(result_));
    if (!headersDone_) return fail(error("malformed HTTP response"));
    return {};
  }

  Response response() {
    Response r;
    r.StatusCode = status_;
    r.Status = statusLine_;
    r.Proto = proto_;
    for (auto& f : fields_) r.Header.Add(f.name, f.value);
    curl_off_t len = -1;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK)
      len = -1;
    r.ContentLength = len < 0 ? -1 : static_cast<int64_t>(len);
    return r;
  }

  // Where a redirect points, resolved against the request URL; "" if none.
  std::string redirectTarget() const {
    char* u = nullptr;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_REDIRECT_URL, &u) != CURLE_OK || !u) return "";
    return u;
  }

  Result<size_t> read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    if (spillOff_ < spill_.size()) {
      size_t n = std::min(buf.size(), spill_.size() - spillOff_);
      std::memcpy(buf.data(), spill_.data() + spillOff_, n);
      spillOff_ += n;
      if (spillOff_ == spill_.size()) {
        spill_.clear();
        spillOff_ = 0;
      }
      return n;
    }
    if (finished_) return end();
    target_ = buf;
    got_ = 0;
    struct Reset {
      Transfer* t;
      ~Reset() {
        t->target_ = {};
        t->got_ = 0;
      }
    } reset{this};
    if (paused_) {
      paused_ = false;
      CURLcode c = curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      if (c != CURLE_OK) return fail(transportError(c));
    }
    if (got_ > 0) return got_;
    VORN_TRY(drive([&] { return got_ > 0; }));
    if (got_ > 0) return got_;
    return end();
  }

  // Gives the slot back, keeping its connection when the response was read
  // to its end (or nearly: a small rest is skipped without waiting).
  void release() {
    if (!slot_) return;
    reg_.reset();
    bool live = false;
    if (added_) {
      if (!finished_ && headersDone_) finishNow();
      if (finished_ && result_ == CURLE_OK) {
        curl_socket_t s = CURL_SOCKET_BAD;
        live = curl_easy_getinfo(slot_->easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK &&
               s != CURL_SOCKET_BAD;
      }
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      added_ = false;
    }
    curl_slist_free_all(slist_);
    slist_ = nullptr;
    pool_->release(std::move(slot_), live);
  }

 private:
  void append(const std::string& line) {
    curl_slist* n = curl_slist_append(slist_, line.c_str());
    if (!n) {
      slistOk_ = false;
      return;
    }
    slist_ = n;
  }

  Result<size_t> end() {
    if (result_ == CURLE_OK) return size_t{0};
    return fail(transportError(result_));
  }

  // The context's error: the caller's own error as it is, or the client's
  // time-out.
  std::optional<Error> ctxError() const {
    if (!ctx_.done()) return std::nullopt;
    if (ownTimeout_ && !parent_.done()) {
      return Error::wrapped(fmt::format("{} {}: request timeout exceeded", method_, quote(url_)),
                            DeadlineExceeded);
    }
    return parent_.err();
  }

  template <class Ready>
  Status drive(Ready ready) {
    CURLM* m = slot_->multi;
    for (;;) {
      if (auto e = ctxError()) return fail(*e);
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return fail(error(curl_multi_strerror(mc)));
      collect();
      if (ready() || finished_) return {};
      auto now = Clock::now();
      auto next = now + 1s;
      if (auto e = expired(now, next)) return fail(*e);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait, 0, 1000)),
                           nullptr);
      if (mc != CURLM_OK) return fail(error(curl_multi_strerror(mc)));
    }
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  // Ends a transfer whose rest has already arrived, without waiting for more.
  void finishNow() {
    discarding_ = true;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    collect();
  }

  // The set-up and header time-outs; `next` is lowered to the next deadline.
  std::optional<Error> expired(Clock::time_point now, Clock::time_point& next) {
    const Transport& t = pool_->t;
    if (headersDone_) return std::nullopt;
    if (requestWritten_) {
      if (t.ResponseHeaderTimeout <= 0ms) return std::nullopt;
      auto at = *requestWritten_ + t.ResponseHeaderTimeout;
      if (now >= at) return error("timeout awaiting response headers");
      next = std::min(next, at);
      return std::nullopt;
    }
    // libcurl fills in the local port once the TCP connection stands, before
    // any TLS or proxy handshake (its connect timer waits for those too).
    long localPort = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_LOCAL_PORT, &localPort);
    if (localPort <= 0) {
      if (t.ConnectTimeout <= 0ms) return std::nullopt;
      auto at = hopStart_ + t.ConnectTimeout;
      if (now >= at) return error(fmt::format("dial tcp {}: i/o timeout", hostPortOf(url_)));
      next = std::min(next, at);
      return std::nullopt;
    }
    // Connected, but the TLS (or proxy tunnel) handshake has not finished.
    if (!connectedAt_) connectedAt_ = now;
    if (t.TLSHandshakeTimeout <= 0ms) return std::nullopt;
    auto at = *connectedAt_ + t.TLSHandshakeTimeout;
    if (now >= at) return error("TLS handshake timeout");
    next = std::min(next, at);
    return std::nullopt;
  }

  Error transportError(CURLcode c) const {
    std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(c);
    CURL* e = slot_ ? slot_->easy : nullptr;
    auto target = [&] {
      char* ip = nullptr;
      long port = 0;
      if (e && curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
          curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
        std::string s = ip;
        if (s.find(':') != std::string::npos) s = "[" + s + "]";
        return fmt::format("{}:{}", s, port);
      }
      return hostPortOf(url_);
    };
    switch (c) {
      case CURLE_COULDNT_RESOLVE_HOST: {
        auto p = parseUrl(url_);
        return error(fmt::format("dial tcp: lookup {}: no such host", p ? p->host : url_));
      }
      case CURLE_COULDNT_RESOLVE_PROXY: {
        auto p = parseUrl(proxy_, CURLU_GUESS_SCHEME);
        return error(fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host",
                                 p ? p->host : proxy_));
      }
      case CURLE_COULDNT_CONNECT: {
        long os = 0;
        if (e) curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os);
        return error(
            fmt::format("dial tcp {}: connect: {}", target(), os ? osErrorText(os) : detail));
      }
      case CURLE_OPERATION_TIMEDOUT:
        return error(fmt::format("dial tcp {}: i/o timeout ({})", target(), detail));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return error("tls: " + detail);
      case CURLE_PARTIAL_FILE:
        return error("unexpected EOF (" + detail + ")");
      default:
        return error(detail);
    }
  }

  static size_t onHeader(char* p, size_t size, size_t nmemb, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * nmemb;
    std::string_view line(p, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->startResponse(line);
    } else if (line.empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->fields_.empty()) {
      t->fields_.back().value += " ";
      t->fields_.back().value += trimSpace(line);  // an obsolete folded line
    } else if (auto c = line.find(':'); c != std::string_view::npos) {
      t->fields_.push_back(
          {std::string(trimSpace(line.substr(0, c))), std::string(trimSpace(line.substr(c + 1)))});
    }
    return n;
  }

  // "HTTP/1.1 404 Not Found", or "HTTP/2 404" as libcurl renders HTTP/2.
  void startResponse(std::string_view line) {
    fields_.clear();
    headersDone_ = false;
    auto sp = line.find(' ');
    proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0, digits = 0;
    for (char c : rest) {
      if (c < '0' || c > '9' || digits == 3) break;
      code = code * 10 + (c - '0');
      digits++;
    }
    status_ = digits == 3 ? code : 0;
    if (proto_.starts_with("HTTP/1") || proto_ == "HTTP/0.9") {
      statusLine_ = std::string(rest);
    } else {
      statusLine_ = fmt::format("{} {}", status_, StatusText(status_));
    }
  }

  static size_t onWrite(char* p, size_t size, size_t nmemb, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * nmemb;
    if (t->discarding_) {
      t->discarded_ += n;
      return t->discarded_ > kDrainLimit ? 0 : n;
    }
    size_t room = t->target_.size() - t->got_;
    if (room == 0) {
      // Nobody is reading: hold the transfer; libcurl keeps this piece.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = std::min(n, room);
    std::memcpy(t->target_.data() + t->got_, p, k);
    t->got_ += k;
    if (k < n) t->spill_.assign(p + k, p + n);  // at most one receive buffer
    return n;
  }

  static int onPrereq(void* ud, char*, char*, int, int) {
    static_cast<Transfer*>(ud)->requestWritten_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  Context parent_;
  Context ctx_;
  bool ownTimeout_;
  std::string method_;
  std::string url_;
  std::string proxy_;
  curl_slist* slist_ = nullptr;
  bool slistOk_ = true;
  char errbuf_[CURL_ERROR_SIZE];
  Context::Registration reg_;
  bool added_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;

  int status_ = 0;
  std::string statusLine_;
  std::string proto_;
  std::vector<Headers::Field> fields_;
  bool headersDone_ = false;

  Clock::time_point hopStart_;
  std::optional<Clock::time_point> requestWritten_;
  std::optional<Clock::time_point> connectedAt_;

  std::span<uint8_t> target_;
  size_t got_ = 0;
  Bytes spill_;
  size_t spillOff_ = 0;
  bool paused_ = false;
  bool discarding_ = false;
  size_t discarded_ = 0;
};

class Body final : public ReadCloser {
 public:
  Body(std::unique_ptr<Transfer> t, CancelFunc cancel)
      : t_(std::move(t)), cancel_(std::move(cancel)) {}
  ~Body() override { close(); }
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (!t_) return fail("read on closed response body");
    return t_->read(buf);
  }
  void close() override {
    if (t_) {
      t_->release();
      t_.reset();
    }
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
  CancelFunc cancel_;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Credentials go along only to the same host or one of its subdomains.
bool sameOrSubdomain(std::string_view to, std::string_view from) {
  if (to == from) return true;
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

}  // namespace

// ---- Client ----

Client::Client(Transport t) : pool_(std::make_shared<Pool>(std::move(t))) {}
Client::~Client() = default;

const Transport& Client::transport() const {
  return pool_->t;
}

Result<Response> Client::Get(const Context& ctx, std::string url) {
  Request req;
  req.URL = std::move(url);
  return Do(ctx, std::move(req));
}

Result<Response> Client::Do(const Context& parent, Request req) {
  const Transport& t = pool_->t;
  req.Method = methodName(req.Method.empty() ? "GET" : req.Method);
  auto prefix = [&] { return fmt::format("{} {}: ", req.Method, quote(req.URL)); };
  if (auto e = parent.err()) return fail(wrap(*e, prefix()));

  Context ctx = parent;
  CancelFunc cancel;
  if (t.Timeout > 0ms) std::tie(ctx, cancel) = withTimeout(parent, t.Timeout);
  struct CancelGuard {
    CancelFunc& f;
    ~CancelGuard() {
      if (f) f();
    }
  } guard{cancel};

  for (int hop = 0;; hop++) {
    auto url = parseUrl(req.URL);
    if (!url) return fail(Error(fmt::format("parse {}: invalid URL", quote(req.URL))));
    if (url->scheme != "http" && url->scheme != "https") {
      return fail(
          Error(prefix() + fmt::format("unsupported protocol scheme {}", quote(url->scheme))));
    }
    std::string key =
        url->scheme + "://" + url->host + ":" + url->port + " " + ProxyFor(t, req.URL);
    auto slot = VORN_TRY(pool_->acquire(key));
    auto tr = std::make_unique<Transfer>(pool_, std::move(slot), parent, ctx, t.Timeout > 0ms,
                                         req.Method, req.URL);
    if (auto st = tr->start(req); !st) return fail(st.error());
    if (auto st = tr->awaitHeaders(); !st) {
      Error e = st.error();
      if (auto pe = parent.err(); pe && e.same(*pe)) e = wrap(e, prefix());
      return fail(e);
    }
    Response resp = tr->response();
    std::string next = isRedirect(resp.StatusCode) ? tr->redirectTarget() : "";
    if (next.empty()) {
      resp.Body = std::make_unique<Body>(std::move(tr), std::move(cancel));
      cancel = nullptr;  // the body ends the time-out context now
      return resp;
    }
    tr->release();
    if (hop + 1 >= t.MaxRedirects)
      return fail(Error(prefix() + fmt::format("stopped after {} redirects", t.MaxRedirects)));

    int code = resp.StatusCode;
    if (((code == 301 || code == 302) && req.Method == "POST") ||
        (code == 303 && req.Method != "HEAD")) {
      req.Method = "GET";
      req.Body.clear();
      req.Header.Del("Content-Type");
      req.Header.Del("Content-Length");
    }
    auto to = parseUrl(next);
    if (!to || !sameOrSubdomain(to->host, url->host)) {
      req.Header.Del("Authorization");
      req.Header.Del("Cookie");
    }
    req.URL = std::move(next);
  }
}

}  // namespace vorn::net
