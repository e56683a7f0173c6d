/*
 * Wraps nlohmann::json so that failures come back as error values and not as exceptions. parse()
 * produces the tree, member() looks up keys in it and the get() overloads copy out values of the
 * right type, leaving the target untouched on a mismatch.
 */
#include "base/json.h"

#include <sstream>

#include "base/text.h"

namespace vorn::json {

Result<Json> parse(std::string_view text, bool allowTrailing) {
  try {
    if (!allowTrailing) return Json::parse(text);
    // Read the first value only; what follows it is not examined.
    Json out;
    // The stream operator stops after one complete value, so "{} x" yields an empty object.
    std::istringstream in{std::string(text)};
    in >> out;
    return out;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> drop the tag
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return fail("json: " + msg);
  }
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // An exact key holding null counts as absent and ends the search, even if another spelling has a
  // value.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), key)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// The replace handler substitutes invalid UTF-8 in strings, where the default would throw.
std::string compact(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

std::string indented(const Ordered& v) {
  return v.dump(1, '\t', false, Ordered::error_handler_t::replace);
}

Status get(const Json& v, std::string& out) {
  if (!v.is_string()) return fail("json: cannot read " + std::string(v.type_name()) + " as a string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status get(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail("json: cannot read " + std::string(v.type_name()) + " as a boolean");
  out = v.get<bool>();
  return {};
}

Status get(const Json& v, double& out) {
  // Integers are accepted here as well and converted to double.
  if (!v.is_number()) return fail("json: cannot read " + std::string(v.type_name()) + " as a number");
  out = v.get<double>();
  return {};
}

Status expectObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return fail("json: cannot read " + std::string(v.type_name()) + " as " + std::string(what));
}

}  // namespace vorn::json
