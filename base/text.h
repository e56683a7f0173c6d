// Text helpers: %q quoting, trimming, Unicode lower-casing, hex and base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

using Bytes = std::vector<uint8_t>;

// Double-quoted text with escapes, like printf's %q: \" \\ \n \t and the other
// C escapes, \xHH for control bytes and invalid UTF-8, \uHHHH or \UHHHHHHHH
// for non-printable code points; printable UTF-8 stays as it is.
std::string quote(std::string_view s);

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
