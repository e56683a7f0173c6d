// HTTP client over libcurl: environment proxies, HTTP/2 where offered, no
// automatic compression, per-client time-outs, cancellation by Context and
// response bodies that the caller pulls as a stream.
//
// Also the small request and response records that other HTTP code (the
// page's asset-server fallback) shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/text.h"

namespace vorn::net {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Header fields in the order they were added; names compare without regard
// to ASCII letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  // Adds a field, keeping any others of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of this name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Which peers a request may connect to.
enum class Reach {
  Any,
  // Public addresses only: no loopback, link-local, private, shared (CGNAT),
  // unspecified or IPv4-mapped forms of these. Checked on the address each
  // hop actually connects to, so neither a redirect nor a name that resolves
  // differently the second time gets past it. Through a proxy only a literal
  // address in the URL can be checked: the proxy resolves names.
  Public,
};

struct Request {
  std::string Method = "GET";
  // An absolute http(s) URL for the client; the path (with query) for the
  // asset-server fallback.
  std::string URL;
  Headers Header;
  Bytes Body;
  // The request is nothing without its credentials (a password or a token
  // in its body, its Authorization header): a redirect to another origin
  // fails it. Without this, an Authorization header is dropped on the way to
  // another origin and the request goes on.
  bool Secret = false;
  Reach Peers = Reach::Any;
  // How failures name the request after its method, for a caller that knows
  // better words than its URL ("game/channels/stable.json from
  // https://cdn.example/game"); empty: the quoted URL. A URL may also carry
  // a secret in its query, which this keeps out of messages.
  std::string Name;
};

struct Response {
  int StatusCode = 0;
  // The code, a blank and the reason phrase: "404 Not Found". HTTP/1 keeps
  // the server's phrase; HTTP/2 carries none, so the standard one is used.
  std::string Status;
  std::string Proto;  // "HTTP/1.1", "HTTP/2", ...
  Headers Header;
  int64_t ContentLength = -1;  // declared length, -1 when unknown
  // The address the last hop connected to ("127.0.0.1", "::1"); "" when it
  // went through a proxy, whose address says nothing about the server's.
  std::string PeerAddress;
  // The proxy the request went through as "host:port" (no credentials); ""
  // when it went direct.
  std::string Proxy;
  // Never null for responses from Client. Closing it (or dropping it)
  // releases the connection.
  Stream Body;
};

// The standard reason phrase of a status code, or "" for an unknown code.
std::string_view StatusText(int code);

// What ReadAll fails with when a body is longer than its limit.
extern const Error ErrTooLarge;

// Identity of a server that could not be reached: its name (or the proxy's)
// did not resolve, or no connection to it (or to the proxy) could be made.
// A server that took too long is TimedOut instead (base/error.h).
extern const Error ErrUnreachable;
// Identity of a failed TLS handshake: a certificate that does not verify, no
// common cipher, an unreadable trust file.
extern const Error ErrTLS;
// Identity of a connection that broke off after the request went out: reset,
// closed without an answer, or closed before the whole body came. Another
// try may well succeed.
extern const Error ErrConnectionLost;

// The payload of a failure whose server answered with a status the caller
// did not want (as<HTTPStatus>(err)): one record for every client of the
// client, so that callers decide by the code and never by the error's text.
struct HTTPStatus {
  int Code = 0;
};

// What a redirect fails with when it would carry credentials (an
// Authorization header, a secret body) to another origin, or lead from https
// to http.
extern const Error ErrRedirectRefused;
// What a request with Reach::Public fails with when its peer is not public.
extern const Error ErrAddressRefused;

// Whether `ip`, an IPv4 or IPv6 literal (brackets and a zone allowed), is a
// public address as Reach::Public means it; false when it is no literal.
bool IsPublicAddress(std::string_view ip);

// Reads a stream to its end. More than `limit` bytes fail with ErrTooLarge as
// soon as they arrive; the excess is neither read on nor held.
Result<Bytes> ReadAll(ReadCloser& r, size_t limit = SIZE_MAX);

// A Content-Range header's value: "bytes first-last/length", with "*" for
// an unknown length (-1) or, in a refusal, for the range (first and last -1).
struct ContentRange {
  int64_t first = -1, last = -1;
  int64_t length = -1;
};
// None when the value is none of these forms (or last is before first).
std::optional<ContentRange> ParseContentRange(std::string_view v);

// A stream over bytes held in memory.
Stream BytesBody(Bytes b);

// Transport settings of one client. The defaults are those of the content
// store's client.
struct Transport {
  Duration ConnectTimeout = 15s;
  Duration KeepAlive = 30s;
  Duration TLSHandshakeTimeout = 15s;
  // From the moment the request is written until the response's header
  // fields have arrived (per redirect hop). Zero: no limit.
  Duration ResponseHeaderTimeout = 30s;
  int MaxIdleConns = 64;
  int MaxIdleConnsPerHost = 32;
  Duration IdleConnTimeout = 90s;
  bool HTTP2 = true;
  // A response body stalls when, over StallTimeout spent waiting for it, fewer
  // than StallBytes arrive: the read then fails (a trickle counts as a stall).
  // Time the caller spends away from the body does not count. Zero: never.
  Duration StallTimeout = 30s;
  int64_t StallBytes = 1024;
  // Whole request, redirects and body reading included. Zero: none.
  Duration Timeout = 0ms;
  int MaxRedirects = 10;
  // Looks up the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
  // NO_PROXY and their lower-case forms). Unset: the process environment.
  std::function<std::optional<std::string>(std::string_view)> Getenv;
  // A PEM file of extra trust anchors; empty: the system's.
  std::string CAFile;
};

// Which proxy the environment names for `url`: "" for a direct connection.
// The scheme's own variable (HTTP_PROXY, HTTPS_PROXY), else ALL_PROXY; the
// upper-case variable wins over the lower-case one. Loopback hosts are never
// proxied, nor hosts that NO_PROXY exempts: a comma- or blank-separated list
// of "*", host names (each also covering its subdomains; a leading "."
// optional), IP addresses, CIDR ranges ("10.0.0.0/8", "fd00::/8") and
// "host:port" entries that exempt that port only. Names are matched as
// written in the URL; nothing is resolved.
std::string ProxyFor(const Transport& t, std::string_view url);

// A URL's scheme, host and port as the client reads them: scheme and host in
// lower case (an IPv6 literal keeps its brackets), the scheme's port filled
// in when the URL names none. Two URLs of one origin give equal values.
struct Origin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const Origin&) const = default;
};
// None when the URL does not parse.
std::optional<Origin> OriginOf(std::string_view url);
// Whether a host as OriginOf gives it names this machine's loopback
// interface: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// One client is meant to be shared: it keeps idle connections for reuse and
// is safe for concurrent requests from many threads. Response bodies may
// outlive the client.
class Client {
 public:
  explicit Client(Transport t = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the response's header fields have
  // arrived; the body is then pulled from Response::Body. Redirects are
  // followed within one origin (scheme, host and port) and to other origins
  // only without credentials; never from https to http. Failures name the
  // method and the request (Request::Name, else its URL), and the proxy
  // when one was used ("GET <request> via proxy host:port: ..."); a proxy
  // that cannot be reached or refuses the tunnel is named as the culprit.
  // Cancellation and deadlines of `ctx` stay recognisable with is().
  Result<Response> Do(const Context& ctx, Request req);
  Result<Response> Get(const Context& ctx, std::string url);

  const Transport& transport() const;

 private:
  std::shared_ptr<struct Pool> pool_;
};

}  // namespace vorn::net
