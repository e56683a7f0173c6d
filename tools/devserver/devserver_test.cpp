// vorn-devserver as a program: its command line, what it keeps on disk, its
// store with byte ranges, and the switches that make it misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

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

// VORN_BIN_DIR names the folder that holds the program. Without it the path is worked out from
// this test's own place, two levels up and into bin: a test at /b/tests/t gives
// /b/bin/vorn-devserver.
fs::path devserver() {
  const char* bin = std::getenv("VORN_BIN_DIR");
  if (bin) return fs::path(bin) / "vorn-devserver";
  auto self = vorn::platform::executablePath();
  return self->parent_path().parent_path() / "bin" / "vorn-devserver";
}

// gtest builds a new fixture for each test, so every test has its own data folder with one user in
// it. A test that needs the service calls serve() with its flags and talks to the address it
// returns.
class Devserver : public ::testing::Test {
 public:
  void SetUp() override {
    data = tmp / "data";
    // The login is added as "Ada" while login() sends "ada", so each sign-in also relies on logins
    // matching whatever their case. The list "play, beta," has a space and a trailing comma on
    // purpose: the first test expects exactly "play" and "beta" from it.
    auto r = runProgram(devserver(), {"--data", data.string(), "add-user", "Ada", "ada@example.org",
                                      "correct horse", "play, beta,"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Starts the service on the test's data folder and returns its address, taken from the first
  // line it prints. An empty string means it printed nothing.
  std::string serve(std::vector<std::string> flags) {
    std::vector<std::string> args{"--data", data.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // The new child is built before the assignment drops the old one, so a test that starts the
    // service again calls child.reset() first. Otherwise two services would briefly share one data
    // folder.
    child = std::make_unique<Child>(devserver().string(), args);
    // Waiting for the address line keeps a test from connecting before the service has announced
    // itself.
    EXPECT_TRUE(child->waitOut([](const std::string& l) { return l.starts_with("http://"); }))
        << child->err();
    auto lines = Child::split(child->out());
    return lines.empty() ? "" : lines.front();
  }
  // The result is empty when no reply came, so a test that may meet that checks it before reading
  // the status.
  httplib::Result login(const std::string& url, const std::string& password) {
    httplib::Client c(url);
    return c.Post("/auth/login", json{{"login", "ada"}, {"password", password}}.dump(),
                  "application/json");
  }
  vorn::testing::TempDir tmp;
  fs::path data;
  // Declared after `tmp`, so it is destroyed before the temporary folder it works in.
  std::unique_ptr<Child> child;
};

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Sends `request` as it is and returns the reply's status line.
std::string rawStatusLine(int port, const std::string& request) {
  // A plain socket is used because an HTTP client would add or tidy headers, and the callers need
  // requests with no Host header or with two.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // A reply may arrive in pieces, so reading goes on until the first line end is there. A closed
    // connection (0) or an error (-1) ends the loop too.
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // When no line end came, find gives npos and whatever was read is returned whole; after a failed
  // connect or write that is an empty string.
  return got.substr(0, got.find("\r\n"));
}

// Runs the service with `input` as its standard input.
vorn::testing::Ran runWithInput(const fs::path& dir, const std::vector<std::string>& args,
                                const std::string& input) {
  fs::path in = dir / "stdin.txt";
  vorn::testing::writeFile(in, input);
  // The shell gets "sh" as $0 and the input file as $1. The shift then leaves the program and its
  // arguments in "$@", so none of them needs quoting, and exec puts the program in the shell's
  // place, so that the exit code is its own.
  std::vector<std::string> sh{"-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", in.string(),
                              devserver().string()};
  sh.insert(sh.end(), args.begin(), args.end());
  return runProgram("/bin/sh", sh);
}

// Covers the user's file on disk and then, with a second add-user for the same login, that neither
// the old password nor a refresh token issued before still works.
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
    // The mask drops bits such as set-user-ID, and the rest must be exactly read and write for the
    // owner (0600), as the file holds a password hash.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(files, 1);
  // The service is dropped before add-user changes the same folder and started again afterwards,
  // so the answers below come from what is on disk and not from memory.
  child.reset();

  // A new password: the old one fails, and so does the old session.
  auto add = runProgram(devserver(), {"--data", data.string(), "add-user", "ada", "ada@example.org",
                                      "new one", "play"});
  ASSERT_EQ(add.code, 0) << add.err;
  url = serve({});
  EXPECT_EQ(login(url, "correct horse")->status, 401);
  httplib::Client c(url);
  // This is the refresh token from the first sign-in. It was issued long before its expiry, so a
  // 401 here comes from replacing the user.
  auto refresh =
      c.Post("/auth/refresh", json{{"refresh", reply["refresh"]}}.dump(), "application/json");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 401);
  EXPECT_EQ(login(url, "new one")->status, 200);
}

// A command line that can't be understood ends with 2. The empty login is well formed but refused
// by the command itself, and ends with 1.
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
    // A row accepted by mistake would start a service that keeps running, so the run is given 30
    // seconds.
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
  // 100000 patterned bytes rather than one repeated value, so that a range cut at the wrong offset
  // doesn't compare equal.
  std::string content = vorn::testing::patternBytes(100000, 3);
  vorn::testing::writeFile(store / "p" / "packs" / "ab.pack", content);
  std::string url = serve({"--store", store.string(), "--store-auth"});
  std::string access = json::parse(login(url, "correct horse")->body)["access"];
  httplib::Client c(url);
  // The range request goes out without a token first: asking for a part must not get round
  // --store-auth.
  auto refused = c.Get("/store/p/packs/ab.pack", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto part = c.Get("/store/p/packs/ab.pack",
                    {{"Range", "bytes=1000-1999"}, {"Authorization", "Bearer " + access}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // Both ends of a byte range are included, so 1000-1999 is 1000 bytes from offset 1000.
  EXPECT_EQ(part->body, content.substr(1000, 1000));
  auto whole = c.Get("/store/p/packs/ab.pack", {{"Authorization", "Bearer " + access}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);
  // Sent with the token, so that the 404 speaks of the missing file; without one the answer would
  // be the 401 from above.
  EXPECT_EQ(c.Get("/store/p/missing", {{"Authorization", "Bearer " + access}})->status, 404);
}

// Each row starts a service with one switch and sends one request. The login row under
// --refresh-status shows that this switch leaves sign-in alone.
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
    // With exceptions turned off, parse hands back a discarded value for a body that isn't JSON,
    // so the same line serves the rows that expect JSON and the one that doesn't.
    EXPECT_EQ(!json::parse(r->body, nullptr, false).is_discarded(), c.json) << r->body;
    child.reset();
  }
}

// A page of another name that resolves to this address (DNS rebinding)
// must not reach the service: only its own names are answered.
TEST_F(Devserver, AnswersOnlyItsOwnHostNames) {
  fs::path store = tmp / "store";
  vorn::testing::writeFile(store / "a.pack", "0123456789");
  // One extra name is given without a port and one with, because they match differently: the first
  // is answered on whatever port the Host header names, the second only with :8443.
  std::string url = serve(
      {"--host", "play.example.org", "--host", "cdn.example.org:8443", "--store", store.string()});
  const std::string port = std::to_string(portOf(url));
  httplib::Client c(url);
  struct Case {
    std::string host;
    int status;
  };
  // The loopback names need the port the service listens on, and letter case doesn't matter. A
  // name must match as a whole, so an allowed name in front of a foreign domain is refused. A
  // foreign host gets 421, an empty or blank one 400.
  for (const auto& k : std::vector<Case>{
           {"127.0.0.1:" + port, 204},
           {"localhost:" + port, 204},
           {"LocalHost:" + port, 204},
           {"[::1]:" + port, 204},
           {"play.example.org", 204},
           {"Play.Example.org:" + port, 204},
           {"play.example.org:443", 204},
           {"cdn.example.org:8443", 204},
           {"attacker.example:" + port, 421},  // rebinding: the right port, a foreign name
           {"attacker.example", 421},
           {"127.0.0.1", 421},  // no port: port 80 is not ours
           {"127.0.0.1:1", 421},
           {"localhost.attacker.example:" + port, 421},
           {"play.example.org.attacker.example", 421},
           {"cdn.example.org", 421},
           {"cdn.example.org:" + port, 421},
           {"[::1]", 421},
           {"127.0.0.1:" + port + ":" + port, 421},
           {"", 400},
           {" ", 400},
       }) {
    // Logging out with the unknown token "x" answers 204, so the status depends on nothing but the
    // Host header.
    auto r = c.Post("/auth/logout", {{"Host", k.host}}, json{{"refresh", "x"}}.dump(),
                    "application/json");
    ASSERT_TRUE(r) << k.host;
    EXPECT_EQ(r->status, k.status) << k.host;
    if (k.status == 421) {
      // The refusal names the flag that would allow the host, which helps a developer who uses a
      // name of their own.
      EXPECT_NE(r->body.find("--host NAME"), std::string::npos) << r->body;
    }
  }
  // The store too, also for a byte range.
  auto part =
      c.Get("/store/a.pack", {{"Host", "attacker.example:" + port}, {"Range", "bytes=2-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 421);
  // Bytes 2-3 of the file are "23", so finding them in the refusal would mean that store content
  // got out.
  EXPECT_EQ(part->body.find("23"), std::string::npos);
  // The same range with the client's own Host header gets the bytes, which shows that the refusal
  // above was due to the name.
  part = c.Get("/store/a.pack", {{"Range", "bytes=2-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "23");

  // Requests without one Host header.
  const std::string post = "POST /auth/logout HTTP/1.1\r\nContent-Length: 2\r\n";
  // No Host header at all. The first 12 characters are the version and the status, so the reason
  // phrase isn't compared.
  EXPECT_EQ(rawStatusLine(portOf(url), post + "Connection: close\r\n\r\n{}").substr(0, 12),
            "HTTP/1.1 400");
  // HTTP/1.0 doesn't demand a Host header, yet the service refuses a request without one there
  // too.
  EXPECT_EQ(rawStatusLine(portOf(url), "POST /auth/logout HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}")
                .substr(0, 12),
            "HTTP/1.1 400");
  // The first Host is a good one and the second foreign. The request is refused as a whole rather
  // than judged by either of them.
  EXPECT_EQ(rawStatusLine(portOf(url), post + "Host: 127.0.0.1:" + port +
                                           "\r\nHost: attacker.example:" + port +
                                           "\r\nConnection: close\r\n\r\n{}")
                .substr(0, 12),
            "HTTP/1.1 400");
  // The same request with a single good Host passes, so the 400s above come from the Host header
  // and not from the hand-written request.
  EXPECT_EQ(rawStatusLine(portOf(url),
                          post + "Host: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n{}")
                .substr(0, 12),
            "HTTP/1.1 204");
}

TEST_F(Devserver, OnlyTheLinkOfTheConfirmationMailConfirmsTheAddress) {
  std::string url = serve({});
  httplib::Client c(url);
  auto signedIn = login(url, "correct horse");
  ASSERT_TRUE(signedIn);
  std::string access = json::parse(signedIn->body)["access"];
  // Signs in anew on each call, so it reads the account as the service sees it now and not from an
  // earlier reply.
  auto verified = [&] {
    return json::parse(login(url, "correct horse")->body)["account"]["verified"] == true;
  };
  // Without the link's token nothing confirms the address: not the old
  // login-only body, and not a page of another site posting plain text.
  struct Case {
    std::string body, contentType;
    httplib::Headers headers;
    int status;
  };
  // A missing or empty token is a malformed request (400); a token that is present but belongs to
  // no user is refused with 403.
  for (const auto& k : std::vector<Case>{
           {R"({"login":"ada"})", "text/plain", {{"Origin", "http://attacker.example"}}, 400},
           {R"({"login":"ada"})", "application/json", {}, 400},
           {R"({"token":""})", "application/json", {}, 400},
           {R"({"token":"0123abcd"})", "application/json", {}, 403},
       }) {
    auto r = c.Post("/auth/verify", k.headers, k.body, k.contentType.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.body;
  }
  EXPECT_FALSE(verified());

  // The launcher's resend: the mail holds a link with a fresh token, and a
  // new mail makes the one before worthless.
  auto resend = [&] {
    auto r =
        c.Post("/auth/resend", {{"Authorization", "Bearer " + access}}, "", "application/json");
    EXPECT_TRUE(r && r->status == 204) << (r ? r->body : "no reply");
    std::vector<fs::path> mails;
    for (const auto& e : fs::directory_iterator(data / "mail")) mails.push_back(e.path());
    // Still one file after the second resend: a new mail takes the place of the user's earlier
    // one.
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_EQ(fs::status(mails.at(0)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto text = vorn::platform::readFile(mails.at(0));
    std::smatch m;
    // The text needs a named string, because the match keeps iterators into it and m[1] is read
    // after the search.
    std::string s(vorn::asText(*text));
    EXPECT_NE(s.find("To: ada@example.org\n"), std::string::npos) << s;
    // The link must start with the address this service printed and carry 64 hex digits, ending at
    // the line end so that a longer token fails.
    EXPECT_TRUE(std::regex_search(s, m, std::regex(url + "/auth/verify\\?token=([0-9a-f]{64})\n")))
        << s;
    return m.size() > 1 ? m[1].str() : "";
  };
  // Initialised from left to right, so `second` is from the newer mail.
  std::string first = resend(), second = resend();
  ASSERT_NE(first, second);
  // The first token was never used, so its 403 shows that the second mail cancelled it.
  auto old = c.Post("/auth/verify", json{{"token", first}}.dump(), "application/json");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 403);
  EXPECT_FALSE(verified());

  // The link opened in a browser confirms the address, once.
  auto opened = c.Get("/auth/verify?token=" + second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200) << opened->body;
  EXPECT_TRUE(verified());
  // A token works once: it was spent by the GET above, and trying it by POST now gives 403.
  auto again = c.Post("/auth/verify", json{{"token", second}}.dump(), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // The token stays out of the request log.
  EXPECT_EQ(child->out().find(second), std::string::npos);
}

TEST_F(Devserver, AddUserReadsThePasswordFromStandardInput) {
  struct Case {
    std::string input, password;
  };
  // The password is the first line without its "\n" or "\r\n". Spaces around it belong to it, and
  // a last line without an end counts too.
  for (const auto& k : std::vector<Case>{
           {"  spaced pass  \n", "  spaced pass  "},
           {"no newline", "no newline"},
           {"crlf\r\n", "crlf"},
           {"first line\nsecond line\n", "first line"},
       }) {
    auto r = runWithInput(
        tmp.path(), {"--data", data.string(), "add-user", "ada", "ada@example.org", "-", "play"},
        k.input);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string url = serve({});
    EXPECT_EQ(login(url, k.password)->status, 200) << k.input;
    // The "-" argument means "read standard input" and must not itself have become the password.
    EXPECT_EQ(login(url, "-")->status, 401) << k.input;
    child.reset();
  }
  // Nothing to read: the user is left as it was.
  auto none = runWithInput(
      tmp.path(), {"--data", data.string(), "add-user", "ada", "ada@example.org", "-", "play"}, "");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no password on standard input"), std::string::npos) << none.err;
  std::string url = serve({});
  // "first line" was set by the last row of the table, so its still working shows that the failed
  // add-user changed nothing.
  EXPECT_EQ(login(url, "first line")->status, 200);
}

}  // namespace
