// Text helpers: %q quoting, trimming, UTF-8, Unicode lower-casing, HTML
// escaping, hex and base64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn {

using Bytes = std::vector<uint8_t>;

// Double-quoted text with escapes, like printf's %q: \" \\ \n \t and the other
// C escapes, \xHH for control bytes and invalid UTF-8, \uHHHH or \UHHHHHHHH
// for non-printable code points; printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// The one UTF-8 decoder: the code point of the sequence at s[i] and its
// length, or length 0 where no valid sequence starts (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF).
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of the code point `r`.
void appendRune(std::string& out, uint32_t r);
// Whether all of `s` is valid UTF-8.
bool isValidUtf8(std::string_view s);

// Text as HTML character data or a quoted attribute value: & < > " and '
// become references.
std::string htmlEscape(std::string_view s);

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view trim(std::string_view s);

// Unicode simple lower-case mapping over UTF-8; invalid bytes pass unchanged.
std::string toLower(std::string_view s);
// ASCII-only lower-casing, for protocol tokens.
std::string asciiLower(std::string_view s);
// Equal after Unicode lower-casing.
bool equalFold(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Each byte's value as a hexadecimal digit, or -1.
inline constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; i++) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; i++) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();
// The value of one hexadecimal digit (either case), or -1. A table: manifest
// decoding reads millions of digits through it.
inline int hexValue(char c) {
  return kHexValues[static_cast<uint8_t>(c)];
}

std::string hexEncode(std::span<const uint8_t> b);
// Errors: "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
Result<Bytes> hexDecode(std::string_view s);

// Standard base64 with padding.
std::string base64Encode(std::span<const uint8_t> b);
Result<Bytes> base64Decode(std::string_view s);
// URL-safe base64 without padding.
std::string base64UrlEncode(std::span<const uint8_t> b);
Result<Bytes> base64UrlDecode(std::string_view s);

// A byte count for people: "1.50 GiB", "3.2 MiB", "1.0 KiB", "1023 B".
std::string fmtBytes(int64_t n);

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vorn
