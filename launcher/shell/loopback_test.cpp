#include "launcher/shell/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "launcher/shell/instance.h"
#include "tests/support/raw.h"
#include "tests/support/support.h"

namespace vorn::launcher::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 20s;

// A loopback server with one route, run on a thread of its own.
class Served {
 public:
  explicit Served(LoopbackServer::Limits limits = {},
                  std::function<Result<bool>(platform::SocketHandle)> peer = nullptr)
      : svr_("test", limits) {
    svr_.peerCheck = std::move(peer);
    svr_.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      served_++;
      res.set_content("hello", "text/plain");
    });
    svr_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      served_++;
      res.set_content(req.body, "text/plain");
    });
    svr_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("X-Refuse")) {
        LoopbackServer::refuse(req, res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Served() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    svr_.stop();
    svr_.endWaiting();
    thread_.join();
  }
  int port() const { return port_; }
  int served() const { return served_; }
  LoopbackServer::Counts counts() const { return svr_.counts(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c;
  }

 private:
  LoopbackServer svr_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The peer check decides before anything is read: a peer it does not take,
// or cannot judge, gets no answer at all.
TEST(LoopbackServer, ThePeerCheckComesFirst) {
  struct {
    const char* what;
    Result<bool> verdict;
    bool answered;
  } cases[] = {
      {"this user's program", true, true},
      {"another user's program", false, false},
      {"a peer that cannot be told", fail("no such connection"), false},
  };
  for (const auto& c : cases) {
    std::atomic<int> asked{0};
    Served s({}, [&](platform::SocketHandle) {
      asked++;
      return c.verdict;
    });
    auto r = s.client().Get("/hello");
    EXPECT_EQ(bool(r), c.answered) << c.what;
    if (r) {
      EXPECT_EQ(r->body, "hello") << c.what;
    }
    EXPECT_EQ(s.served(), c.answered ? 1 : 0) << c.what;
    EXPECT_GE(asked, 1) << c.what;
    EXPECT_EQ(s.counts().otherUser, c.answered ? 0u : uint64_t(asked)) << c.what;
  }
}

// The system's own check takes this process's connections.
TEST(LoopbackServer, ThisUsersConnectionsAreTaken) {
  Served s;
  auto r = s.client().Get("/hello");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->body, "hello");
  // Several requests on one connection, and a body, as before.
  auto c = s.client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; i++) {
    auto e = c.Post("/echo", std::string(100000, char('a' + i)), "text/plain");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body, std::string(100000, char('a' + i)));
  }
  EXPECT_EQ(s.counts().otherUser, 0u);
}

#ifndef _WIN32
// Headers that come too slowly, or never end, close the connection; a
// refused request's connection closes after its answer, body unread.
TEST(LoopbackServer, HeadersComeWholeAndSoonOrNotAtAll) {
  LoopbackServer::Limits limits;
  limits.headerTime = 300ms;
  limits.maxHeaderBytes = 4096;
  Served s(limits);
  struct {
    const char* what;
    std::string sent;
    std::string answer;  // how the answer starts; empty: none
  } cases[] = {
      {"nothing", "", ""},
      {"half a request line", "GET /hel", ""},
      {"headers without their end", "GET /hello HTTP/1.1\r\nHost: x\r\n", ""},
      {"headers too long", "GET /hello HTTP/1.1\r\nX-Long: " + std::string(8000, 'a') + "\r\n\r\n",
       ""},
      {"a whole request", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"two requests at once",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"a refused request with a body to come",
       "POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    vorn::testing::RawConnection conn(s.port());
    ASSERT_TRUE(conn.ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send(c.sent)) << c.what;
    }
    auto [answer, ended] = conn.readToEnd(kDeadline);
    EXPECT_TRUE(ended) << c.what;
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "") << c.what;
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer)) << c.what << ": " << answer;
    }
  }
  // Both of the two at once were answered.
  EXPECT_EQ(s.served(), 3);
  EXPECT_EQ(s.counts().slow, 4u);
}

// Past the bound of connections waiting for their headers, the one waiting
// longest is closed: silent connections never pile up, and a request that
// sends its headers gets through.
TEST(LoopbackServer, WaitingConnectionsAreFew) {
  LoopbackServer::Limits limits;
  limits.headerTime = 60s;
  limits.maxWaiting = 4;
  Served s(limits);
  std::vector<std::unique_ptr<vorn::testing::RawConnection>> silent;
  for (int i = 0; i < 10; i++) {
    silent.push_back(std::make_unique<vorn::testing::RawConnection>(s.port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  // Six are pushed out as the others come, however long the header time.
  std::vector<bool> ended(silent.size());
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  size_t n = 0;
  while (n < 6 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < silent.size(); i++) {
      if (!ended[i] && silent[i]->readToEnd(10ms).second) {
        ended[i] = true;
        n++;
      }
    }
  }
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(s.counts().slow, 6u);
  auto r = s.client().Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// The server's end does not wait for connections that wait for a request,
// however long they could.
TEST(LoopbackServer, IdleConnectionsDoNotHoldUpTheEnd) {
  LoopbackServer::Limits limits;
  limits.headerTime = 120s;
  Served s(limits);
  vorn::testing::RawConnection silent(s.port()), half(s.port());
  ASSERT_TRUE(silent.ok() && half.ok());
  ASSERT_TRUE(half.send("GET /hello HTTP/1.1\r\n"));
  // And one between two requests, as a page leaves it.
  vorn::testing::RawConnection idle(s.port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (first.find("hello") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer: " << first;
    auto [got, ended] = idle.readToEnd(100ms);
    first += got;
    ASSERT_FALSE(ended);
  }
  auto started = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the end waited for them";
  for (auto* c : {&silent, &half, &idle}) EXPECT_TRUE(c->readToEnd(kDeadline).second);
}

// The hand-over listener of the native shell takes its key from this user's
// programs alone, and reads no body before it has judged the headers.
TEST(HandOverServer, TakesItsKeyFromThisUserAlone) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> got;
  HandOverServer h;
  ASSERT_TRUE(h.start([&](HandOver o) {
    std::lock_guard lk(mu);
    got.push_back(std::move(o));
    cv.notify_all();
  }));
  httplib::Client cli("127.0.0.1", h.port());
  cli.set_read_timeout(30);
  const std::string body = R"({"args":["--x"],"workDir":"/w"})";
  struct {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no key", {}, 403},
      {"a wrong key", {{"X-Vorn-Key", h.key() + "x"}}, 403},
      {"from a page", {{"X-Vorn-Key", h.key()}, {"Origin", "http://evil.example"}}, 403},
      {"a foreign host", {{"X-Vorn-Key", h.key()}, {"Host", "evil.example"}}, 403},
      {"the key", {{"X-Vorn-Key", h.key()}}, 204},
  };
  for (const auto& c : cases) {
    auto r = cli.Post(std::string(kHandOverPath), c.headers, body, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kDeadline, [&] { return !got.empty(); }));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, std::vector<std::string>{"--x"});
  }

  vorn::testing::RawConnection raw(h.port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(
      raw.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Content-Length: 1000000\r\n\r\n",
                           kHandOverPath, h.port())));
  auto [answer, ended] = raw.readToEnd(kDeadline);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;

  // Another user's program, with the key, gets no answer at all.
  std::string why;
  if (!vorn::testing::runAsNobody("/bin/true", {}, why)) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  auto ran = vorn::testing::runAsNobody(
      "/usr/bin/curl",
      {"-q", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
       "X-Vorn-Key: " + h.key(), "--data", body,
       fmt::format("http://127.0.0.1:{}{}", h.port(), kHandOverPath)},
      why);
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->code, 0) << ran->err;
  EXPECT_EQ(ran->out, "000") << ran->err;
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 1u);
}
#endif

}  // namespace
}  // namespace vorn::launcher::shell
