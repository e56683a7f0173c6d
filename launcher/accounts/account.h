// The account record the account service returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vorn::launcher {

struct AccountInfo {
  std::string ID;
  std::string Name;
  std::string Email;
  bool Verified = false;
  std::vector<std::string> Entitlements;

  // True when the account holds `ent` (letter case counts) or the master
  // right "admin". Nothing is needed for what asks no entitlement.
  bool Has(std::string_view ent) const {
    if (ent.empty()) return true;
    for (const auto& e : Entitlements) {
      if (e == ent || e == "admin") return true;
    }
    return false;
  }
  bool operator==(const AccountInfo&) const = default;
};

// The same rule for a possibly absent account: without one, only what asks
// no entitlement is granted.
inline bool accountHas(const AccountInfo* a, std::string_view ent) {
  if (ent.empty()) return true;
  return a && a->Has(ent);
}

// Reads an account leniently (member names in any letter case, unknown ones
// ignored); a member of the wrong type fails.
inline Status readAccount(const json::Json& v, AccountInfo& a) {
  if (v.is_null()) return {};
  if (auto st = json::expectObject(v, "account"); !st) return st;
  if (auto st = json::field(v, "id", a.ID); !st) return st;
  if (auto st = json::field(v, "name", a.Name); !st) return st;
  if (auto st = json::field(v, "email", a.Email); !st) return st;
  if (auto st = json::field(v, "verified", a.Verified); !st) return st;
  return json::field(v, "entitlements", a.Entitlements);
}

inline json::Ordered toJson(const AccountInfo& a) {
  json::Ordered o;
  o["id"] = a.ID;
  o["name"] = a.Name;
  o["email"] = a.Email;
  o["verified"] = a.Verified;
  o["entitlements"] = a.Entitlements;
  return o;
}

}  // namespace vorn::launcher
