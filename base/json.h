// Lenient JSON reading and the two writing styles of our files.
//
// Reading: member names match without regard to letter case (an exact match
// wins), unknown members are ignored, and a missing or null member leaves the
// field as it was. Writing: compact, or indented with one tab per level, keys
// in the order they were added.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorn::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON value. Bytes after the first value are an error unless
// `allowTrailing` is set.
Result<Json> parse(std::string_view text, bool allowTrailing = false);

// The member named `key`, or nullptr when absent or null.
const Json* member(const Json& obj, std::string_view key);

std::string compact(const Ordered& v);
std::string indented(const Ordered& v);

// Reads a value into `out`; a type mismatch or an integer out of range fails.
Status get(const Json& v, std::string& out);
Status get(const Json& v, bool& out);
Status get(const Json& v, double& out);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Status get(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return fail("json: number " + v.dump() + " out of range");
    }
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return fail("json: number " + v.dump() + " out of range");
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return fail("json: number " + v.dump() + " out of range");
      }
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return fail("json: number " + v.dump() + " out of range");
      }
    }
    out = static_cast<T>(i);
    return {};
  }
  return fail("json: cannot read " + std::string(v.type_name()) + " as an integer");
}
template <class T>
Status get(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail("json: cannot read " + std::string(v.type_name()) + " as a list");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    auto st = get(v[i], items[i]);
    if (!st) return st;
  }
  out = std::move(items);
  return {};
}

// Reads member `key` of `obj` into `out` when it is present and not null.
template <class T>
Status field(const Json& obj, std::string_view key, T& out) {
  const Json* m = member(obj, key);
  if (!m) return {};
  auto st = get(*m, out);
  if (!st) return fail(wrap(st.error(), "field " + std::string(key) + ": "));
  return {};
}

// Requires `v` to be an object (a JSON null reads as an empty record).
Status expectObject(const Json& v, std::string_view what);

}  // namespace vorn::json
