// Reading the feed's text: XML, HTML character references, summaries, dates
// and the picture meta element of a post page.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>
#include <pugixml.hpp>

#include "base/text.h"
#include "launcher/news/news.h"
#include "manifest/hash.h"

namespace vorn::launcher::news {

namespace {

struct Entity {
  const char* name;
  uint32_t first, second;
};
constexpr Entity kEntities[] = {
#include "launcher/news/html_entities.inc"
};
// Names that may stand without ";" are at most this long ("frac12").
constexpr size_t kLongestBare = 6;
// And no name is longer than this, ";" included.
constexpr size_t kLongestName = 32;

const Entity* lookupEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || std::string_view(it->name) != name) return nullptr;
  return it;
}

// What browsers make of the C1 controls in a numeric reference: the
// characters of Windows-1252 at those places.
constexpr std::array<uint32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the reference at s[i] == '&' into `out`; returns how many bytes it
// took, or 0 when there is none.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    j++;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) j++;
    size_t start = j;
    uint64_t v = 0;
    while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
      char c = s[j];
      unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      // Saturate: any value past the last code point is replaced alike.
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);
      j++;
    }
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') j++;
    uint32_t c = static_cast<uint32_t>(v);
    if (c >= 0x80 && c <= 0x9F) {
      c = kC1[c - 0x80];
    } else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      c = 0xFFFD;
    }
    appendRune(out, c);
    return j - i;
  }
  while (j < s.size() && j - i - 1 < kLongestName && isAlnum(s[j])) j++;
  std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return 0;
  if (j < s.size() && s[j] == ';') {
    std::string withSemi(name);
    withSemi += ';';
    if (const Entity* e = lookupEntity(withSemi)) {
      appendRune(out, e->first);
      if (e->second) appendRune(out, e->second);
      return j + 1 - i;
    }
  }
  // The longest name that may stand without ";" ("&copy2026", "&ampx").
  for (size_t n = std::min(name.size(), kLongestBare); n >= 2; n--) {
    if (const Entity* e = lookupEntity(name.substr(0, n))) {
      appendRune(out, e->first);
      if (e->second) appendRune(out, e->second);
      return n + 1;
    }
  }
  return 0;
}

// The text of an element's own character data, CDATA included; the text of
// child elements is not part of it.
std::string ownText(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Code point boundaries: index of the n-th code point (or s.size()).
size_t codePointOffset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i++;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) i++;
    n--;
  }
  return i;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) n++;
  }
  return n;
}

// Case-sensitive as written; compiled once. Latin-1 mode: every byte is one
// character, so a page that is not valid UTF-8 still matches "[^>]".
struct Patterns {
  RE2 tag, propertyFirst, contentFirst;
  static RE2::Options opts() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  Patterns()
      : tag("<[^>]+>", opts()),
        propertyFirst(R"re(<meta[^>]+property=["']og:image["'][^>]+content=["']([^"']+)["'])re",
                      opts()),
        contentFirst(R"re(<meta[^>]+content=["']([^"']+)["'][^>]+property=["']og:image["'])re",
                     opts()) {}
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Index of `s` in `names`, letter case ignored, or -1.
template <size_t N>
int nameIndex(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; i++) {
    if (asciiLower(names[i]) == asciiLower(s)) return static_cast<int>(i);
  }
  return -1;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + n; k++) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

int daysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeRune(s, i).second;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t n = decodeOne(s, amp, out);
    if (n == 0) {
      out += '&';
      n = 1;
    }
    i = amp + n;
  }
  return out;
}

std::string summarize(std::string_view description) {
  std::string text = decodeEntities(description);
  RE2::GlobalReplace(&text, patterns().tag, "");
  text = validUtf8(trim(decodeEntities(text)));
  if (codePoints(text) <= kSummaryMax) return text;
  std::string cut(trim(std::string_view(text).substr(0, codePointOffset(text, kSummaryMax))));
  return cut + "\u2026";
}

std::string formatDate(std::string_view pubDate) {
  // "Mon, 02 Jan 2006 15:04:05 -0700", nothing more and nothing less.
  std::string_view s = pubDate;
  int day, year, hh, mm, ss, zh, zm;
  auto fail = [&] { return std::string(pubDate); };
  if (s.size() != 31) return fail();
  if (nameIndex(kDays, s.substr(0, 3)) < 0 || s.substr(3, 2) != ", ") return fail();
  if (!digits(s, 5, 2, day) || s[7] != ' ') return fail();
  int month = nameIndex(kMonths, s.substr(8, 3)) + 1;
  if (month == 0 || s[11] != ' ') return fail();
  if (!digits(s, 12, 4, year) || s[16] != ' ') return fail();
  if (!digits(s, 17, 2, hh) || s[19] != ':' || !digits(s, 20, 2, mm) || s[22] != ':' ||
      !digits(s, 23, 2, ss) || s[25] != ' ') {
    return fail();
  }
  if ((s[26] != '+' && s[26] != '-') || !digits(s, 27, 2, zh) || !digits(s, 29, 2, zm)) {
    return fail();
  }
  if (day < 1 || day > daysIn(month, year) || hh > 23 || mm > 59 || ss > 59 || zh > 23 || zm > 59) {
    return fail();
  }
  // The date as the feed states it, in its own zone: no conversion.
  return std::to_string(day) + " " + std::string(kMonths[month - 1]) + " " + std::to_string(year);
}

std::string findPicture(std::string_view page) {
  re2::StringPiece text(page.data(), page.size());
  std::string address;
  if (!RE2::PartialMatch(text, patterns().propertyFirst, &address) &&
      !RE2::PartialMatch(text, patterns().contentFirst, &address)) {
    return "";
  }
  return validUtf8(decodeEntities(address));
}

std::string storedName(std::string_view address) {
  auto sum = manifest::Sum(asBytes(address));
  std::string name = hexEncode(std::span(sum.b).first(12));
  // The last segment of the path: the query and fragment are not part of it,
  // or a picture ".../a.jpg?w=800" would be stored under an extension the
  // page's request (query split off) never names.
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return name;
  std::string ext = asciiLower(last.substr(dot));
  // Only letters and digits: the name goes into the page's addresses as it
  // is, and must come back from the browser unchanged.
  if (ext.size() < 2 || !std::all_of(ext.begin() + 1, ext.end(), isAlnum)) return name;
  return name + ext;
}

NewsItem makeItem(const FeedItem& f) {
  NewsItem it;
  it.Title = validUtf8(decodeEntities(f.title));
  it.URL = validUtf8(f.link);
  it.Date = validUtf8(formatDate(f.pubDate));
  it.Summary = summarize(f.description);
  return it;
}

Result<std::vector<FeedItem>> readFeed(std::string_view xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) {
    return fail(fmt::format("news: feed is not XML: {} at byte {}", r.description(), r.offset));
  }
  std::vector<FeedItem> out;
  auto channel = doc.document_element().child("channel");
  for (auto item : channel.children("item")) {
    FeedItem f;
    f.title = ownText(item.child("title"));
    f.link = ownText(item.child("link"));
    f.pubDate = ownText(item.child("pubDate"));
    f.description = ownText(item.child("description"));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vorn::launcher::news
