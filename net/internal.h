// Shared by the client's parts (headers.cpp, proxy.cpp, pool.cpp,
// transfer.cpp, http.cpp); not for use outside net/.
#pragma once

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/http.h"

namespace vorn::net {

namespace internal {

inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// ---- URLs and proxies (proxy.cpp) ----

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  std::string port;
};

// Scheme and host in lower case, the port filled in from the scheme when the
// URL has none; nothing when the URL does not parse.
// `defaultPort`: the scheme's port when the URL names none, else "" then.
std::optional<UrlParts> parseUrl(std::string_view url, unsigned flags = 0, bool defaultPort = true);

// The upper-case variable, else the lower-case one, from the transport's
// environment.
std::string envAny(const Transport& t, std::string_view upper, std::string_view lower);

// "host:port" of a URL for messages; the URL itself when it does not parse.
std::string hostPortOf(std::string_view url);

// Whether a NO_PROXY list (as ProxyFor describes it) exempts `host` (as
// parseUrl gives it) at `port`.
bool noProxyFor(std::string_view host, std::string_view port, std::string_view noProxy);

// "host:port" of a proxy variable's value, for messages: never its user name
// or password. Without a port, libcurl's default: 443 for an https proxy,
// else 1080.
std::string proxyHostPort(std::string_view proxy);

// ---- Addresses (address.cpp) ----

// An IPv6 address; IPv4 ones in their IPv4-mapped form.
using IP = std::array<uint8_t, 16>;

// An IPv4 or IPv6 literal, with or without brackets and zone.
std::optional<IP> parseIP(std::string_view s);
bool isPublic(const IP& ip);

// ---- Connection pool (pool.cpp) ----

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
  ~Slot();
};

}  // namespace internal

// The idle connections of one client, shared with the response bodies that
// may outlive it.
struct Pool {
  explicit Pool(Transport tr);
  ~Pool();

  // An idle slot whose connection matches `key`, else a new one.
  Result<std::unique_ptr<internal::Slot>> acquire(const std::string& key);
  // Takes a slot back after a request. `live`: its connection may be reused.
  void release(std::unique_ptr<internal::Slot> s, bool live);

  const Transport t;

 private:
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p);
  static void unlock(CURL*, curl_lock_data d, void* p);
  // Closes connections that have been idle for IdleConnTimeout, until the
  // pool goes.
  void reap();

  CURLSH* share = nullptr;
  static constexpr size_t kLocks = 8;
  std::array<std::mutex, kLocks> locks;
  std::mutex mu;
  // A plain condition variable and flag, not a stop token: waiting on a stop
  // token goes through the standard library's atomic waits, which MinGW's
  // GCC 12 builds without a futex and which can then miss the wake-up, so
  // that the pool's end waited for good for the reaper under Windows.
  std::condition_variable cv;
  bool stopping = false;                             // under mu
  std::deque<std::unique_ptr<internal::Slot>> idle;  // oldest first
  std::thread reaper;  // joined by the destructor before the rest goes
};

namespace internal {

// ---- One request on one connection (transfer.cpp) ----

// Sends `req` (one hop, no redirects followed) on a connection of `pool`
// kept under `key`, and returns once the response's header fields are in.
// When the response redirects, `redirect` receives the target, the
// connection goes back to the pool and the response has no body. Otherwise
// the body streams from the connection and, once closed, calls `cancel`
// (taken over) to end the request's own time-out.
Result<Response> roundTrip(const std::shared_ptr<Pool>& pool, const std::string& key,
                           const Context& parent, const Context& ctx, bool ownTimeout,
                           const Request& req, CancelFunc& cancel, std::string& redirect);

}  // namespace internal

}  // namespace vorn::net
