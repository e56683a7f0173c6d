// Signing in, the stored session, renewal, tickets and sign-out, against the
// development account service run as a child process on a free loopback port.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <future>

#include "launcher/app_test_env.h"
#include "net/http.h"

namespace vorn::launcher::test {
namespace {

constexpr std::string_view kPassword = " pw 1 ";  // blanks belong to it

class Accounts : public AppEnv {
 public:
  void SetUp() override {
    AppEnv::SetUp();
    // The launcher's key goes to a key file in the test's profile, never to
    // the keyring of a developer's desktop session.
    setEnv("DBUS_SESSION_BUS_ADDRESS", nullptr);
    data = tmp / "service";
    brand.AccountRequired = true;
    brand.Website = "https://frost.example/";
    brand.Channels = {{"stable", "Stable", "For everyone.", "play"},
                      {"beta", "Beta", "Early builds.", "beta"}};
    auto ran = vorn::testing::runProgram(
        devserver(), {"--data", data.string(), "add-user", "ada", "ada@example.org",
                      std::string(kPassword), "play,beta"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    hooks.now = [clock = clock] {
      Time t = Time::now();
      if (int64_t at = clock->load()) t = Time{at, 0, 0};
      return t;
    };
    hooks.hostName = [] { return std::string("desk-7"); };
  }
  void TearDown() override {
    AppEnv::TearDown();
    server.reset();
  }

  static fs::path devserver() { return binDir() / "vorn-devserver"; }

  // Starts (or restarts) the service on the same users and tokens; the brand
  // points at it.
  void serve(std::vector<std::string> flags = {}) {
    server.reset();
    std::vector<std::string> args{"--data", data.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    server = std::make_unique<vorn::testing::Child>(devserver().string(), args);
    ASSERT_TRUE(server->waitOut([](const std::string& l) { return l.starts_with("http://"); }))
        << server->err();
    url = vorn::testing::Child::split(server->out()).front();
    brand.API = url;
  }

  // Requests the service has logged for `path` (one line each, once answered).
  int requests(const std::string& path) {
    int n = 0;
    for (const auto& l : vorn::testing::Child::split(server->out()))
      n += l.starts_with("POST " + path + " ");
    return n;
  }
  // Waits until the service has logged `n` requests for `path`.
  bool waitRequests(const std::string& path, int n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (requests(path) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  json tokens() { return json::parse(slurp(data / "tokens.json"), nullptr, false); }
  // The expiry of the newest access token, in seconds since 1970.
  int64_t accessExpiry() {
    int64_t e = 0;
    json t = tokens();
    for (auto& [k, v] : t["access"].items()) e = std::max(e, v["exp"].get<int64_t>());
    return e;
  }

  fs::path sessionFile() { return configDir(brand).value() / "session.bin"; }

  // Signs in through the page and waits for the account in the view.
  void signIn(size_t* from) {
    call("SignIn", json::array({"  ada \t", kPassword}));
    auto i = sh.waitEvent(
        [](const shell::Event& e) {
          return e.name == "view" && e.data && (*e.data)["account"].is_object();
        },
        *from, 20s);
    ASSERT_TRUE(i) << "no view with the account";
    *from = *i + 1;
  }

  // Closes the launcher as the player does; the next start() is a new one.
  void stop() {
    sh.close();
    app.reset();
    sh.reset();
  }

  // Starts a launcher, signs in through the page, waits for `landing` when
  // given, and closes it again: the session is then stored.
  void signInAndStop(const std::string& landing = "") {
    start();
    size_t from = 0;
    waitView("signin", &from);
    signIn(&from);
    if (!landing.empty()) waitView(landing, &from);
    stop();
  }

  // Checks a ticket the way a game does; the service answers once per ticket.
  json checkTicket(const std::string& ticket) {
    httplib::Client c(url);
    auto r = c.Post("/launcher/check", json{{"ticket", ticket}}.dump(), "application/json");
    if (!r) return json();
    return json{{"status", r->status}, {"body", json::parse(r->body, nullptr, false)}};
  }

  // Nothing secret reached the log: tokens, tickets and the password.
  void expectCleanLog(const std::vector<std::string>& extra = {}) {
    std::string log = logText();
    ASSERT_FALSE(log.empty());
    json t = tokens();
    std::vector<std::string> secrets = extra;
    secrets.push_back(std::string(kPassword));
    for (const char* kind : {"refresh", "access", "tickets"})
      for (auto& [k, v] : t[kind].items()) secrets.push_back(k);
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "in the log: " << s;
  }

  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(0);
  fs::path data;
  std::string url;
  std::unique_ptr<vorn::testing::Child> server;
};

TEST_F(Accounts, SignInTrimsTheLoginAndKeepsThePassword) {
  serve();
  start();
  size_t from = 0;
  json v = waitView("signin", &from);
  EXPECT_TRUE(v["accountRequired"]);
  // Every channel names a right: all are locked before signing in.
  for (auto& c : v["channels"]) EXPECT_TRUE(c["locked"]) << c.dump();

  EXPECT_EQ(callError("SignIn", json::array({"ada", "pw 1"})), "Wrong login or password.");
  EXPECT_EQ(callError("SignIn", json::array({"", "x"})), "Enter your login.");
  EXPECT_FALSE(fs::exists(sessionFile()));

  signIn(&from);
  v = json::parse(toJson(app->View()).dump());
  EXPECT_EQ(v["account"]["name"], "ada");
  EXPECT_EQ(v["account"]["entitlements"], json({"play", "beta"}));
  for (auto& c : v["channels"]) EXPECT_FALSE(c["locked"]) << c.dump();
  EXPECT_EQ(fs::status(sessionFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The refresh that follows a sign-in finds no store: signed in, offline store.
  waitView("offline", &from);
  EXPECT_NE(logText().find("signed in as ada"), std::string::npos);
  expectCleanLog();
}

TEST_F(Accounts, SignInFailuresTellThePlayer) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string want;
  };
  const std::string unreachable = "The account server cannot be reached. Check your connection.";
  for (const auto& c : std::vector<Case>{
           {"refused by the service",
            {"--fail-status", "500"},
            "The account service is having trouble."},
           {"not JSON", {"--non-json"}, unreachable},
           {"gone", {}, unreachable},
       }) {
    serve(c.flags);
    if (c.name == "gone") {
      server.reset();  // nothing listens on that port now
    }
    start();
    waitView("signin");
    EXPECT_EQ(callError("SignIn", json::array({"ada", kPassword})), c.want) << c.name;
    // Beneath the sentence, what failed is still there for code to decide on.
    auto st = app->SignIn("ada", std::string(kPassword));
    ASSERT_FALSE(st) << c.name;
    if (c.name == "gone") {
      EXPECT_TRUE(is(st.error(), net::ErrUnreachable)) << c.name;
    }
    if (c.name == "refused by the service") {
      const auto* status = as<net::HTTPStatus>(st.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->Code, 500);
    }
    EXPECT_TRUE(app->View().Account == std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(sessionFile())) << c.name;
    stop();
  }
}

TEST_F(Accounts, RenewalAtSixtySecondsAndOnlyOnceForConcurrentCallers) {
  serve({"--slow", "200"});
  start();
  size_t from = 0;
  waitView("signin", &from);
  signIn(&from);
  int64_t exp = accessExpiry();
  ASSERT_GT(exp, 0);

  // 61 s left: used as it is.
  clock->store(exp - 61);
  call("ResendVerification");
  ASSERT_TRUE(waitRequests("/auth/resend", 1));
  EXPECT_EQ(requests("/auth/refresh"), 0);

  // The service's next token must expire later than this one: wait for its
  // clock to pass the second in which this one was made.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Time::now().unixSeconds <= exp - 900 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);

  // 60 s left: renewed first, by one request however many callers need it.
  clock->store(exp - 60);
  auto a =
      std::async(std::launch::async, [&] { return sh.call("ResendVerification", json::array()); });
  auto b =
      std::async(std::launch::async, [&] { return sh.call("ResendVerification", json::array()); });
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    EXPECT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(waitRequests("/auth/resend", 3));
  EXPECT_EQ(requests("/auth/refresh"), 1);
  EXPECT_GT(accessExpiry(), exp);
  // The renewal replaced the refresh token: the stored one is the new one.
  auto stored = loadSession(sessionPlace(brand));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tokens()["refresh"].contains(stored->Refresh));
  EXPECT_EQ(tokens()["refresh"].size(), 1u);
  expectCleanLog();
}

// The player confirms the address in their mail while the launcher runs:
// the next check learns of it, and the banner goes without a restart.
TEST_F(Accounts, AConfirmedAddressShowsAtTheNextCheck) {
  hooks.accountFresh = 300ms;
  serve();
  start();
  size_t from = 0;
  waitView("signin", &from);
  signIn(&from);
  auto settled = [&] {
    return sh.waitEvent(
        [](const shell::Event& e) {
          return e.name == "view" && e.data && (*e.data)["status"] != "checking" &&
                 (*e.data)["status"] != "signin";
        },
        from, 20s);
  };
  auto i = settled();
  ASSERT_TRUE(i);
  from = *i + 1;
  EXPECT_EQ(sh.events()[*i].data->at("account")["verified"], false);

  call("ResendVerification");
  std::string mail = slurp(data / "mail" / "616461.txt");  // the service files mail by hex login
  auto at = mail.find("http://");
  ASSERT_NE(at, std::string::npos) << mail;
  std::string link = mail.substr(at, mail.find('\n', at) - at);
  net::Client client;
  auto opened = client.Get(Context(), link);
  ASSERT_TRUE(opened) << opened.error().text();
  (void)net::ReadAll(*opened->Body);
  ASSERT_EQ(opened->StatusCode / 100, 2) << opened->Status;

  // Right after the sign-in the account is fresh: a check costs no renewal.
  int renewals = requests("/auth/refresh");
  call("Refresh");
  waitView("checking", &from);
  i = settled();
  ASSERT_TRUE(i);
  from = *i + 1;
  EXPECT_EQ(requests("/auth/refresh"), renewals);
  EXPECT_EQ(sh.events()[*i].data->at("account")["verified"], false);

  // Later, the check asks.
  std::this_thread::sleep_for(hooks.accountFresh);
  call("Refresh");
  auto confirmed = sh.waitEvent(
      [](const shell::Event& e) {
        return e.name == "view" && e.data && (*e.data)["account"].is_object() &&
               (*e.data)["account"]["verified"] == true;
      },
      from, 20s);
  ASSERT_TRUE(confirmed) << "the banner stayed after the address was confirmed";
  from = *confirmed;  // it may be the check's last view itself
  EXPECT_EQ(requests("/auth/refresh"), renewals + 1);

  // A confirmed account costs the checks no renewal.
  i = settled();
  ASSERT_TRUE(i);
  from = *i + 1;
  call("Refresh");
  waitView("checking", &from);
  ASSERT_TRUE(settled());
  EXPECT_EQ(requests("/auth/refresh"), renewals + 1);
  expectCleanLog();
}

TEST_F(Accounts, RestartWithAValidSession) {
  publishBuild({{"data/a.bin", std::string(4000, 'a')}}, "1");
  serve({"--store", store.string(), "--store-auth"});
  srcFlag = url + "/store";
  signInAndStop("install");

  // A new launcher: the stored account, a renewed token, the store opened.
  serve({"--store", store.string(), "--store-auth"});
  srcFlag = url + "/store";
  start();
  json v = waitView("install");
  EXPECT_EQ(v["account"]["name"], "ada");
  EXPECT_FALSE(v["accountOffline"]);
  EXPECT_EQ(countStatus("signin"), 0);
  EXPECT_EQ(requests("/auth/refresh"), 1);
  expectCleanLog();
}

TEST_F(Accounts, RenewalRefusedSignsOutAndTheMessageStays) {
  serve();
  signInAndStop();

  serve({"--refresh-status", "401"});
  start();
  size_t from = 0;
  json v = waitView("signin", &from);
  EXPECT_EQ(v["signInMessage"], "Your session has ended. Please sign in again.");
  EXPECT_TRUE(v["account"].is_null());
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_NE(logText().find("restoring the session: Your session has ended."), std::string::npos);

  // It stays through other pushes, until a sign-in succeeds.
  call("SignOut");
  call("Refresh");
  v = waitView("signin", &from);
  EXPECT_EQ(v["signInMessage"], "Your session has ended. Please sign in again.");
  signIn(&from);
  EXPECT_EQ(app->View().SignInMessage, "");
  expectCleanLog();
}

class AccountsPlay : public Accounts {
 public:
  void SetUp() override {
    Accounts::SetUp();
    setEnv("VORN_FAKE_GAME_WAIT", nullptr);
    setEnv("VORN_FAKE_GAME_EXIT", nullptr);
    publishBuild({{"data/a.bin", std::string(5000, 'a')}}, "7");
    installDirect(gameDir());
  }
  json record() {
    fs::path p = gameDir() / "launch-record.json";
    for (int i = 0; i < 2000 && !fs::exists(p); i++) std::this_thread::sleep_for(10ms);
    return json::parse(slurp(p), nullptr, false);
  }
  std::string ticketArg(const json& r) {
    for (auto& a : r["args"])
      if (a.get<std::string>().starts_with("-vorn-ticket=")) return a.get<std::string>().substr(13);
    return "";
  }
};

TEST_F(AccountsPlay, TicketOnTheGamesCommandLineOnly) {
  serve();
  start();
  size_t from = 0;
  waitView("signin", &from);
  signIn(&from);
  waitView("ready", &from);
  call("Play");
  json r = record();
  std::string ticket = ticketArg(r);
  ASSERT_FALSE(ticket.empty()) << r.dump();
  // The game finds the ticket good once, for this account.
  json first = checkTicket(ticket);
  EXPECT_EQ(first["status"], 200) << first.dump();
  EXPECT_EQ(first["body"]["account"]["name"], "ada");
  EXPECT_EQ(checkTicket(ticket)["status"], 401);
  expectCleanLog({ticket});
}

TEST_F(AccountsPlay, ServiceFailingOnRenewalLeavesThePlayerOfflineAndPlaying) {
  serve();
  signInAndStop("ready");

  serve({"--refresh-status", "500"});
  start();
  size_t from = 0;
  json v = waitView("ready", &from);
  EXPECT_EQ(v["account"]["name"], "ada");
  EXPECT_TRUE(v["accountOffline"]);
  EXPECT_EQ(countStatus("signin"), 0);
  EXPECT_TRUE(fs::exists(sessionFile()));

  // Resending needs a token: none, and no request.
  int resends = requests("/auth/resend");
  EXPECT_EQ(callError("ResendVerification"), "Please sign in again.");
  EXPECT_EQ(requests("/auth/resend"), resends);

  call("Play");
  json r = record();
  EXPECT_EQ(ticketArg(r), "") << r.dump();
  EXPECT_EQ(requests("/launcher/ticket"), 0);
  EXPECT_NE(logText().find("restoring the session: The account service is having trouble."),
            std::string::npos);
}

// A renewal that hangs (the start-up's, with its 20 s budget) does not hold
// Play beyond the ticket's own budget: the game starts without a ticket
// while that renewal still waits.
TEST_F(AccountsPlay, PlayDoesNotWaitForAnotherCallersRenewal) {
  serve();
  signInAndStop("ready");

  serve({"--slow", "60000"});
  start();
  for (int i = 0; i < 2000 && !app->View().Account; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app->View().Account) << "the stored session was not restored";
  call("Play");
  json r = record();
  EXPECT_EQ(ticketArg(r), "") << r.dump();
  EXPECT_EQ(logText().find("restoring the session"), std::string::npos)
      << "Play waited for the start-up renewal to give up";
}

// The service took longer to renew than the ticket may wait: Play went on
// without a ticket, but the renewal it started still ended and was kept, so
// the refresh token the service rotated is the one the launcher holds.
TEST_F(AccountsPlay, ARenewalTheTicketGaveUpOnIsStillKept) {
  serve();
  signInAndStop("ready");

  // Longer than the ticket's 6 s, well within a renewal's own 20 s.
  serve({"--slow", "6500"});
  start();
  size_t from = 0;
  waitView("ready", &from);
  ASSERT_EQ(requests("/auth/refresh"), 1);

  // The token looks stale to the launcher: Play's ticket must renew it.
  clock->store(accessExpiry() - 30);
  call("Play");
  json r = record();
  EXPECT_EQ(ticketArg(r), "") << r.dump();
  waitView("ready", &from);  // the game has ended
  waitView("ready", &from);  // and the check that follows has found its build

  // The renewal is kept: the session file holds the one refresh token the
  // service still honours.
  auto kept = [&] {
    auto stored = loadSession(sessionPlace(brand));
    json t = tokens();
    return stored && t["refresh"].size() == 1 && t["refresh"].contains(stored->Refresh);
  };
  // Written on the renewal's own thread once its answer is in.
  auto eventuallyKept = [&] {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!kept() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return kept();
  };
  ASSERT_TRUE(eventuallyKept()) << "the session file holds a refresh token the service replaced";
  ASSERT_TRUE(waitRequests("/auth/refresh", 2));
  EXPECT_EQ(requests("/auth/refresh"), 2);

  // And a later renewal works with it: still signed in.
  clock->store(accessExpiry() - 30);
  app->checkChannel();
  ASSERT_TRUE(waitRequests("/auth/refresh", 3));
  EXPECT_EQ(requests("/auth/refresh"), 3);
  auto v = app->View();
  ASSERT_TRUE(v.Account);
  EXPECT_EQ(v.Account->Name, "ada");
  EXPECT_EQ(statusText(v.Status), "ready") << v.Message;
  EXPECT_FALSE(v.AccountOffline);
  EXPECT_EQ(v.SignInMessage, "");
  EXPECT_EQ(countStatus("signin"), 0);
  EXPECT_TRUE(eventuallyKept());
  EXPECT_EQ(logText().find("Your session has ended"), std::string::npos);
  expectCleanLog();
}

TEST_F(Accounts, UnusableSessionFilesStartSignedOutAndStay) {
  serve();
  signInAndStop();
  auto good = *platform::readFile(sessionFile());
  auto seal = [&](std::string_view text, std::string_view entropy) {
    auto place = sessionPlace(brand);
    auto b = platform::protectData(asBytes(text), entropy, {place.keyFile, false, {}});
    return b ? *b : Bytes{};
  };
  struct Case {
    std::string name;
    Bytes content;
  };
  for (const auto& c : std::vector<Case>{
           {"truncated", Bytes(good.begin(), good.begin() + 20)},
           {"another entropy",
            seal(R"({"refresh":"x","account":{"name":"ada"}})", "vorn-launcher-other!!")},
           {"empty refresh", seal(R"({"refresh":"","account":{"name":"ada"}})", kSessionEntropy)},
       }) {
    ASSERT_TRUE(platform::writeFileAtomic(sessionFile(), c.content, 0600));
    int refreshes = requests("/auth/refresh");
    start();
    json v = waitView("signin");
    EXPECT_TRUE(v["account"].is_null()) << c.name;
    EXPECT_EQ(requests("/auth/refresh"), refreshes) << c.name;
    EXPECT_EQ(*platform::readFile(sessionFile()), c.content) << c.name << ": file touched";
    stop();
  }
}

TEST_F(Accounts, SignOutForgetsTheTokenEverywhere) {
  serve();
  start();
  size_t from = 0;
  waitView("signin", &from);
  // Signed out already: no request, but the view is pushed and checked again.
  size_t before = eventCount();
  call("SignOut");
  EXPECT_GT(eventCount(), before);
  EXPECT_EQ(requests("/auth/logout"), 0);

  signIn(&from);
  std::string refresh = loadSession(sessionPlace(brand))->Refresh;
  call("SignOut");
  // The logout ran before the call returned.
  ASSERT_TRUE(waitRequests("/auth/logout", 1));
  EXPECT_FALSE(tokens()["refresh"].contains(refresh));
  EXPECT_FALSE(fs::exists(sessionFile()));
  json v = waitView("signin", &from);
  EXPECT_TRUE(v["account"].is_null());
  // A replayed token is refused.
  httplib::Client c(url);
  auto r = c.Post("/auth/refresh", json{{"refresh", refresh}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(Accounts, AccountPagesOpenUnderTheWebsite) {
  serve();
  start();
  waitView("signin");
  for (std::string page : {"register", "forgot", ""}) call("OpenAccountPage", json::array({page}));
  EXPECT_EQ(sh.calls().urls, (std::vector<std::string>{"https://frost.example/account/register/",
                                                       "https://frost.example/account/forgot/",
                                                       "https://frost.example/account/"}));
}

// ---- the keyring ----------------------------------------------------------------

// A secret service that answers only when the test lets it, and then has no
// key (the launcher falls back to its key file).
struct StuckKeyring {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;

  std::optional<std::vector<uint8_t>> answer() {
    std::unique_lock lk(mu);
    calls++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return std::nullopt;
  }
  bool waitCalled() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return calls > 0; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::function<void(SessionPlace&)> keyring(std::shared_ptr<StuckKeyring> ring,
                                           std::chrono::milliseconds limit) {
  return [ring, limit](SessionPlace& p) {
    p.secretService = true;
    p.serviceTimeout = limit;
    p.service = [ring](const std::string&, bool) { return ring->answer(); };
  };
}

TEST_F(Accounts, TheViewAnswersWhileTheKeyringIsAsked) {
  auto ring = std::make_shared<StuckKeyring>();
  hooks.sessionPlace = keyring(ring, 120s);
  serve();
  start();
  waitView("signin");
  auto signing = std::async(std::launch::async, [&] {
    return sh.call("SignIn", json::array({"ada", kPassword}));
  });
  ASSERT_TRUE(ring->waitCalled());
  auto view = std::async(std::launch::async, [&] { return app->View(); });
  auto answered = view.wait_for(20s);
  ring->release();
  ASSERT_EQ(answered, std::future_status::ready)
      << "the view's lock is held while the keyring is asked";
  // The page already sees the account; only the file waits for the keyring.
  ASSERT_TRUE(view.get().Account);
  auto r = signing.get();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::exists(sessionFile()));
}

TEST_F(Accounts, AKeyringThatDoesNotAnswerCountsAsAbsent) {
  auto ring = std::make_shared<StuckKeyring>();
  // Released only at the end: the calls it holds are abandoned, not waited for.
  struct Release {
    std::shared_ptr<StuckKeyring> r;
    ~Release() { r->release(); }
  } release{ring};
  hooks.sessionPlace = keyring(ring, 50ms);
  serve();
  start();
  size_t from = 0;
  waitView("signin", &from);
  auto signing = std::async(std::launch::async, [&] {
    return sh.call("SignIn", json::array({"ada", kPassword}));
  });
  auto done = signing.wait_for(60s);
  if (done != std::future_status::ready) ring->release();  // lets the call end
  ASSERT_EQ(done, std::future_status::ready) << "the sign-in waits for the keyring";
  auto r = signing.get();
  ASSERT_TRUE(r) << r.error().text();
  // Sealed with the key file, as without any keyring.
  SessionPlace fileOnly = sessionPlace(brand);
  fileOnly.secretService = false;
  auto stored = loadSession(fileOnly);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Account.Name, "ada");
  std::string log = logText();
  EXPECT_NE(log.find("session key: secret service: no answer within 50 ms"), std::string::npos)
      << log;
  EXPECT_NE(log.find("session key: key file "), std::string::npos) << log;

  // The next launcher finds the session the same way.
  stop();
  start();
  auto i = sh.waitEvent([](const shell::Event& e) {
    return e.name == "view" && e.data && (*e.data)["account"].is_object();
  });
  ASSERT_TRUE(i) << "the session was not restored";
  EXPECT_EQ(countStatus("signin"), 0);
}

// ---- where the access token goes ------------------------------------------------

// A store on loopback that notes whether each request carried a bearer token.
// As the proxy of plain http it also answers for names that never resolve.
class TokenStore {
 public:
  explicit TokenStore(fs::path root) : root_(std::move(root)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path;
      // A proxy's request names the whole address.
      if (auto at = path.find("://"); at != std::string::npos)
        path = path.substr(std::min(path.size(), path.find('/', at + 3)));
      bool bearer = req.get_header_value("Authorization").starts_with("Bearer ");
      {
        std::lock_guard lk(mu_);
        seen_.push_back(bearer);
        if (needToken_ && !bearer) {
          res.status = 401;
          return;
        }
      }
      auto data = platform::readFile(root_ / fs::path(path.substr(1)));
      if (!data) {
        res.status = 404;
        return;
      }
      res.set_content(std::string(asText(*data)), "application/octet-stream");
    });
    http_.start();
  }
  std::string url() const { return http_.url(); }
  // Forgets what it saw; from now on refuses requests without a token when asked.
  void reset(bool needToken) {
    std::lock_guard lk(mu_);
    seen_.clear();
    needToken_ = needToken;
  }
  std::vector<bool> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  fs::path root_;
  std::mutex mu_;
  std::vector<bool> seen_;
  bool needToken_ = false;
  vorn::testing::HttpServer http_;
};

TEST_F(Accounts, TheAccessTokenGoesOnlyWhereNobodyElseReadsIt) {
  publishBuild({{"data/a.bin", std::string(4000, 'a')}}, "1");
  serve();
  TokenStore shop(store);
  // Plain http to a name that never resolves reaches the loopback store as
  // its proxy: no request leaves this machine.
  struct Env {
    Env(const std::string& proxy) {
      for (const char* n : {"http_proxy", "NO_PROXY", "no_proxy"}) setEnv(n, nullptr);
      setEnv("HTTP_PROXY", proxy.c_str());
    }
    ~Env() { setEnv("HTTP_PROXY", nullptr); }
  } env(shop.url());
  ASSERT_EQ(net::ProxyFor(net::Transport{}, "http://store.invalid/frost"), shop.url());
  brand.Source = shop.url();
  start();
  size_t from = 0;
  waitView("signin", &from);
  signIn(&from);
  waitView("install", &from);

  std::string port = shop.url().substr(shop.url().rfind(':') + 1);
  struct Case {
    std::string name;
    std::string source;  // the settings' update server; empty: the brand's
    bool needToken;
    bool sent;
    std::string status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"the brand's store", "", true, true, "install", ""},
           {"another origin on this machine", "http://localhost:" + port, true, true, "install",
            ""},
           {"plain http elsewhere, open store", "http://store.invalid", false, false, "install",
            ""},
           {"plain http elsewhere, store wants a token", "http://store.invalid", true, false,
            "offline", "Please sign in again."},
       }) {
    Settings s = app->View().Settings;
    s.Source = c.source;
    ASSERT_TRUE(app->SaveSettings(s)) << c.name;
    shop.reset(c.needToken);
    app->checkChannel();
    auto v = app->View();
    EXPECT_EQ(statusText(v.Status), c.status) << c.name;
    EXPECT_EQ(v.Message, c.message) << c.name;
    auto seen = shop.seen();
    ASSERT_FALSE(seen.empty()) << c.name;
    for (bool bearer : seen) EXPECT_EQ(bearer, c.sent) << c.name;
  }
  expectCleanLog();
}

// A store in front of the development service's own: passes each request on
// with its bearer token, holding pack downloads until the test lets them go.
class HeldStore {
 public:
  explicit HeldStore(std::string upstream) : upstream_(std::move(upstream)) {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Range")) {
        std::unique_lock lk(mu_);
        held_++;
        cv_.notify_all();
        cv_.wait_for(lk, 30s, [&] { return open_; });
      }
      httplib::Client up(upstream_);
      httplib::Headers h;
      if (req.has_header("Authorization"))
        h.emplace("Authorization", req.get_header_value("Authorization"));
      // The whole object: this server cuts the range out of it itself.
      auto r = up.Get(("/store" + req.path).c_str(), h);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      if (r->status == 200) res.set_content(r->body, "application/octet-stream");
    });
    http_.start();
  }
  ~HeldStore() { release(); }
  std::string url() const { return http_.url(); }
  bool waitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::string upstream_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
  vorn::testing::HttpServer http_;
};

// The store wants an access token that lives two seconds; the downloads wait
// until the tokens they carry have run out. Each refused request gets a
// renewed token and goes through: the install completes.
TEST_F(Accounts, AnInstallOutlastsItsAccessToken) {
  Files files;
  for (int i = 0; i < 6; i++)
    files[fmt::format("data/{}.bin", i)] = std::string(20000 + i, 'a' + i);
  publishBuild(files, "1");
  serve({"--store", store.string(), "--store-auth", "--access-lifetime", "2"});
  HeldStore held(url);
  brand.Source = held.url();
  start();
  size_t from = 0;
  waitView("signin", &from);
  signIn(&from);
  waitView("install", &from);

  call("Update");
  ASSERT_TRUE(held.waitHeld());
  // Every token the service has given is past its end.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (Time::now().unixSeconds <= accessExpiry() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(Time::now().unixSeconds, accessExpiry());
  held.release();

  ASSERT_TRUE(sh.waitEvent([](const shell::Event& e) { return e.name == "updated"; }, from, 60s))
      << fmt::format("{}", fmt::join(sh.statuses(), ", "));
  auto v = app->View();
  EXPECT_EQ(statusText(v.Status), "ready") << v.Message;
  ASSERT_TRUE(v.Installed);
  EXPECT_EQ(v.Installed->Build, "1");
  EXPECT_EQ(countStatus("error"), 0);
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(gameDir() / name), content) << name;
  // The store did refuse the expired tokens: the renewal was needed.
  int refused = 0;
  for (const auto& l : vorn::testing::Child::split(server->out()))
    refused += l.starts_with("GET /store/") && l.ends_with(" 401");
  EXPECT_GT(refused, 0);
  EXPECT_NE(app->View().Account, std::nullopt);
  expectCleanLog();
}

}  // namespace
}  // namespace vorn::launcher::test

#endif
