// The development account service: users kept in a folder, refresh and
// access tokens, game tickets and e-mail verification (the newest
// confirmation e-mail to each user is written to DIR/mail/ instead of being
// sent), with switches that make it misbehave for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorn::devserver {

namespace fs = std::filesystem;

struct Faults {
  std::chrono::milliseconds slow{0};  // every account reply waits this long
  int failStatus = 0;                 // every account request answers this status
  int refreshStatus = 0;              // renewals answer this status
  bool nonJson = false;               // success replies carry a body that is no JSON
};

struct Lifetimes {
  std::chrono::seconds access{900};
  std::chrono::seconds refresh{30 * 24 * 3600};
  std::chrono::seconds ticket{120};
};

// Checks a password against its stored Argon2id hash.
bool checkPassword(const std::string& encoded, const std::string& password);
using PasswordCheck = std::function<bool(const std::string& encoded, const std::string& password)>;

// The hash an unknown login's password is checked against: a hash of a
// random password with the cost of every stored one, so that a refusal takes
// as long whether or not the login exists.
extern const char* const kDummyPasswordHash;

class Accounts {
 public:
  explicit Accounts(fs::path dataDir, Lifetimes life = {}, PasswordCheck check = checkPassword);

  // Adds or replaces a user; the password is kept only as an Argon2id hash.
  Status addUser(const std::string& login, const std::string& email, const std::string& password,
                 const std::vector<std::string>& entitlements);

  void addRoutes(httplib::Server& srv, const Faults& faults);

  // The login an access token belongs to, when it is valid now.
  std::optional<std::string> accessOwner(const std::string& token);

 private:
  Status load();
  Status saveTokens();  // mu_ held
  Result<nlohmann::json> readUser(const std::string& login);
  Status writeUser(const nlohmann::json& u);
  fs::path userFile(const std::string& login) const;
  fs::path mailFile(const std::string& login) const;
  Result<nlohmann::json> userWithVerifyToken(const std::string& token);  // mu_ held
  nlohmann::json accountOf(const nlohmann::json& u) const;
  nlohmann::json issue(const std::string& login);  // mu_ held

  fs::path dir_;
  Lifetimes life_;
  PasswordCheck check_;
  std::mutex mu_;
  nlohmann::json tokens_;  // {"refresh":{tok:{login,exp}}, "access":{...}, "tickets":{...}}
};

}  // namespace vorn::devserver
