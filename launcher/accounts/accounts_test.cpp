// The account client against a hostile in-process server, the replies it
// reads, and the stored session.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "launcher/accounts/account_session.h"
#include "launcher/accounts/client.h"
#include "launcher/accounts/session.h"
#include "launcher/app.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace vorn::launcher {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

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

// The reply's member names come in mixed letter case and with an unknown "extra", so the accepted
// case also covers the lenient reading.
TEST(LoginResult, ExpiryMustBeRfc3339) {
  // `exp` is pasted in as raw JSON, quotes included, so a case can give a string, a bare number or
  // broken text.
  auto reply = [](std::string exp) {
    return R"({"ACCOUNT":{"Id":"u1","name":"Ada","email":"ada@example.org","verified":true,
      "entitlements":["play","beta"],"extra":1},"Refresh":"r1","access":"a1","accessExpires":)" +
           exp + "}";
  };
  // An offset and a fraction of a second are both accepted: 07:08:09.5 at +02:00 is 05:08:09 UTC,
  // and the half second does not show in unixSeconds.
  auto ok = readLoginResult(reply(R"("2030-05-06T07:08:09.5+02:00")"));
  ASSERT_TRUE(ok) << ok.error().text();
  // Compares every member of the account at once, the order of the entitlements included.
  EXPECT_EQ(ok->Account, (AccountInfo{"u1", "Ada", "ada@example.org", true, {"play", "beta"}}));
  EXPECT_EQ(ok->Refresh, "r1");
  EXPECT_EQ(ok->Access, "a1");
  EXPECT_EQ(ok->AccessExpires.unixSeconds, 1904274489);  // 05:08:09 UTC
  EXPECT_TRUE(readLoginResult(reply(R"("2030-05-06T07:08:09Z")")));
  for (std::string bad : {R"("2030-05-06 07:08:09")", R"("Mon, 06 May 2030 07:08:09 GMT")",
                          R"("1904627289")", "1904627289", R"("2030-05-06")", R"("")", "null0"}) {
    // The bare number is valid JSON of the wrong type, while null0 breaks the whole document; both
    // have to fail the read rather than leave a default expiry.
    EXPECT_FALSE(readLoginResult(reply(bad))) << bad;
  }
  // Not a reply at all.
  for (std::string bad : {"", "[]", "\"x\"", "{", R"({"account":[]})", R"({"refresh":5})"})
    EXPECT_FALSE(readLoginResult(bad)) << bad;
}

// "?" stands in for a failed read, which keeps a failure apart from a ticket that was read as
// empty.
TEST(Ticket, MemberInAnyLetterCase) {
  EXPECT_EQ(readTicket(R"({"ticket":"t1"})").value_or("?"), "t1");
  EXPECT_EQ(readTicket(R"({"TICKET":"t2","other":3})").value_or("?"), "t2");
  EXPECT_EQ(readTicket(R"({"TiCkEt":"t3"})").value_or("?"), "t3");
  // A reply without the member is a success with an empty ticket; AccountSession::gameTicket hands
  // that on as "no ticket" without logging an error.
  EXPECT_EQ(readTicket(R"({})").value_or("?"), "");
  EXPECT_FALSE(readTicket(""));
  // A member that is there but of the wrong type fails, unlike a missing one.
  EXPECT_FALSE(readTicket(R"({"ticket":7})"));
}

TEST(AccountInfo, HasWithAndWithoutAccount) {
  // The values follow the member order of AccountInfo: ID, Name, Email, Verified, Entitlements.
  // `admin` lists nothing but the master right, so a grant of "beta" can only come from that.
  AccountInfo admin{"1", "A", "", true, {"admin"}}, beta{"2", "B", "", true, {"Beta", "play"}};
  struct Case {
    const AccountInfo* a;
    std::string ent;
    bool want;
  };
  // The null account stands for a signed-out player: it is granted only the empty entitlement.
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
  // The site loses one trailing slash, as the service's base address does, and an empty page name
  // leads to /account/ itself, with no doubled slash at its end.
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
  // One request as the server received it. A header that was not sent reads as an empty string.
  struct Seen {
    std::string method, path, body, contentType, userAgent, authorization;
  };
  // One handler takes a POST to any path, so the path the client built is checked from the record
  // and not by routing. The tests set the reply with answer() before they send, never while a
  // request is running.
  void SetUp() override {
    http_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a thread of the server while the test reads from its own, hence the
        // lock around the record.
        std::lock_guard lk(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent"),
                         req.get_header_value("Authorization")});
      }
      res.status = status_;
      // Without a phrase of the test's own the library supplies the standard one, which is where
      // "401 Unauthorized" in the cases below comes from.
      if (!reason_.empty()) res.reason = reason_;
      res.set_content(body_, contentType_);
    });
    http_.start();
  }
  // Sets the whole reply: type and reason fall back to their defaults on each call, so nothing is
  // carried over from the case before.
  void answer(int status, std::string body, std::string type = "application/json",
              std::string reason = "") {
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(type);
    reason_ = std::move(reason);
  }
  // Gives a copy, which stays valid when later requests make the vector grow. With nothing
  // recorded it is an empty Seen, so a comparison fails instead of reading past the end.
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
  // Declared last and so destroyed first, before the members its handler uses.
  vorn::testing::HttpServer http_;
};

TEST_F(Api, HeadersBodyAndAddress) {
  // The base ends in a slash on purpose; the recorded path below must not show a doubled one.
  AccountClient c(url() + "/v1/");
  answer(200, R"({"ticket":"t"})");
  auto r = c.api(Context::background(), "POST", "/auth/login", "",
                 ApiBody{{"password", " p w "}, {"login", "ada"}, {"client", "launcher"}}, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"ticket":"t"})");
  auto s = last();
  EXPECT_EQ(s.path, "/v1/auth/login");
  // The members go out sorted by name, not in the order given above, and the blanks around the
  // password are kept. Trimming is done by AccountSession::signIn, and for the login alone.
  EXPECT_EQ(s.body, R"({"client":"launcher","login":"ada","password":" p w "})");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.userAgent, "vorn-launcher-gui/" + std::string(launcherVersion()));
  EXPECT_EQ(s.authorization, "");

  // No body: still the JSON content type; a token goes as a bearer token.
  auto t = c.api(Context::background(), "POST", "/launcher/ticket", "acc-123", std::nullopt, true);
  ASSERT_TRUE(t) << t.error().text();
  s = last();
  // std::nullopt sends no body at all, not an empty JSON object.
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.authorization, "Bearer acc-123");
}

// The text of a refusal is the service's "error" member when there is one that is not empty,
// otherwise the status line. Code and field are kept even when the message is empty, as in the 403
// case.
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
    // A caller that does not want the reply's body must still get the full refusal, so both ways
    // have to give the same error.
    for (bool read : {true, false}) {
      auto r = cl.api(Context::background(), "POST", "/auth/refresh", "", ApiBody{{"refresh", "r"}},
                      read);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
      // AccountSession::renew decides by this type and its Status: a 401 ends the session, any
      // other error only puts it offline.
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
  // The body "oops!" is not JSON, so the text falls back to the status line, with the phrase as it
  // came over the wire.
  EXPECT_EQ(r.error().text(), "503 Resting a while");
  ASSERT_NE(as<ApiError>(r.error()), nullptr);
  EXPECT_EQ(as<ApiError>(r.error())->Status, 503);
}

// A reply that does not end is not held: the call fails once it passes the
// cap, for a success and a refusal alike (the refusal then reads as its
// status line).
TEST(ApiReply, EndlessBodyIsCutOff) {
  for (const std::string status : {"200 OK", "400 Bad Request"}) {
    // Counts what the server managed to write. It is atomic because the server's thread adds to it
    // while the test reads, and declared before the server so that it outlives it.
    std::atomic<size_t> sent{0};
    vorn::testing::RawServer raw([&](vorn::testing::RawConn& c) {
      if (c.readHead().empty()) return;
      // Announces 1,000,000,000 bytes and opens a JSON string that is never closed, so the part of
      // a refusal that was read cannot be parsed for a message.
      if (!c.write("HTTP/1.1 " + status +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n"
                   "{\"error\":\"")) {
        return;
      }
      // Blocks of 64 KiB, up to 64 MiB in all: 1024 writes if nobody stops them. The bound lets
      // the test end even if the client reads everything.
      const std::string block(64 << 10, 'x');
      while (sent < (size_t(64) << 20) && c.write(block)) sent += block.size();
    });
    AccountClient c(raw.url());
    auto r = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
    ASSERT_FALSE(r) << status;
    // A success cut short has to be an error, as its body is the result. A refusal is one already
    // and loses only its message.
    if (status == "200 OK") {
      EXPECT_EQ(r.error().text(), "the account service's reply is larger than 1 MiB");
    } else {
      EXPECT_EQ(r.error().text(), "400 Bad Request");
    }
    // The server stops short of 64 MiB only if a write failed, that is, once the client had
    // dropped the connection. The wide gap to the 1 MiB cap leaves room for what the socket
    // buffers take in.
    EXPECT_LT(sent.load(), size_t(64) << 20) << status << ": the client read on";
  }
}

// The client itself does not judge an empty 200; whether a body is needed is for the reader of the
// reply to say. A logout has nothing to read and must not fail over it.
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
  // Relies on nothing listening on this local port, so the connection fails before there is any
  // HTTP status.
  AccountClient c("http://127.0.0.1:1");
  auto r = c.api(Context::background(), "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_FALSE(r);
  // An ApiError here would make signIn show the error's own text instead of the sentence about the
  // unreachable server.
  EXPECT_EQ(as<ApiError>(r.error()), nullptr) << r.error().text();
  auto [ctx, cancel] = withCancel(Context::background());
  // Canceled before the call is made, so the outcome does not depend on timing.
  cancel();
  AccountClient d("http://127.0.0.1:9");
  auto q = d.api(ctx, "POST", "/auth/login", "", std::nullopt, true);
  ASSERT_FALSE(q);
  // The cause must still be found in the error, so that a caller can tell giving up from a network
  // failure.
  EXPECT_TRUE(is(q.error(), Canceled)) << q.error().text();
}

// A hostile service that sends its callers on with 307 or 308 keeps the
// password, the refresh token and the bearer token to itself: they go on only
// within its own origin.
TEST(ApiRedirect, CredentialsNeverLeaveTheOrigin) {
  struct Hit {
    std::string path, body, authorization;
  };
  // Guards `hits`, which handlers of both servers fill on their own threads.
  std::mutex mu;
  std::vector<Hit> hits;
  // Shared by the foreign server and the service's own /moved path, so a hit looks the same
  // wherever the call ended up.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    hits.push_back({req.path, req.body, req.get_header_value("Authorization")});
    res.set_content(R"({"ticket":"t"})", "application/json");
  };
  vorn::testing::HttpServer elsewhere;
  elsewhere.server().Post(".*", record);
  elsewhere.start();
  vorn::testing::HttpServer service;
  // Read with `code` by the redirect handler through references; both are set before each call,
  // when no request is under way.
  std::string to;  // where the service sends its callers
  int code = 307;
  service.server().Post("/v1/.*", [&](const httplib::Request& req, httplib::Response& res) {
    // Cuts off "/v1", three characters: with `to` ending in /moved, "/v1/auth/login" is sent on to
    // "/moved/auth/login".
    res.set_redirect(to + req.path.substr(3), code);
  });
  service.server().Post("/moved/.*", record);
  service.start();
  // Keeps the colon, so the text can be put straight after another host name.
  std::string port = service.url().substr(service.url().rfind(':'));

  struct Call {
    std::string path, token;
    std::optional<ApiBody> body;
  };
  // Each call carries something secret: the first three in the body, the last as a bearer token.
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
  // An origin is scheme, host and port, so a change of port or of host name alone is enough to
  // refuse, even where "localhost" leads to the same machine. Only the last target differs in
  // nothing but the path.
  std::vector<Where> wheres = {
      {"other port", elsewhere.url(), false},
      {"other host", "http://localhost" + port, false},
      {"same origin", service.url() + "/moved", true},
  };
  AccountClient c(service.url() + "/v1");
  for (const auto& w : wheres) {
    // Both statuses tell a client to repeat the method and the body unchanged, which would hand
    // the secrets to the new address.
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
          // Exactly one hit: the call was repeated at the new address once, and not sent twice.
          ASSERT_EQ(hits.size(), 1u);
          EXPECT_EQ(hits[0].path, "/moved" + call.path);
          // Serializes the body as the client does, members sorted by name, so the two texts can
          // be compared directly.
          EXPECT_EQ(hits[0].body, call.body ? json(*call.body).dump() : "");
          EXPECT_EQ(hits[0].authorization, call.token.empty() ? "" : "Bearer " + call.token);
        } else {
          ASSERT_FALSE(r);
          // A refused redirect must not pass for the service's own refusal.
          EXPECT_EQ(as<ApiError>(r.error()), nullptr) << r.error().text();
          // For the other host this text is what counts: the service has no handler for
          // "/auth/login" without a prefix, so `hits` would stay empty there even if the call had
          // been followed.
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
  // Built anew for each call, so a save and a later load have only the files in common.
  SessionPlace place() {
    return SessionPlace{tmp / "cfg" / "session.bin", tmp / "cfg" / "key", {}, false};
  }
  vorn::testing::TempDir tmp;
  // The sample the tests save. Token and name are distinctive enough to be searched for in the raw
  // file.
  StoredSession s{"refresh-tok-1", AccountInfo{"u1", "Ada", "ada@example.org", false, {"play"}}};
};

TEST_F(Session, RoundTripOwnerOnlyAndSealed) {
  ASSERT_TRUE(saveSession(place(), s));
  EXPECT_EQ(loadSession(place()), s);
  auto raw = platform::readFile(place().file);
  ASSERT_TRUE(raw);
  // Looks for the plain token in the sealed bytes; a round trip alone would succeed with an
  // unsealed file too.
  EXPECT_EQ(asText(*raw).find("refresh-tok-1"), std::string_view::npos) << "kept in the clear";
  EXPECT_EQ(asText(*raw).find("Ada"), std::string_view::npos) << "kept in the clear";
  // The save goes through a temporary file, which must not be left beside the real one.
  EXPECT_FALSE(fs::exists(place().file.string() + ".tmp"));
#ifndef _WIN32
  // Masked to the read, write and execute bits, so the comparison is with mode 0600 exactly. The
  // key file needs the same: whoever reads both files could open the session.
  EXPECT_EQ(fs::status(place().file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(place().keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A second save replaces the first; none deletes the file.
  s.Refresh = "refresh-tok-2";
  ASSERT_TRUE(saveSession(place(), s));
  EXPECT_EQ(loadSession(place())->Refresh, "refresh-tok-2");
  // Saving no session deletes the file. This is how AccountSession::flush records a sign-out, when
  // stored_ is empty.
  ASSERT_TRUE(saveSession(place(), std::nullopt));
  EXPECT_FALSE(fs::exists(place().file));
  EXPECT_EQ(loadSession(place()), std::nullopt);
}

// loadSession has one answer for all damage: no session, and the file left as it is.
TEST_F(Session, UnusableFilesGiveNoneAndStay) {
  // Seals with the key file the session itself uses, so a case is wrong only in its entropy or its
  // text and not in its key.
  auto seal = [&](std::string_view text, std::string_view entropy) {
    auto b = platform::protectData(asBytes(text), entropy,
                                   platform::KeyPlace{place().keyFile, false, {}});
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : Bytes{};
  };
  // Has to come first: it leaves a good block to cut in half and to restore at the end.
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
    // Compared byte for byte, since a load that deleted or rewrote the file would destroy
    // something that might be readable later.
    EXPECT_EQ(*after, c.content) << c.name << ": the file was touched";
  }
  // The same entropy and key read a good block back.
  ASSERT_TRUE(platform::writeFileAtomic(place().file, good));
  // Shows that the failures above came from the contents and not from a key lost or replaced along
  // the way.
  EXPECT_EQ(loadSession(place()), s);
}

// ---- the session object ----------------------------------------------------------

// An account service whose renewals wait until the test lets them answer.
// Each renewal answers the next refresh and access tokens, "r2"/"a2",
// "r3"/"a3", ...; the access tokens never expire.
class Service {
 public:
  Service() {
    // Builds the reply with number n. The sign-in is number 1, so renewal n answers with n + 1:
    // the first gives "r2" and "a2".
    auto reply = [](int n) {
      return json{{"account", {{"name", "Ada"}, {"entitlements", {"play"}}}},
                  {"refresh", fmt::format("r{}", n)},
                  {"access", fmt::format("a{}", n)},
                  {"accessExpires", "2100-01-01T00:00:00Z"}}
          .dump();
    };
    http_.server().Post("/auth/login", [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply(1), "application/json");
    });
    http_.server().Post("/auth/refresh",
                        [this, reply](const httplib::Request& req, httplib::Response& res) {
                          std::unique_lock lk(mu_);
                          // Counted and announced before the wait, so waitRenewals returns while
                          // the request is still unanswered. The tests need that moment to cancel
                          // or sign out.
                          int n = ++renewals_;
                          sent_.push_back(json::parse(req.body).value("refresh", ""));
                          cv_.notify_all();
                          // The wait gives up the lock, so other handlers and the test can go on
                          // meanwhile. After 30 s it answers anyway, so a failed test cannot hang
                          // here for good.
                          cv_.wait_for(lk, 30s, [&] { return open_ >= n; });
                          res.set_content(reply(n + 1), "application/json");
                        });
    http_.server().Post("/auth/logout", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu_);
      loggedOut_.push_back(json::parse(req.body).value("refresh", ""));
      cv_.notify_all();
    });
    http_.start();
  }
  // Opens the gate for any handler still waiting, before the server is destroyed.
  ~Service() { answer(1000); }
  std::string url() const { return http_.url(); }
  // Lets the first `n` renewals answer.
  void answer(int n) {
    std::lock_guard lk(mu_);
    // Sets the total and adds nothing: after answer(1), answer(2) lets one more renewal through.
    open_ = n;
    cv_.notify_all();
  }
  bool waitRenewals(int n) {
    std::unique_lock lk(mu_);
    // Counts the renewals that arrived, answered or not.
    return cv_.wait_for(lk, 20s, [&] { return renewals_ >= n; });
  }
  bool waitLoggedOut(const std::string& refresh) {
    std::unique_lock lk(mu_);
    // Searches the whole list, as logouts may come from the test's thread and from a renewal's in
    // either order.
    return cv_.wait_for(lk, 20s,
                        [&] { return std::ranges::find(loggedOut_, refresh) != loggedOut_.end(); });
  }
  int renewals() {
    std::lock_guard lk(mu_);
    return renewals_;
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int renewals_ = 0, open_ = 0;
  std::vector<std::string> sent_, loggedOut_;
  vorn::testing::HttpServer http_;
};

// Starts each test signed in, with "r1" and "a1" held and "r1" on disk. As the tokens last until
// 2100, a renewal happens only when a test reports a token as refused.
class LiveSession : public Session {
 public:
  void SetUp() override {
    SessionOptions o;
    o.api = service.url();
    o.place = place();
    o.changed = [this](SessionChange c) {
      // The callback runs on the thread that made the change, which for a renewal is not the
      // test's.
      std::lock_guard lk(mu);
      changes.push_back(c);
    };
    session = std::make_unique<AccountSession>(std::move(o));
    ASSERT_TRUE(session->signIn(Context::background(), "ada", "pw"));
  }
  void TearDown() override {
    // The session's destructor joins the renewal thread, so the gate is opened first. The reset
    // happens here because `mu` and `changes` are declared after `session` and would be destroyed
    // before it, while a renewal may still call back into them.
    service.answer(1000);
    session.reset();
  }
  // Waits until `ok` holds; the file and the callback follow a renewal's
  // answer on the renewal's own thread.
  static bool eventually(const std::function<bool()>& ok) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool stored(const std::string& refresh) {
    return eventually([&] {
      // Reads the file and not the object, so it shows what a restart would find.
      auto s = loadSession(place());
      return s && s->Refresh == refresh;
    });
  }
  bool told(SessionChange c) {
    return eventually([&] {
      std::lock_guard lk(mu);
      return std::ranges::find(changes, c) != changes.end();
    });
  }

  Service service;
  std::unique_ptr<AccountSession> session;
  std::mutex mu;
  std::vector<SessionChange> changes;
};

// Every download worker finds its token refused at once: one renewal, and
// each worker gets its token; a refusal of a token already replaced sends
// none.
TEST_F(LiveSession, RefusedTokensRenewOnceForAllWorkers) {
  std::vector<std::future<std::string>> workers;
  // The first to get the lock starts the renewal and the others join it. A worker that comes after
  // its end finds "a2", which differs from the refused "a1", and takes that.
  for (int i = 0; i < 8; i++) {
    workers.push_back(std::async(std::launch::async,
                                 [&] { return session->storeToken(Context::background(), "a1"); }));
  }
  // Without the gate a quick answer could end the renewal before the others had a chance to join
  // it.
  ASSERT_TRUE(service.waitRenewals(1));
  service.answer(1);
  for (auto& w : workers) EXPECT_EQ(w.get(), "a2");
  EXPECT_EQ(service.renewals(), 1);
  // "a1" is no longer the token held, so the refusal is out of date and "a2" is returned without a
  // request.
  EXPECT_EQ(session->storeToken(Context::background(), "a1"), "a2");
  EXPECT_EQ(session->storeToken(Context::background(), ""), "a2");
  EXPECT_EQ(service.renewals(), 1);
  // The token held now refused as well: renewed again.
  service.answer(2);
  EXPECT_EQ(session->storeToken(Context::background(), "a2"), "a3");
  // The second renewal went out with the token the first one brought; sending "r1" again would
  // mean the rotation had been missed.
  EXPECT_EQ(service.sent(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(stored("r3"));
}

// A caller with a short budget stops waiting; the renewal it started goes on
// and its answer is kept, so the refresh token the service rotated is the
// one held and stored.
TEST_F(LiveSession, ARenewalOutlivesTheCallerThatGaveUp) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto waiting = std::async(std::launch::async, [&] { return session->storeToken(ctx, "a1"); });
  // The cancel must come after the request has reached the service: token() returns at once for a
  // context that is already done and would start no renewal.
  ASSERT_TRUE(service.waitRenewals(1));
  cancel();
  // storeToken turns the cancellation into an empty token, the same as having none.
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(session->view().account->Name, "Ada");
  service.answer(1);
  // A later caller joins the renewal still in flight or finds its token.
  EXPECT_EQ(session->accessToken(Context::background()).value_or("?"), "a2");
  EXPECT_EQ(service.renewals(), 1);
  EXPECT_TRUE(stored("r2"));
  EXPECT_TRUE(told(SessionChange::Renewed));
  auto v = session->view();
  // Giving up a wait is not a failed renewal: offline_ is set only by the renewal's own error.
  EXPECT_FALSE(v.offline);
  EXPECT_EQ(v.signInMessage, "");
}

// A renewal that answers after the player signed out concerns nobody: it is
// not adopted, and the service forgets the token it issued.
TEST_F(LiveSession, ARenewalAnsweredAfterSignOutIsDropped) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto waiting = std::async(std::launch::async, [&] { return session->storeToken(ctx, "a1"); });
  ASSERT_TRUE(service.waitRenewals(1));
  cancel();
  EXPECT_EQ(waiting.get(), "");
  // Sends the logout for "r1" itself and returns while the renewal is still held at the gate, so
  // the later answer finds no stored session.
  session->signOut();
  service.answer(1);
  EXPECT_TRUE(service.waitLoggedOut("r1"));
  // "r1" was given up by signOut, "r2" by the renewal's thread, which found the session gone and
  // returned the token it had just been issued.
  EXPECT_TRUE(service.waitLoggedOut("r2"));
  EXPECT_FALSE(session->signedIn());
  // No session gives a success with an empty token; "?" would mean an error.
  EXPECT_EQ(session->accessToken(Context::background()).value_or("?"), "");
  // signOut deleted the file, and a dropped answer is not followed by a save that could bring it
  // back.
  EXPECT_FALSE(fs::exists(place().file));
  // The orphan's logout comes after the point where an adopted answer is told.
  std::lock_guard lk(mu);
  EXPECT_EQ(std::ranges::find(changes, SessionChange::Renewed), changes.end());
}

}  // namespace
}  // namespace vorn::launcher
