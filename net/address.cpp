// IP literals and which of them are public, for requests that must not
// reach the machine itself or the networks around it.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/internal.h"

namespace vorn::net {

namespace {

std::optional<uint32_t> parseV4(std::string_view s) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    auto seg = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // An empty part means a leading, trailing or doubled dot. Three digits at most keep n within
    // 999, so it cannot overflow before the range test.
    if (seg.empty() || seg.size() > 3) return std::nullopt;
    unsigned n = 0;
    for (char c : seg) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + unsigned(c - '0');
    }
    if (n > 255) return std::nullopt;
    v = (v << 8) | n;
    parts++;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // A fifth part would have shifted the first out of v, so only the count tells 9.1.2.3.4 from
  // 1.2.3.4.
  if (parts != 4) return std::nullopt;
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit groups of one side of "::"; a dotted IPv4 tail counts as two.
bool parseGroups(std::string_view s, bool last, std::vector<uint16_t>& out) {
  // A side may be empty, as before the gap in ::1; parseV6 checks the number of groups.
  if (s.empty()) return true;
  size_t i = 0;
  while (true) {
    size_t j = s.find(':', i);
    auto g = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (j == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
      auto v4 = parseV4(g);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>(*v4 >> 16));
      out.push_back(static_cast<uint16_t>(*v4 & 0xFFFF));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      int d = hexDigit(c);
      if (d < 0) return false;
      v = v * 16 + unsigned(d);
    }
    out.push_back(static_cast<uint16_t>(v));
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::optional<internal::IP> parseV6(std::string_view s) {
  std::vector<uint16_t> head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parseGroups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // Searching from gap + 1, not gap + 2, refuses ::: as well as a second gap further on.
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parseGroups(s.substr(0, gap), false, head) || !parseGroups(s.substr(gap + 2), true, tail))
      return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  internal::IP ip{};
  for (size_t k = 0; k < head.size(); k++) {
    ip[2 * k] = static_cast<uint8_t>(head[k] >> 8);
    ip[2 * k + 1] = static_cast<uint8_t>(head[k]);
  }
  // The tail is laid against the end of the zeroed address, which leaves the gap as zeros: the
  // single group of ::1 goes to bytes 14 and 15.
  for (size_t k = 0; k < tail.size(); k++) {
    size_t at = 16 - 2 * (tail.size() - k);
    ip[at] = static_cast<uint8_t>(tail[k] >> 8);
    ip[at + 1] = static_cast<uint8_t>(tail[k]);
  }
  return ip;
}

bool publicV4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8)        // "this network", 0.0.0.0 among it
           || in(0x7F000000, 8)     // loopback
           || in(0x0A000000, 8)     // private
           || in(0xAC100000, 12)    // private
           || in(0xC0A80000, 16)    // private
           || in(0xA9FE0000, 16)    // link-local
           || in(0x64400000, 10));  // shared address space (carrier-grade NAT)
}

}  // namespace

std::optional<internal::IP> internal::parseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // The zone goes after the brackets, so [fe80::1%eth0] is read as fe80::1.
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseV4(s);
    if (!v4) return std::nullopt;
    IP ip{};
    // Stored as ::ffff:a.b.c.d, so both spellings give the same 16 bytes and isPublic needs one
    // IPv4 branch.
    ip[10] = ip[11] = 0xFF;
    for (int k = 0; k < 4; k++) ip[12 + k] = static_cast<uint8_t>(*v4 >> (24 - 8 * k));
    return ip;
  }
  return parseV6(s);
}

bool internal::isPublic(const IP& ip) {
  bool zero10 = true;
  for (int k = 0; k < 10; k++) zero10 = zero10 && ip[k] == 0;
  if (zero10 && ip[10] == 0xFF && ip[11] == 0xFF) {
    // IPv4, or its IPv4-mapped IPv6 form: the same host either way.
    return publicV4(uint32_t(ip[12]) << 24 | uint32_t(ip[13]) << 16 | uint32_t(ip[14]) << 8 |
                    ip[15]);
  }
  bool zero15 = zero10 && ip[10] == 0 && ip[11] == 0 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0;
  if (zero15 && (ip[15] == 0 || ip[15] == 1)) return false;   // unspecified, loopback
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if ((ip[0] & 0xFE) == 0xFC) return false;                   // unique local fc00::/7
  return true;
}

// No name is looked up: text that is not an IP literal, such as a host name, gives false.
bool IsPublicAddress(std::string_view ip) {
  auto p = internal::parseIP(ip);
  return p && internal::isPublic(*p);
}

}  // namespace vorn::net
