// The account record the account service returns, as far as the launcher's
// core needs it before signing in exists.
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

  // True when the account holds `ent` or the master right "admin". Nothing
  // is needed for what asks no entitlement, whoever asks.
  bool Has(std::string_view ent) const {
    if (ent.empty()) return true;
    for (const auto& e : Entitlements) {
      if (e == ent || e == "admin") return true;
    }
    return false;
  }
  bool operator==(const AccountInfo&) const = default;
};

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
