// The account routes in process, with a password check the test watches.
#include "tools/devserver/accounts.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/support.h"

namespace vorn::devserver {
namespace {

using nlohmann::json;
using vorn::testing::HttpServer;
using vorn::testing::TempDir;

// What decides how long an Argon2 check takes: the variant, version and
// costs, and the lengths of salt and hash. "$argon2id$v=19$m=..,t=..,p=..$"
// followed by the lengths of the two base64 parts.
std::string costOf(const std::string& encoded) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = encoded.find('$', at)) != std::string::npos; at = next + 1)
    parts.push_back(encoded.substr(at, next - at));
  parts.push_back(encoded.substr(at));
  if (parts.size() != 6) return "malformed: " + encoded;
  return parts[1] + "$" + parts[2] + "$" + parts[3] + "$" + std::to_string(parts[4].size()) + "$" +
         std::to_string(parts[5].size());
}

struct Service {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> checked;  // the stored hash of each password check
  Accounts accounts{dir.path(), {}, [this](const std::string& encoded, const std::string& pw) {
                      std::lock_guard lk(mu);
                      checked.push_back(encoded);
                      return checkPassword(encoded, pw);
                    }};
  HttpServer http;  // after `accounts`: its handlers use it
  Service() {
    accounts.addRoutes(http.server(), Faults{});
    http.start();
  }
  int login(const std::string& login, const std::string& password) {
    httplib::Client c(http.url());
    auto r = c.Post("/auth/login", json{{"login", login}, {"password", password}}.dump(),
                    "application/json");
    return r ? r->status : -1;
  }
  std::vector<std::string> takeChecked() {
    std::lock_guard lk(mu);
    return std::exchange(checked, {});
  }
};

TEST(DevAccounts, EveryRefusedLoginCostsOneFullPasswordHash) {
  Service s;
  ASSERT_TRUE(s.accounts.addUser("ada", "ada@example.org", "correct horse", {"play"}));
  ASSERT_TRUE(s.accounts.addUser("bea", "bea@example.org", "other", {"play"}));
  ASSERT_TRUE(s.accounts.addUser("cy", "cy@example.org", "third", {"play"}));
  auto userFiles = [&] {
    std::map<std::string, fs::path> byLogin;
    for (const auto& e : fs::directory_iterator(s.dir / "users")) {
      auto b = platform::readFile(e.path());
      byLogin[json::parse(asText(*b))["login"]] = e.path();
    }
    return byLogin;
  }();
  auto ada = platform::readFile(userFiles["ada"]);
  ASSERT_TRUE(ada);
  const std::string realCost = costOf(json::parse(asText(*ada))["password"]);
  ASSERT_EQ(realCost.rfind("argon2id$v=19$", 0), 0u) << realCost;
  EXPECT_EQ(costOf(kDummyPasswordHash), realCost)
      << "the stand-in hash must cost what a stored one does";
  // A user file that is broken, and one whose hash is missing, count as
  // unknown logins.
  vorn::testing::writeFile(userFiles["bea"], "{ not json");
  vorn::testing::writeFile(userFiles["cy"], R"({"login": "cy", "password": ""})");

  struct Case {
    std::string login, password;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"ada", "correct horse", 200},
           {"ada", "wrong", 401},
           {"nobody", "correct horse", 401},
           {"bea", "other", 401},
           {"cy", "third", 401},
       }) {
    EXPECT_EQ(s.login(c.login, c.password), c.status) << c.login;
    auto checked = s.takeChecked();
    ASSERT_EQ(checked.size(), 1u) << c.login << ": one password check per login";
    EXPECT_EQ(costOf(checked[0]), realCost) << c.login;
  }
}

}  // namespace
}  // namespace vorn::devserver
