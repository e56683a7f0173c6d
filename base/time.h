// Points in time as our files write them: RFC 3339 text with optional
// fractional seconds and a zone offset that is kept for writing back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

struct Time {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;          // 0..999,999,999
  int32_t offsetMinutes = 0;  // zone offset east of UTC

  static Time now();  // UTC, with nanoseconds
  // Parses "2006-01-02T15:04:05.999999999Z07:00" forms; "Z" or "±hh:mm".
  static Result<Time> parse(std::string_view text);
  // Formats with trailing zeros of the fraction dropped; "Z" for UTC.
  std::string format() const;

  bool operator==(const Time&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vorn
