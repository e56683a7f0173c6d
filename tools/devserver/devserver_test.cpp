// vorn-devserver as a program: its command line, what it keeps on disk, its
// store with byte ranges, and the switches that make it misbehave.
#include <gtest/gtest.h>

#include <cstdlib>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::testing::Child;
using vorn::testing::runProgram;

fs::path devserver() {
  const char* bin = std::getenv("VORN_BIN_DIR");
  if (bin) return fs::path(bin) / "vorn-devserver";
  auto self = vorn::platform::executablePath();
  return self->parent_path().parent_path() / "bin" / "vorn-devserver";
}

class Devserver : public ::testing::Test {
 public:
  void SetUp() override {
    data = tmp / "data";
    auto r = runProgram(devserver(), {"--data", data.string(), "add-user", "Ada", "ada@example.org",
                                      "correct horse", "play, beta,"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string serve(std::vector<std::string> flags) {
    std::vector<std::string> args{"--data", data.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    child = std::make_unique<Child>(devserver().string(), args);
    EXPECT_TRUE(child->waitOut([](const std::string& l) { return l.starts_with("http://"); }))
        << child->err();
    auto lines = Child::split(child->out());
    return lines.empty() ? "" : lines.front();
  }
  httplib::Result login(const std::string& url, const std::string& password) {
    httplib::Client c(url);
    return c.Post("/auth/login", json{{"login", "ada"}, {"password", password}}.dump(),
                  "application/json");
  }
  vorn::testing::TempDir tmp;
  fs::path data;
  std::unique_ptr<Child> child;
};

TEST_F(Devserver, UsersKeepOnlyAHashAndReplacingOneEndsItsSessions) {
  std::string url = serve({});
  auto r = login(url, "correct horse");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json reply = json::parse(r->body);
  EXPECT_EQ(reply["account"]["entitlements"], json({"play", "beta"}));
  EXPECT_EQ(reply["account"]["name"], "Ada");

  int files = 0;
  for (const auto& e : fs::directory_iterator(data / "users")) {
    files++;
    auto b = vorn::platform::readFile(e.path());
    ASSERT_TRUE(b);
    std::string_view t = vorn::asText(*b);
    EXPECT_EQ(t.find("correct horse"), std::string_view::npos) << "password kept in the clear";
    EXPECT_NE(t.find("$argon2id$"), std::string_view::npos) << t;
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(files, 1);
  child.reset();

  // A new password: the old one fails, and so does the old session.
  auto add = runProgram(devserver(), {"--data", data.string(), "add-user", "ada", "ada@example.org",
                                      "new one", "play"});
  ASSERT_EQ(add.code, 0) << add.err;
  url = serve({});
  EXPECT_EQ(login(url, "correct horse")->status, 401);
  httplib::Client c(url);
  auto refresh =
      c.Post("/auth/refresh", json{{"refresh", reply["refresh"]}}.dump(), "application/json");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 401);
  EXPECT_EQ(login(url, "new one")->status, 200);
}

TEST_F(Devserver, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--listen", "127.0.0.1:0"}, 2, "--data DIR is required"},
           {{"--data", data.string(), "--bogus"}, 2, "unknown flag --bogus"},
           {{"--data", data.string(), "add-user", "x", "y"}, 2, "add-user needs"},
           {{"--data", data.string(), "add-user", "", "e", "p", "play"}, 1, "the login is empty"},
           {{"--data", data.string(), "--listen", "nonsense"}, 2, "--listen needs HOST:PORT"},
           {{"--data", data.string(), "--fail-status", "42"}, 2, "--fail-status needs a status"},
           {{"--data", data.string(), "--store", (tmp / "none").string()}, 2, "is not a folder"},
       }) {
    auto r = runProgram(devserver(), c.args, std::chrono::seconds(30));
    EXPECT_EQ(r.code, c.code) << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto help = runProgram(devserver(), {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("add-user"), std::string::npos);
}

TEST_F(Devserver, StoreServesByteRangesToTokenHolders) {
  fs::path store = tmp / "store";
  std::string content = vorn::testing::patternBytes(100000, 3);
  vorn::testing::writeFile(store / "p" / "packs" / "ab.pack", content);
  std::string url = serve({"--store", store.string(), "--store-auth"});
  std::string access = json::parse(login(url, "correct horse")->body)["access"];
  httplib::Client c(url);
  auto refused = c.Get("/store/p/packs/ab.pack", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto part = c.Get("/store/p/packs/ab.pack",
                    {{"Range", "bytes=1000-1999"}, {"Authorization", "Bearer " + access}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(1000, 1000));
  auto whole = c.Get("/store/p/packs/ab.pack", {{"Authorization", "Bearer " + access}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(c.Get("/store/p/missing", {{"Authorization", "Bearer " + access}})->status, 404);
}

TEST_F(Devserver, Misbehaviour) {
  struct Case {
    std::vector<std::string> flags;
    std::string path;
    int status;
    bool json;
  };
  for (const auto& c : std::vector<Case>{
           {{"--fail-status", "503"}, "/auth/login", 503, true},
           {{"--non-json"}, "/auth/login", 200, false},
           {{"--refresh-status", "500"}, "/auth/login", 200, true},
           {{"--refresh-status", "500"}, "/auth/refresh", 500, true},
           {{"--refresh-status", "401"}, "/auth/refresh", 401, true},
       }) {
    std::string url = serve(c.flags);
    httplib::Client cl(url);
    std::string body = c.path == "/auth/login"
                           ? json{{"login", "ada"}, {"password", "correct horse"}}.dump()
                           : json{{"refresh", "anything"}}.dump();
    auto r = cl.Post(c.path, body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.flags[0] << " " << c.path;
    EXPECT_EQ(!json::parse(r->body, nullptr, false).is_discarded(), c.json) << r->body;
    child.reset();
  }
}

}  // namespace
