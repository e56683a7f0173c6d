// URLs and the proxies the environment names.
#include <cstdlib>

#include "net/internal.h"

namespace vorn::net {

using internal::lowerAscii;
using internal::UrlParts;

std::optional<UrlParts> internal::parseUrl(std::string_view url, unsigned flags) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string s(url);
  UrlParts p;
  // Schemes this libcurl was built without still parse, so that the caller
  // can name the scheme it refuses.
  bool ok =
      curl_url_set(u, CURLUPART_URL, s.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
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

namespace {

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

}  // namespace

std::string internal::envAny(const Transport& t, std::string_view upper, std::string_view lower) {
  auto v = envValue(t, upper);
  return v.empty() ? envValue(t, lower) : v;
}

std::string internal::hostPortOf(std::string_view url) {
  auto p = parseUrl(url);
  if (!p) return std::string(url);
  return p->host + ":" + p->port;
}

bool internal::noProxyFor(std::string_view host, std::string_view noProxy) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  size_t i = 0;
  while (i < noProxy.size()) {
    size_t j = noProxy.find_first_of(", ", i);
    if (j == std::string_view::npos) j = noProxy.size();
    std::string tok(noProxy.substr(i, j - i));
    i = j + 1;
    if (tok.empty()) continue;
    if (tok == "*") return true;
    if (tok.front() == '.') tok.erase(0, 1);
    if (tok.size() >= 2 && tok.front() == '[' && tok.back() == ']')
      tok = tok.substr(1, tok.size() - 2);
    for (auto& c : tok) c = lowerAscii(c);
    if (host == tok) return true;
    if (host.size() > tok.size() && host.ends_with(tok) &&
        host[host.size() - tok.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<Origin> OriginOf(std::string_view url) {
  auto p = internal::parseUrl(url);
  if (!p) return std::nullopt;
  return Origin{std::move(p->scheme), std::move(p->host), std::move(p->port)};
}

bool IsLoopbackHost(std::string_view host) {
  return isLoopback(host);
}

std::string ProxyFor(const Transport& t, std::string_view url) {
  auto p = internal::parseUrl(url);
  if (!p || isLoopback(p->host)) return "";
  if (p->scheme == "https") return internal::envAny(t, "HTTPS_PROXY", "https_proxy");
  if (p->scheme == "http") return internal::envAny(t, "HTTP_PROXY", "http_proxy");
  return "";
}

}  // namespace vorn::net
