// The client: redirects, credentials and the whole request's time-out. One
// hop at a time goes to transfer.cpp; connections come from pool.cpp.
#include "net/http.h"

#include <fmt/format.h>

#include "net/internal.h"

namespace vorn::net {

const Error ErrRedirectRefused = Error::sentinel("redirect refused");
const Error ErrAddressRefused = Error::sentinel("address refused");
const Error ErrUnreachable = Error::sentinel("server unreachable");
const Error ErrTLS = Error::sentinel("TLS failure");
const Error ErrConnectionLost = Error::sentinel("connection lost");

namespace {

std::string methodName(std::string_view m) {
  std::string s(m);
  for (auto& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return s;
}

bool sameOrigin(const internal::UrlParts& a, const internal::UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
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
  // Named as the caller names it, or by the URL of the hop.
  auto prefix = [&] {
    return fmt::format("{} {}: ", req.Method, req.Name.empty() ? quote(req.URL) : req.Name);
  };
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
    auto url = internal::parseUrl(req.URL);
    if (!url) return fail(Error(fmt::format("parse {}: invalid URL", quote(req.URL))));
    if (url->scheme != "http" && url->scheme != "https") {
      return fail(
          Error(prefix() + fmt::format("unsupported protocol scheme {}", quote(url->scheme))));
    }
    std::string key =
        url->scheme + "://" + url->host + ":" + url->port + " " + ProxyFor(t, req.URL);
    std::string next;
    auto resp =
        VORN_TRY(internal::roundTrip(pool_, key, parent, ctx, t.Timeout > 0ms, req, cancel, next));
    if (next.empty()) return resp;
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
    auto to = internal::parseUrl(next);
    if (to && url->scheme == "https" && to->scheme == "http") {
      return fail(Error::wrapped(
          prefix() + fmt::format("redirect from https to http refused: {}", quote(next)),
          ErrRedirectRefused));
    }
    if (!to || !sameOrigin(*to, *url)) {
      // Credentials stay with the origin they were meant for. A request
      // that is nothing without them fails; otherwise they are dropped and
      // the request goes on, as a store that hands its packs to a content
      // network with signed addresses expects.
      if (req.Secret && (!req.Body.empty() || req.Header.Has("Authorization"))) {
        return fail(Error::wrapped(
            prefix() + fmt::format("redirect to another origin refused: {}", quote(next)),
            ErrRedirectRefused));
      }
      req.Header.Del("Authorization");
      req.Header.Del("Cookie");
    }
    req.URL = std::move(next);
  }
}

}  // namespace vorn::net
