/*
 * Converts between RFC 3339 text and seconds since 1970. parse checks the fields, gets a day
 * number from daysFromCivil and subtracts the zone offset, so unixSeconds is in UTC; format adds
 * the offset back and uses civilFromDays. Both day functions count in eras of 400 years, 146097
 * days each, with years that begin in March.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <chrono>

#include "base/text.h"

namespace vorn {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before, which puts the leap day at the year's end.
  // 1970-01-01 becomes era 4, yoe 369, doy 306 and doe 135080, and the result is 0.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Without the last term the era's final day, 146096,
  // would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  t.unixSeconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quote(s) + " as RFC 3339"); };
  int Y, M, D, h, m, sec;
  // The length test comes before the fixed positions are read; the shortest form, ending in Z, has
  // 20 characters.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // M is checked before it indexes mdays. A leap second, 60, is refused.
  if (M < 1 || M > 12 || D < 1 || D > mdays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 ||
      m > 59 || sec > 59) {
    return bad();
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    int frac = 0;
    digits(s, start, n, frac);
    // Scales to nanoseconds: ".5" becomes 500000000. Nine digits still fit an int.
    for (size_t k = n; k < 9; k++) frac *= 10;
    nanos = frac;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  t.unixSeconds = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - off * 60;
  t.nanos = nanos;
  t.offsetMinutes = off;
  return t;
}

std::string Time::format() const {
  int64_t local = unixSeconds + offsetMinutes * 60;
  // Rounds down before 1970: -1 gives day -1 and second 86399, which is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (nanos) {
    // Ends because nanos is not 0; 5000000 becomes "005".
    std::string f = fmt::format("{:09d}", nanos);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offsetMinutes == 0) {
    out += "Z";
  } else {
    // Splitting the absolute value keeps the sign in front: -90 gives "-01:30".
    int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

}  // namespace vorn
