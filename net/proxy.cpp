// URLs and the proxies the environment names.
#include <cstdlib>

#include "net/internal.h"

namespace vorn::net {

using internal::lowerAscii;
using internal::UrlParts;

// Splits a URL into scheme, host and port, with scheme and host in lower case so that callers can
// compare them exactly. A part that libcurl cannot supply stays empty; only a URL that does not
// parse gives nullopt.
std::optional<UrlParts> internal::parseUrl(std::string_view url, unsigned flags, bool defaultPort) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string s(url);
  UrlParts p;
  // Schemes this libcurl was built without still parse, so that the caller
  // can name the scheme it refuses.
  bool ok =
      curl_url_set(u, CURLUPART_URL, s.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto part = [&](CURLUPart what, std::string& out, unsigned f) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, f) == CURLUE_OK && v) out = v;
    // curl_url_get allocates the text, so it is freed once copied; curl_free accepts null.
    curl_free(v);
  };
  if (ok) {
    part(CURLUPART_SCHEME, p.scheme, 0);
    part(CURLUPART_HOST, p.host, 0);
    part(CURLUPART_PORT, p.port, defaultPort ? CURLU_DEFAULT_PORT : 0);
  }
  curl_url_cleanup(u);
  if (!ok) return std::nullopt;
  for (auto& c : p.scheme) c = lowerAscii(c);
  for (auto& c : p.host) c = lowerAscii(c);
  return p;
}

namespace {

// Expects the host as parseUrl returns it: lower case, with the brackets of an IPv6 literal kept.
bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  // Dotted IPv4 in 127.0.0.0/8.
  int parts = 0, first = -1;
  size_t i = 0;
  // The bound includes host.size() so that an empty host or a trailing dot yields an empty segment
  // and is rejected.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto seg = host.substr(i, j - i);
    // At most three digits also keeps v at 999 or less, so it cannot overflow before the range
    // check.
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
  // When set, this hook replaces the process environment entirely. Unset and empty variables both
  // come back as "".
  if (t.Getenv) return t.Getenv(name).value_or("");
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

std::string internal::envAny(const Transport& t, std::string_view upper, std::string_view lower) {
  auto v = envValue(t, upper);
  // An upper-case variable that is set but empty does not hide the lower-case one.
  return v.empty() ? envValue(t, lower) : v;
}

std::string internal::hostPortOf(std::string_view url) {
  auto p = parseUrl(url);
  // Text that does not parse is returned whole, so a failure message still names something.
  if (!p) return std::string(url);
  return p->host + ":" + p->port;
}

namespace {

// Whether `ip` lies in the `bits`-bit prefix of `net`.
bool inPrefix(const internal::IP& ip, const internal::IP& net, int bits) {
  // Compares whole bytes, then the leading bits of the last one: for 12 bits the masks are 0xFF
  // and 0xF0. Zero bits match any address. Callers keep bits at 128 or less, within the 16 bytes.
  for (int k = 0; bits > 0; k++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip[static_cast<size_t>(k)] & mask) != (net[static_cast<size_t>(k)] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry against a host (brackets removed, lower case) and port.
bool entryCovers(std::string tok, std::string_view host, std::string_view port) {
  for (auto& c : tok) c = lowerAscii(c);
  // front() needs a non-empty entry, which noProxyFor ensures. Without its leading dot,
  // ".example.com" also covers example.com itself.
  if (tok.front() == '.') tok.erase(0, 1);
  if (tok.empty()) return false;
  // A port after the name: "[::1]:8080", "host:8080". An IPv6 literal
  // without brackets has more than one colon and no port.
  std::string entryPort;
  if (tok.front() == '[') {
    auto close = tok.find(']');
    if (close == std::string::npos) return false;
    std::string rest = tok.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      entryPort = rest.substr(1);
    }
    // For "[::1]:8080" the entry becomes "::1" and entryPort "8080", matching the bracketless host
    // passed in.
    tok = tok.substr(1, close - 1);
  } else if (auto colon = tok.find(':');
             colon != std::string::npos && tok.find(':', colon + 1) == std::string::npos) {
    entryPort = tok.substr(colon + 1);
    tok.erase(colon);
  }
  // Ports are compared as text, and an entry without one covers every port.
  if (!entryPort.empty() && entryPort != port) return false;
  // An entry such as ":8080" has no name left and covers nothing.
  if (tok.empty()) return false;

  if (auto slash = tok.find('/'); slash != std::string::npos) {
    // A CIDR range covers address literals only: names are not resolved.
    auto net = internal::parseIP(tok.substr(0, slash));
    auto ip = internal::parseIP(host);
    std::string_view b = std::string_view(tok).substr(slash + 1);
    if (!net || !ip || b.empty() || b.size() > 3) return false;
    int bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    // The family is read from the text, since both kinds of address share one 16-byte form.
    bool v4 = tok.find(':') == std::string::npos;
    if (bits > (v4 ? 32 : 128)) return false;
    return inPrefix(*ip, *net, v4 ? bits + 96 : bits);
  }
  // Two literals are compared as addresses, so different spellings of one IPv6 address still
  // match.
  if (auto a = internal::parseIP(tok), b = internal::parseIP(host); a && b) return *a == *b;
  if (host == tok) return true;
  // The suffix must start at a label boundary: "example.com" covers api.example.com, where a dot
  // precedes it, but not badexample.com.
  return host.size() > tok.size() && host.ends_with(tok) &&
         host[host.size() - tok.size() - 1] == '.';
}

}  // namespace

bool internal::noProxyFor(std::string_view host, std::string_view port, std::string_view noProxy) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  size_t i = 0;
  while (i < noProxy.size()) {
    // Commas, spaces and tabs all separate, so "a, b" produces an empty entry between the two,
    // skipped below.
    size_t j = noProxy.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = noProxy.size();
    std::string tok(noProxy.substr(i, j - i));
    i = j + 1;
    if (tok.empty()) continue;
    if (tok == "*") return true;
    if (entryCovers(std::move(tok), host, port)) return true;
  }
  return false;
}

std::string internal::proxyHostPort(std::string_view proxy) {
  auto p = parseUrl(proxy, CURLU_GUESS_SCHEME, false);
  if (!p || p->host.empty()) return std::string(proxy);
  // A proxy without a port is on libcurl's default for its scheme.
  if (p->port.empty()) p->port = p->scheme == "https" ? "443" : "1080";
  return p->host + ":" + p->port;
}

std::optional<Origin> OriginOf(std::string_view url) {
  auto p = internal::parseUrl(url);
  if (!p) return std::nullopt;
  return Origin{std::move(p->scheme), std::move(p->host), std::move(p->port)};
}

bool IsLoopbackHost(std::string_view host) {
  return isLoopback(host);
}

// An empty result means a direct connection, and Transfer::start passes it to libcurl as the final
// decision. Loopback hosts go direct whatever the environment says.
std::string ProxyFor(const Transport& t, std::string_view url) {
  auto p = internal::parseUrl(url);
  if (!p || isLoopback(p->host)) return "";
  std::string proxy;
  if (p->scheme == "https") {
    proxy = internal::envAny(t, "HTTPS_PROXY", "https_proxy");
  } else if (p->scheme == "http") {
    proxy = internal::envAny(t, "HTTP_PROXY", "http_proxy");
  } else {
    // Other schemes return before ALL_PROXY is consulted.
    return "";
  }
  if (proxy.empty()) proxy = internal::envAny(t, "ALL_PROXY", "all_proxy");
  if (proxy.empty()) return "";
  // NO_PROXY is applied last, so it overrides ALL_PROXY as well as the scheme's own variable.
  if (internal::noProxyFor(p->host, p->port, internal::envAny(t, "NO_PROXY", "no_proxy")))
    return "";
  return proxy;
}

}  // namespace vorn::net
