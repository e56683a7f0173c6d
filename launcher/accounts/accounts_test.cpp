// The account client against a hostile in-process server, the replies it
// reads, and the stored session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>

#include <mutex>

#include "launcher/accounts/client.h"
#include "launcher/accounts/session.h"
#include "launcher/app.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace vorn::launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ApiAddress, OneTrailingSlashGoes) {
  struct Case {
    std::string base, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://acc.example/v1", "/auth/login", "https://acc.example/v1/auth/login"},
           {"https://acc.example/v1/", "/auth/login", "https://acc.example/v1/auth/login"},
           {"https://acc.example/v1//", "/auth/login", "https://acc.example/v1//auth/login"},
           {"https://acc.example", "/launcher/ticket", "https://acc.example/launcher/ticket"},
       })
    EXPECT_EQ(apiAddress(c.base, c.path), c.want) << c.base;
}

TEST(LoginResult, ExpiryMustBeRfc3339) {
  auto reply = [](std::string exp) {
    return R"({"ACCOUNT":{"Id":"u1","name":"Ada","email":"ada@example.org","verified":true,
      "entitlements":["play","beta"],"extra":1},"Refresh":"r1","access":"a1","accessExpires":)" +
           exp + "}";
  };
  auto ok = readLoginResult(reply(R"("2030-05-06T07:08:09.5+02:00")"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Account, (AccountInfo{"u1", "Ada", "ada@example.org", true, {"play", "beta"}}));
  EXPECT_EQ(ok->Refresh, "r1");
  EXPECT_EQ(ok->Access, "a1");
  EXPECT_EQ(ok->AccessExpires.unixSeconds, 1904274489);  // 05:08:09 UTC
  EXPECT_TRUE(readLoginResult(reply(R"("2030-05-06T07:08:09Z")")));
  for (std::string bad : {R"("2030-05-06 07:08:09")", R"("Mon, 06 May 2030 07:08:09 GMT")",
                          R"("1904627289")", "1904627289", R"("2030-05-06")", R"("")", "null0"}) {
    EXPECT_FALSE(readLoginResult(reply(bad))) << bad;
  }
  // Not a reply at all.
  for (std::string bad : {"", "[]", "\"x\"", "{", R"({"account":[]})", R"({"refresh":5})"})
    EXPECT_FALSE(readLoginResult(bad)) << bad;
}

TEST(Ticket, MemberInAnyLetterCase) {
  EXPECT_EQ(readTicket(R"({"ticket":"t1"})").value_or("?"), "t1");
  EXPECT_EQ(readTicket(R"({"TICKET":"t2","other":3})").value_or("?"), "t2");
  EXPECT_EQ(readTicket(R"({"TiCkEt":"t3"})").value_or("?"), "t3");
  EXPECT_EQ(readTicket(R"({})").value_or("?"), "");
  EXPECT_FALSE(readTicket(""));
  EXPECT_FALSE(readTicket(R"({"ticket":7})"));
}

TEST(AccountInfo, HasWithAndWithoutAccount) {
  AccountInfo admin{"1", "A", "", true, {"admin"}}, beta{"2", "B", "", true, {"Beta", "play"}};
  struct Case {
    const AccountInfo* a;
    std::string ent;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, "", true},
           {nullptr, "play", false},
           {&admin, "beta", true},
           {&admin, "", true},
           {&beta, "beta", false},  // letter case counts
           {&beta, "Beta", true},
           {&beta, "play", true},
           {&beta, "nightly", false},
       })
    EXPECT_EQ(accountHas(c.a, c.ent), c.want) << (c.a ? c.a->Name : "none") << " " << c.ent;
}

TEST(AccountNames, DeviceAndAccountPage) {
  EXPECT_EQ(deviceName("desk-7"), "VORN Launcher on desk-7");
  EXPECT_EQ(deviceName(""), "VORN Launcher");
  struct Case {
    std::string site, page, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://frost.example/", "register", "https://frost.example/account/register/"},
           {"https://frost.example", "forgot", "https://frost.example/account/forgot/"},
           {"https://frost.example/", "", "https://frost.example/account/"},
           {"https://frost.example//", "", "https://frost.example//account/"},
       })
    EXPECT_EQ(accountPageAddress(c.site, c.page), c.want) << c.site << " " << c.page;
}

// ---- one request against a server that answers what the test says ----------

class Api : public ::testing::Test {
 public:
  struct Seen {
    std::string method, path, body, contentType, userAgent, authorization;
  };
  void SetUp() override {
    http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent"),
                         req.get_header_value("Authorization")});
      }
      res.status = status_;
      if (!reason_.empty()) res.reason = reason_;
      res.set_content(body_, contentType_);
    });
    http_.start();
  }
  void answer(int status, std::string body, std::string type = "application/json",
              std::string reason = "") {
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(type);
    reason_ = std::move(reason);
  }
  Seen last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::string url() { return http_.url(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_, contentType_ = "application/json", reason_;
  vorn::testing::HttpServer http_;
};

TEST_F(Api, HeadersBodyAndAddress) {
  AccountClient c(url() + "/v1/");
  answer(200, R"({"ticket":"t"})");
  auto r = c.api(Context::background(), "POST", "/auth/login", "",
                 ApiBody{{"password", " p w "}, {"login", "ada"}, {"client", "launcher"}}, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"ticket":"t"})");
  auto s = last();
  EXPECT_EQ(s.path, "/v1/auth/login");
  EXPECT_EQ(s.body, R"({"client":"launcher","login":"ada","password":" p w "})");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.userAgent, "vorn-launcher-gui/" + std::string(launcherVersion()));
  EXPECT_EQ(s.authorization, "");

  // No body: still the JSON content type; a token goes as a bearer token.
  auto t = c.api(Context::background(), "POST", "/launcher/ticket", "acc-123", std::nullopt, true);
  ASSERT_TRUE(t) << t.error().text();
  s = last();
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.authorization, "Bearer acc-123");
}

TEST_F(Api, Refusals) {
  struct Case {
    std::string name;
    int status;
    std::string body, type, reason;
    std::string text, code, field;
  };
  for (const auto& c : std::vector<Case>{
           {"members", 400, R"({"error":"Enter your login.","code":"missing","field":"login"})",
            "application/json", "", "Enter your login.", "missing", "login"},
           {"not json", 401, "<html>no</html>", "text/html", "", "401 Unauthorized", "", ""},
           {"empty message", 403, R"({"error":"","code":"x"})", "application/json", "",
            "403 Forbidden", "x", ""},
           {"redirect kept", 304, "", "text/plain", "", "304 Not Modified", "", ""},
       }) {
    answer(c.status, c.body, c.type, c.reason);
    AccountClient cl(url());
    for (bool read : {true, false}) {
      auto r = cl.api(Context::background(), "POST", "/auth/refresh", "", ApiBody{{"refresh", "r"}},
                      read);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
      const auto* e = as<ApiError>(r.error());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Status, c.status) << c.name;
      EXPECT_EQ(e->Code, c.code) << c.name;
      EXPECT_EQ(e->Field, c.field) << c.name;
      // The same status in the form the store and the news share.
      const auto* st = as<net::HTTPStatus>(r.error());
      ASSERT_NE(st, nullptr) << c.name;
      EXPECT_EQ(st->Code, c.status) << c.name;
    }
  }
}

// The status line is the server's own, reason phrase included.
TEST(ApiStatusLine, ServersOwnPhrase) {
  vorn::testing::RawServer raw([](vorn::testing::RawConn& c) {
    if (c.readHead().empty()) return;
    (void)c.write("HTTP/1.1 503 Resting a while\r\nContent-Length: 5\r\n\r\noops!");
  });
  AccountClient c(raw.url());
  auto r = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "503 Resting a while");
  ASSERT_NE(as<ApiError>(r.error()), nullptr);
  EXPECT_EQ(as<ApiError>(r.error())->Status, 503);
}

// A reply that does not end is not held: the call fails once it passes the
// cap, for a success and a refusal alike (the refusal then reads as its
// status line).
TEST(ApiReply, EndlessBodyIsCutOff) {
  for (const std::string status : {"200 OK", "400 Bad Request"}) {
    std::atomic<size_t> sent{0};
    vorn::testing::RawServer raw([&](vorn::testing::RawConn& c) {
      if (c.readHead().empty()) return;
      if (!c.write("HTTP/1.1 " + status +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n"
                   "{\"error\":\"")) {
        return;
      }
      const std::string block(64 << 10, 'x');
      while (sent < (size_t(64) << 20) && c.write(block)) sent += block.size();
    });
    AccountClient c(raw.url());
    auto r = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
    ASSERT_FALSE(r) << status;
    if (status == "200 OK") {
      EXPECT_EQ(r.error().text(), "the account service's reply is larger than 1 MiB");
    } else {
      EXPECT_EQ(r.error().text(), "400 Bad Request");
    }
    EXPECT_LT(sent.load(), size_t(64) << 20) << status << ": the client read on";
  }
}

TEST_F(Api, EmptySuccessIsAnErrorOnlyWhenRead) {
  answer(200, "");
  AccountClient c(url());
  auto read = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_TRUE(read);  // the body itself is empty; reading it as a reply fails
  EXPECT_FALSE(readLoginResult(*read));
  auto unread = c.api(Context::background(), "POST", "/auth/logout", "", std::nullopt, false);
  EXPECT_TRUE(unread) << unread.error().text();
}

TEST(ApiTransport, UnreachableAndCanceledAreNoRefusals) {
  AccountClient c("http://127.0.0.1:1");
  auto r = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(as<ApiError>(r.error()), nullptr) << r.error().text();
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  AccountClient d("http://127.0.0.1:9");
  auto q = d.api(ctx, "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_FALSE(q);
  EXPECT_TRUE(is(q.error(), Canceled)) << q.error().text();
}

// A hostile service that sends its callers on with 307 or 308 keeps the
// password, the refresh token and the bearer token to itself: they go on only
// within its own origin.
TEST(ApiRedirect, CredentialsNeverLeaveTheOrigin) {
  struct Hit {
    std::string path, body, authorization;
  };
  std::mutex mu;
  std::vector<Hit> hits;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    hits.push_back({req.path, req.body, req.get_header_value("Authorization")});
    res.set_content(R"({"ticket":"t"})", "application/json");
  };
  vorn::testing::HttpServer elsewhere;
  elsewhere.server().Post(".*", record);
  elsewhere.start();
  vorn::testing::HttpServer service;
  std::string to;  // where the service sends its callers
  int code = 307;
  service.server().Post("/v1/.*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(to + req.path.substr(3), code);
  });
  service.server().Post("/moved/.*", record);
  service.start();
  std::string port = service.url().substr(service.url().rfind(':'));

  struct Call {
    std::string path, token;
    std::optional<ApiBody> body;
  };
  std::vector<Call> calls = {
      {"/auth/login", "", ApiBody{{"login", "ada"}, {"password", "pw"}}},
      {"/auth/refresh", "", ApiBody{{"refresh", "rt"}}},
      {"/auth/logout", "", ApiBody{{"refresh", "rt"}}},
      {"/launcher/ticket", "acc", std::nullopt},
  };
  struct Where {
    std::string name, to;
    bool followed;
  };
  std::vector<Where> wheres = {
      {"other port", elsewhere.url(), false},
      {"other host", "http://localhost" + port, false},
      {"same origin", service.url() + "/moved", true},
  };
  AccountClient c(service.url() + "/v1");
  for (const auto& w : wheres) {
    for (int status : {307, 308}) {
      for (const auto& call : calls) {
        SCOPED_TRACE(w.name + " " + std::to_string(status) + " " + call.path);
        to = w.to;
        code = status;
        {
          std::lock_guard lk(mu);
          hits.clear();
        }
        auto r = c.api(Context::background(), "POST", call.path, call.token, call.body, true);
        std::lock_guard lk(mu);
        if (w.followed) {
          ASSERT_TRUE(r) << r.error().text();
          ASSERT_EQ(hits.size(), 1u);
          EXPECT_EQ(hits[0].path, "/moved" + call.path);
          EXPECT_EQ(hits[0].body, call.body ? json(*call.body).dump() : "");
          EXPECT_EQ(hits[0].authorization, call.token.empty() ? "" : "Bearer " + call.token);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(as<ApiError>(r.error()), nullptr) << r.error().text();
          EXPECT_THAT(r.error().text(), ::testing::HasSubstr("redirect to another origin refused"));
          EXPECT_TRUE(hits.empty());
        }
      }
    }
  }
}

// ---- the session file ----------------------------------------------------------

class Session : public ::testing::Test {
 public:
  SessionPlace place() {
    return SessionPlace{tmp / "cfg" / "session.bin", tmp / "cfg" / "key", {}, false};
  }
  vorn::testing::TempDir tmp;
  StoredSession s{"refresh-tok-1", AccountInfo{"u1", "Ada", "ada@example.org", false, {"play"}}};
};

TEST_F(Session, RoundTripOwnerOnlyAndSealed) {
  ASSERT_TRUE(saveSession(place(), s));
  EXPECT_EQ(loadSession(place()), s);
  auto raw = platform::readFile(place().file);
  ASSERT_TRUE(raw);
  EXPECT_EQ(asText(*raw).find("refresh-tok-1"), std::string_view::npos) << "kept in the clear";
  EXPECT_EQ(asText(*raw).find("Ada"), std::string_view::npos) << "kept in the clear";
  EXPECT_FALSE(fs::exists(place().file.string() + ".tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(place().file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(place().keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A second save replaces the first; none deletes the file.
  s.Refresh = "refresh-tok-2";
  ASSERT_TRUE(saveSession(place(), s));
  EXPECT_EQ(loadSession(place())->Refresh, "refresh-tok-2");
  ASSERT_TRUE(saveSession(place(), std::nullopt));
  EXPECT_FALSE(fs::exists(place().file));
  EXPECT_EQ(loadSession(place()), std::nullopt);
}

TEST_F(Session, UnusableFilesGiveNoneAndStay) {
  auto seal = [&](std::string_view text, std::string_view entropy) {
    auto b = platform::protectData(asBytes(text), entropy,
                                   platform::KeyPlace{place().keyFile, false, {}});
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : Bytes{};
  };
  ASSERT_TRUE(saveSession(place(), s));
  auto good = *platform::readFile(place().file);
  struct Case {
    std::string name;
    Bytes content;
  };
  std::vector<Case> cases{
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"another entropy",
       seal(R"({"refresh":"x","account":{"name":"Ada"}})", "vorn-launcher-other!!")},
      {"empty refresh", seal(R"({"refresh":"","account":{"name":"Ada"}})", kSessionEntropy)},
      {"no refresh", seal(R"({"account":{"name":"Ada"}})", kSessionEntropy)},
      {"not json", seal("refresh=x", kSessionEntropy)},
      {"clear text",
       Bytes(asBytes(R"({"refresh":"x"})").begin(), asBytes(R"({"refresh":"x"})").end())},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::writeFileAtomic(place().file, c.content));
    EXPECT_EQ(loadSession(place()), std::nullopt) << c.name;
    auto after = platform::readFile(place().file);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after, c.content) << c.name << ": the file was touched";
  }
  // The same entropy and key read a good block back.
  ASSERT_TRUE(platform::writeFileAtomic(place().file, good));
  EXPECT_EQ(loadSession(place()), s);
}

}  // namespace
}  // namespace vorn::launcher
