/*
 * Turns text and bytes into other forms: quoted, escaped, trimmed, lower-cased, hex, base64 and
 * byte counts for people. Code that works on code points walks its input with decodeRune and
 * writes with appendRune. A length of 0 from decodeRune moves nothing forward, so each loop must
 * then stop or step over one byte itself. The hex and base64 decoders work on single bytes and
 * return an error that names the bad byte or its position.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace vorn {

namespace {

// Every stride-th code point from lo to hi, both included, is lowered by adding delta. The ranges
// must be sorted by lo and must not overlap, because lowerRune tests only one of them.
struct LowerRange {
  uint32_t lo, hi, stride;
  int32_t delta;
};
constexpr LowerRange kLower[] = {
#include "base/unicode_lower_table.inc"
};

uint32_t lowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Finds the first range that starts past r, so the one before it is the only candidate.
  auto it = std::upper_bound(std::begin(kLower), std::end(kLower), r,
                             [](uint32_t v, const LowerRange& lr) { return v < lr.lo; });
  if (it == std::begin(kLower)) return r;
  --it;
  // With stride 2 and lo 0x100, 0x102 is mapped, but 0x101 leaves a remainder of 1 and stays as it
  // is.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace

// The caller must pass i < s.size(), since the first byte is read without a check.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    // The length marks the failure, not the code point: a real NUL byte returns {0, 1}.
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeRune(s, i).second;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check r, so callers pass values that are already valid code points. U+00E9 becomes C3
// A9.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is enough for UTF-8, because all bytes of a longer sequence are 0x80 or
  // above and cannot match these ASCII characters.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Code points shown as escapes by quote(): controls, separators other than the
// plain space, unassigned surrogates/noncharacters and format characters that
// would make the text misleading.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi controls
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;     // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (n == 0) {
      // Only one byte is consumed, so a valid sequence right after a bad byte is still recognised.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i++;
      continue;
    }
    // Must come before the switch, whose cases go straight to the next round with continue.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (printable(r)) {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = decodeRune(s, b);
    // An invalid byte counts as text and ends the trimming, here and at the other end.
    if (n == 0 || !isSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t k = e - 1;
    while (k > b && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && e - k < 4) k--;
    // The rune must end exactly at e. For a trailing C2 A0, k steps back to C2 and n is 2, so both
    // bytes go; stray continuation bytes fail the test and stay.
    auto [r, n] = decodeRune(s, k);
    if (n == 0 || k + n != e || !isSpaceRune(r)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only a first guess, as a lower-case form may take a different number of bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    appendRune(out, lowerRune(r));
    i += n;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Spares two copies when the bytes are equal. Different lengths prove nothing, because
  // lower-casing can change the length.
  if (a.size() == b.size() && a == b) return true;
  return toLower(a) == toLower(b);
}

bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string hexEncode(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

namespace {
Error invalidHexByte(char c) {
  // Like %#U: the code point, and the character itself when it is printable.
  auto u = static_cast<uint8_t>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
  // The byte is read as the code point of the same value, so 0xE9 shows as é, written in two bytes
  // to keep the message valid UTF-8.
  if (u >= 0x20 && u != 0x7F && !(u >= 0x80 && u <= 0xA0)) {
    std::string ch;
    appendRune(ch, u);
    text += fmt::format(" '{}'", ch);
  }
  return Error(std::move(text));
}
}  // namespace

Result<Bytes> hexDecode(std::string_view s) {
  Bytes out(s.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size, since size - 1 would wrap round on empty input.
  for (; i + 1 < s.size(); i += 2) {
    int a = hexValue(s[i]), b = hexValue(s[i + 1]);
    if (a < 0) return fail(invalidHexByte(s[i]));
    if (b < 0) return fail(invalidHexByte(s[i + 1]));
    out[i / 2] = static_cast<uint8_t>(a << 4 | b);
  }
  // A bad last digit is reported ahead of the odd length: "abg" complains about g, "abc" about the
  // length.
  if (s.size() % 2 == 1) {
    if (hexValue(s[i]) < 0) return fail(invalidHexByte(s[i]));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64encode(std::span<const uint8_t> b, const char* alpha, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest) {
    // Missing bytes count as zero bits. The single byte 0x4D gives the indexes 19 and 16, so "TQ",
    // followed by "==" when padding is asked for.
    uint32_t v = b[i] << 16 | (rest == 2 ? b[i + 1] << 8 : 0);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Strict decoding: every character must belong to the alphabet, padding (when
// required) must be complete, and unused trailing bits must be zero.
Result<Bytes> b64decode(std::string_view s, const char* alpha, bool pad) {
  std::array<int8_t, 256> val;
  val.fill(-1);
  // Inverts the alphabet, so a character of the other variant stays at -1 and is refused.
  for (int i = 0; i < 64; i++) val[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  auto bad = [](size_t at) {
    return fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int nbits = 0;
  size_t i = 0, nchars = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '=') break;
    int v = val[static_cast<uint8_t>(c)];
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    nbits += 6;
    nchars++;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> nbits));
      // Keeps only the bits not yet written out, so acc cannot overflow and ends up holding the
      // unused trailing bits.
      acc &= (1u << nbits) - 1;
    }
  }
  size_t rem = nchars % 4;
  // A single character left over carries six bits, too few for a byte.
  if (rem == 1) return bad(i);
  if (i < s.size()) {  // padding
    if (!pad) return bad(i);
    // Two leftover characters need "==", three need "="; after complete groups any padding is an
    // error.
    size_t want = rem == 2 ? 2 : rem == 3 ? 1 : 0;
    if (want == 0) return bad(i);
    for (size_t k = 0; k < want; k++) {
      if (i + k >= s.size() || s[i + k] != '=') return bad(i + k);
    }
    // Nothing may follow the padding, not even a line break.
    if (i + want != s.size()) return bad(i + want);
  } else if (pad && rem != 0) {
    return bad(s.size());
  }
  // "TQ" leaves 0 and passes; "TR" would give the same byte but leaves 1, so it is refused. Here i
  // is just past the last data character, which is the one reported.
  if (acc != 0) return bad(s.empty() ? 0 : i - 1);
  return out;
}
}  // namespace

std::string base64Encode(std::span<const uint8_t> b) { return b64encode(b, kStd, true); }
Result<Bytes> base64Decode(std::string_view s) { return b64decode(s, kStd, true); }
std::string base64UrlEncode(std::span<const uint8_t> b) { return b64encode(b, kUrl, false); }
Result<Bytes> base64UrlDecode(std::string_view s) { return b64decode(s, kUrl, false); }

}  // namespace vorn

namespace vorn {

// The largest unit that fits is chosen before rounding. Negative counts reach the last line, so
// -2048 gives "-2048 B".
std::string fmtBytes(int64_t n) {
  constexpr int64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
  auto d = static_cast<double>(n);
  if (n >= GiB) return fmt::format("{:.2f} GiB", d / static_cast<double>(GiB));
  if (n >= MiB) return fmt::format("{:.1f} MiB", d / static_cast<double>(MiB));
  if (n >= KiB) return fmt::format("{:.1f} KiB", d / static_cast<double>(KiB));
  return fmt::format("{} B", n);
}

}  // namespace vorn
