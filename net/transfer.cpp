// One request on one pooled connection: libcurl's handle set up for it,
// driven on the caller's thread, the response's body pulled as a stream.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "net/internal.h"

namespace vorn::net {

namespace {

using internal::hostPortOf;
using internal::lowerAscii;
using internal::parseUrl;
using internal::Slot;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, Context parent, Context ctx,
           bool ownTimeout, std::string method, std::string url, const std::string& name)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        parent_(std::move(parent)),
        ctx_(std::move(ctx)),
        ownTimeout_(ownTimeout),
        method_(std::move(method)),
        url_(std::move(url)),
        label_(name.empty() ? quote(url_) : name) {
    errbuf_[0] = 0;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // "GET <what>[ via proxy host:port]: ", the start of every failure's text.
  std::string prefix() const {
    if (!proxied_) return fmt::format("{} {}: ", method_, label_);
    return fmt::format("{} {} via proxy {}: ", method_, label_, proxyHP_);
  }
  Error error(std::string_view reason) const { return Error(prefix() + std::string(reason)); }
  // The same text, recognisable by `kind` with is().
  Error error(std::string_view reason, const Error& kind) const {
    return Error::wrapped(prefix() + std::string(reason), kind);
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
    // Whether a proxy is used is decided here, NO_PROXY included, and
    // libcurl is told the decision rather than left to make its own: the
    // public-peer rule and the failures' texts depend on knowing it.
    proxy_ = ProxyFor(t, url_);
    auto parts = parseUrl(url_);
    if (req.Peers == Reach::Public) {
      if (proxy_.empty()) {
        // Every address the name resolves to is checked as it is connected;
        // a kept connection is checked again before the request goes out.
        checkPeers_ = true;
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      } else if (auto ip = parts ? internal::parseIP(parts->host) : std::nullopt;
                 ip && !internal::isPublic(*ip)) {
        return fail(refused(parts->host));
      }
    }
    proxied_ = !proxy_.empty();
    if (proxied_) proxyHP_ = internal::proxyHostPort(proxy_);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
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
    // Bodies are the bytes the server sent: nothing is asked for compressed
    // (no Accept-Encoding) and nothing is decoded, so a server that encodes
    // unasked is seen for what it does.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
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
    char* ip = nullptr;
    if (!proxied_ && curl_easy_getinfo(slot_->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
      r.PeerAddress = ip;
    if (proxied_) r.Proxy = proxyHP_;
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
    readStart_ = Clock::now();
    reading_ = true;
    struct Reset {
      Transfer* t;
      ~Reset() {
        t->target_ = {};
        t->got_ = 0;
        t->stallWaited_ += Clock::now() - t->readStart_;
        t->reading_ = false;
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
      return Error::wrapped(prefix() + "request timeout exceeded", DeadlineExceeded);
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

  // The set-up, header and stall time-outs; `next` is lowered to the next
  // deadline.
  std::optional<Error> expired(Clock::time_point now, Clock::time_point& next) {
    const Transport& t = pool_->t;
    if (headersDone_) return stalled(now, next);
    if (requestWritten_) {
      if (t.ResponseHeaderTimeout <= 0ms) return std::nullopt;
      auto at = *requestWritten_ + t.ResponseHeaderTimeout;
      if (now >= at) return error("timeout awaiting response headers", TimedOut);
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
      if (now >= at) {
        if (proxied_) {
          return error(
              fmt::format("the proxy could not be reached: dial tcp {}: i/o timeout", proxyHP_),
              TimedOut);
        }
        return error(fmt::format("dial tcp {}: i/o timeout", hostPortOf(url_)), TimedOut);
      }
      next = std::min(next, at);
      return std::nullopt;
    }
    // Connected, but the TLS (or proxy tunnel) handshake has not finished.
    if (!connectedAt_) connectedAt_ = now;
    if (t.TLSHandshakeTimeout <= 0ms) return std::nullopt;
    auto at = *connectedAt_ + t.TLSHandshakeTimeout;
    if (now >= at) return error("TLS handshake timeout", TimedOut);
    next = std::min(next, at);
    return std::nullopt;
  }

  // The body's stall rule, counted in windows of StallTimeout spent inside
  // read(): a window that brought fewer than StallBytes fails the read.
  std::optional<Error> stalled(Clock::time_point now, Clock::time_point& next) {
    const Transport& t = pool_->t;
    if (!reading_ || t.StallTimeout <= 0ms) return std::nullopt;
    auto waited = stallWaited_ + (now - readStart_);
    if (waited < t.StallTimeout) {
      next = std::min(next, now + (t.StallTimeout - waited));
      return std::nullopt;
    }
    if (arrived_ - stallMark_ < t.StallBytes) {
      return error(fmt::format("response body stalled: fewer than {} bytes in {} ms", t.StallBytes,
                               t.StallTimeout.count()),
                   TimedOut);
    }
    // Enough came: a new window starts now.
    stallWaited_ = -(now - readStart_);
    stallMark_ = arrived_;
    next = std::min(next, now + t.StallTimeout);
    return std::nullopt;
  }

  Error refused(std::string_view address) const {
    return Error::wrapped(fmt::format("{} {}: refusing to connect to {}: not a public address",
                                      method_, quote(url_), address),
                          ErrAddressRefused);
  }

  Error transportError(CURLcode c) const {
    if (!refusedPeer_.empty()) return refused(refusedPeer_);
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
    // The proxy answered the tunnel's CONNECT with a refusal of its own.
    long connectCode = 0;
    if (proxied_ && e &&
        curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
        connectCode >= 300) {
      std::string status =
          fmt::format("{} {}", connectCode, StatusText(static_cast<int>(connectCode)));
      while (status.ends_with(' ')) status.pop_back();
      if (connectCode == 407) status += ": the proxy wants a user name and password";
      return error(status, ErrUnreachable);
    }
    switch (c) {
      case CURLE_COULDNT_RESOLVE_HOST: {
        auto p = parseUrl(url_);
        return error(fmt::format("dial tcp: lookup {}: no such host", p ? p->host : url_),
                     ErrUnreachable);
      }
      case CURLE_COULDNT_RESOLVE_PROXY: {
        auto p = parseUrl(proxy_, CURLU_GUESS_SCHEME);
        return error(fmt::format("the proxy could not be reached: lookup {}: no such host",
                                 p ? p->host : proxy_),
                     ErrUnreachable);
      }
      case CURLE_COULDNT_CONNECT: {
        long os = 0;
        if (e) curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os);
        // Through a proxy the only connection made is the one to the proxy.
        if (proxied_) {
          return error(fmt::format("the proxy could not be reached: dial tcp {}: connect: {}",
                                   proxyHP_, os ? osErrorText(os) : detail),
                       ErrUnreachable);
        }
        return error(
            fmt::format("dial tcp {}: connect: {}", target(), os ? osErrorText(os) : detail),
            ErrUnreachable);
      }
      case CURLE_PROXY:  // the proxy refused or botched the tunnel
        return error(detail, ErrUnreachable);
      case CURLE_OPERATION_TIMEDOUT:
        return error(fmt::format("dial tcp {}: i/o timeout ({})", target(), detail), TimedOut);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return error("tls: " + detail, ErrTLS);
      case CURLE_PARTIAL_FILE:
        return error("unexpected EOF (" + detail + ")", ErrConnectionLost);
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_HTTP2_STREAM:
        return error("connection lost (" + detail + ")", ErrConnectionLost);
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
    t->arrived_ += static_cast<int64_t>(n);
    size_t k = std::min(n, room);
    std::memcpy(t->target_.data() + t->got_, p, k);
    t->got_ += k;
    if (k < n) t->spill_.assign(p + k, p + n);  // at most one receive buffer
    return n;
  }

  static int onPrereq(void* ud, char* peer, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->checkPeers_) {
      auto ip = internal::parseIP(peer ? peer : "");
      if (!ip || !internal::isPublic(*ip)) {
        t->refusedPeer_ = peer && *peer ? peer : "an unknown address";
        return CURL_PREREQFUNC_ABORT;
      }
    }
    t->requestWritten_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(ud);
    if (purpose == CURLSOCKTYPE_IPCXN) {
      auto ip = peerOf(*a);
      if (!ip || !internal::isPublic(*ip)) {
        t->refusedPeer_ = ip ? ipText(*ip) : "an unknown address";
        return CURL_SOCKET_BAD;  // libcurl tries the next address, if any
      }
    }
    return ::socket(a->family, a->socktype, a->protocol);
  }

  // sockaddr_in and sockaddr_in6 are laid out alike on every system built
  // for: family and port in the first four bytes, then the IPv4 address, or
  // four bytes of flow information and then the IPv6 address.
  static std::optional<internal::IP> peerOf(const curl_sockaddr& a) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.addr);
    internal::IP ip{};
    if (a.family == AF_INET && a.addrlen >= 8) {
      ip[10] = ip[11] = 0xFF;
      std::memcpy(ip.data() + 12, b + 4, 4);
      return ip;
    }
    if (a.family == AF_INET6 && a.addrlen >= 24) {
      std::memcpy(ip.data(), b + 8, 16);
      return ip;
    }
    return std::nullopt;
  }

  static std::string ipText(const internal::IP& ip) {
    bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  ip[10] == 0xFF && ip[11] == 0xFF;
    if (mapped) return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    std::string s;
    for (int k = 0; k < 16; k += 2) {
      if (k) s += ':';
      s += fmt::format("{:x}", unsigned(ip[k]) << 8 | ip[k + 1]);
    }
    return s;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  Context parent_;
  Context ctx_;
  bool ownTimeout_;
  std::string method_;
  std::string url_;
  std::string label_;  // how failures name the request
  std::string proxy_;
  std::string proxyHP_;  // host:port of the proxy, for messages
  bool proxied_ = false;
  bool checkPeers_ = false;  // only public peers
  std::string refusedPeer_;  // a peer that was not, for the error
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
  // The stall rule's count: time spent waiting in read() and bytes taken in.
  bool reading_ = false;
  Clock::time_point readStart_;
  Clock::duration stallWaited_{};
  int64_t arrived_ = 0;
  int64_t stallMark_ = 0;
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

}  // namespace

Result<Response> internal::roundTrip(const std::shared_ptr<Pool>& pool, const std::string& key,
                                     const Context& parent, const Context& ctx, bool ownTimeout,
                                     const Request& req, CancelFunc& cancel,
                                     std::string& redirect) {
  auto slot = VORN_TRY(pool->acquire(key));
  auto tr = std::make_unique<Transfer>(pool, std::move(slot), parent, ctx, ownTimeout, req.Method,
                                       req.URL, req.Name);
  if (auto st = tr->start(req); !st) return fail(st.error());
  if (auto st = tr->awaitHeaders(); !st) {
    Error e = st.error();
    if (auto pe = parent.err(); pe && e.same(*pe)) e = wrap(e, tr->prefix());
    return fail(e);
  }
  Response resp = tr->response();
  redirect = isRedirect(resp.StatusCode) ? tr->redirectTarget() : "";
  if (redirect.empty()) {
    resp.Body = std::make_unique<Body>(std::move(tr), std::move(cancel));
    cancel = nullptr;  // the body ends the time-out context now
    return resp;
  }
  tr->release();
  return resp;
}

}  // namespace vorn::net
