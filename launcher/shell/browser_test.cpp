#include "launcher/shell/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/platform.h"
#include "tests/support/raw.h"
#include "tests/support/support.h"

namespace vorn::launcher::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr auto kDeadline = 20s;

// Waits on `cv` under `mu` for `pred`, with a deadline that only a broken
// shell reaches.
template <class Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, kDeadline, pred);
}

struct Event {
  std::string name, data;
};

// A page's event stream, read on a thread of its own.
class EventReader {
 public:
  // `path`: the stream's address with its key (or the key in `auth`).
  EventReader(int port, std::string path, httplib::Headers auth = {}, bool slow = false)
      : cli_("127.0.0.1", port), slow_(slow) {
    cli_.set_read_timeout(30);
    cli_.set_url_encode(false);
    thread_ = std::thread([this, path, auth] {
      auto r = cli_.Get(path, auth, [this](const char* d, size_t n) {
        std::unique_lock lk(mu_);
        buf_.append(d, n);
        received_ += n;
        cv_.notify_all();
        // A slow page stops reading after its first event until let go.
        if (slow_ && buf_.find("event:") != std::string::npos) {
          cv_.wait(lk, [&] { return !slow_ || stop_; });
        }
        return !stop_;
      });
      std::lock_guard lk(mu_);
      status_ = r ? r->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() { close(); }

  // Waits for the stream's first bytes: from then on the shell counts the page.
  bool connected() {
    return waitFor(mu_, cv_, [&] { return received_ > 0 || ended_; }) && !ended_;
  }
  // Waits until an event satisfies `pred`.
  bool waitEvent(const std::function<bool(const Event&)>& pred) {
    return waitFor(mu_, cv_, [&] {
      for (const auto& e : parse()) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  bool waitEnded() {
    return waitFor(mu_, cv_, [&] { return ended_; });
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return parse();
  }
  size_t received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  void letGo() {
    {
      std::lock_guard lk(mu_);
      slow_ = false;
    }
    cv_.notify_all();
  }
  // The page goes away.
  void close() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    cli_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<Event> parse() const {
    std::vector<Event> out;
    size_t at = 0;
    for (;;) {
      size_t end = buf_.find("\n\n", at);
      if (end == std::string::npos) break;
      std::istringstream block(buf_.substr(at, end - at));
      at = end + 2;
      Event e;
      for (std::string line; std::getline(block, line);) {
        if (line.starts_with("event: ")) e.name = line.substr(7);
        if (line.starts_with("data: ")) e.data = line.substr(6);
      }
      if (!e.name.empty()) out.push_back(e);
    }
    return out;
  }

  httplib::Client cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t received_ = 0;
  bool slow_;
  bool stop_ = false, ended_ = false;
  int status_ = 0;
  std::thread thread_;
};

class BrowserShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ops.add("Echo", [](const json& a) -> Result<ordered_json> { return ordered_json(a); });
    ops.add("Ordered", [](const json&) -> Result<ordered_json> {
      ordered_json j;
      j["zebra"] = 1;
      j["apple"] = 2;
      return j;
    });
    ops.add("Fail",
            [](const json&) -> Result<ordered_json> { return fail("the dragon ate the save"); });
    ops.add("Count", [this](const json&) -> Result<ordered_json> {
      counted++;
      return nullptr;
    });
    ro.assets = FileTree::fromMap({{"index.html", "<h1>the page</h1>"},
                                   {"css/site.css", "body{}"},
                                   {"brand/img/sky.webp", "RIFFsky"}});
    ro.bound = &ops;
    ro.window.width = 1240;
    ro.window.height = 740;
    ro.window.userDataDir = (tmp / "webview").string();
    ro.fallback = [this](const AssetRequest& r) {
      std::lock_guard lk(mu);
      fallbackSeen.push_back(r);
      AssetResponse a;
      if (!r.path.starts_with("/newsimg/")) return a;  // 404
      a.status = 206;
      a.contentType = "image/webp";
      a.header.Set("Content-Range", "bytes 1-3/10");
      a.header.Set("Cache-Control", "max-age=86400");
      a.body = "bcd";
      return a;
    };
    ro.startup = [this](std::shared_ptr<Window> w) {
      std::lock_guard lk(mu);
      startups++;
      startupWindow = w;
      cv.notify_all();
    };
    ro.beforeClose = [this](std::shared_ptr<Window>) {
      std::lock_guard lk(mu);
      closes++;
      cv.notify_all();
      return keepOpen > 0 && keepOpen-- > 0;
    };
    bo.open = false;
    bo.out = &out;
    bo.grace = 100ms;
  }

  void TearDown() override {
    if (shell) {
      if (auto w = shell->window()) w->quit();
    }
    if (runner.joinable()) runner.join();
  }

  // Runs the shell on a thread and waits until it listens.
  void start() {
    shell = std::make_unique<Browser>(bo);
    runner = std::thread([this] {
      auto st = shell->run(ro);
      std::lock_guard lk(mu);
      result = st;
      cv.notify_all();
    });
    address = shell->address(kDeadline);
    ASSERT_FALSE(address.empty());
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(address.starts_with(prefix)) << address;
    size_t slash = address.find("/#key=", prefix.size());
    ASSERT_NE(slash, std::string::npos) << address;
    port = std::stoi(address.substr(prefix.size(), slash - prefix.size()));
    key = address.substr(slash + 6);
    ASSERT_GE(key.size(), 40u) << address;
  }

  // The launch page a window was opened on: its file, and the address it
  // sends the window to.
  struct Launch {
    fs::path file;
    std::string target;
  };
  static Launch launchOf(const std::string& url) {
    Launch l;
    EXPECT_TRUE(url.starts_with("file:///")) << url;
    std::string path;
    for (size_t i = std::string_view("file://").size(); i < url.size(); i++) {
      if (url[i] == '%' && i + 2 < url.size()) {
        path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += url[i];
      }
    }
#ifdef _WIN32
    path.erase(0, 1);  // "/C:/..."
#endif
    l.file = platform::pathFromUtf8(path);
    auto text = platform::readFile(l.file);
    if (!text) return l;
    std::string html(text->begin(), text->end());
    size_t from = html.find("location.replace(");
    size_t to = html.find(");", from);
    if (from == std::string::npos || to == std::string::npos) return l;
    from += std::string_view("location.replace(").size();
    l.target = json::parse(html.substr(from, to - from)).get<std::string>();
    return l;
  }

  bool waitReturned() {
    return waitFor(mu, cv, [&] { return result.has_value(); });
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_url_encode(false);
    c.set_read_timeout(30);
    return c;
  }
  httplib::Headers header() const {
    return {{"X-Vorn-Key", key}};
  }
  // The event stream's address, as the page's bridge opens it.
  std::string eventsPath() const {
    return "/api/events?key=" + key;
  }

  json callOp(const std::string& name, const std::string& body, const httplib::Headers& auth) {
    auto r = client().Post("/api/call/" + name, auth, body, "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << name << ": " << (r ? std::to_string(r->status) : to_string(r.error()));
      return {};
    }
    return json::parse(r->body);
  }

  testing::TempDir tmp;
  Dispatch ops;
  std::atomic<int> counted{0};
  RunOptions ro;
  BrowserOptions bo;
  std::ostringstream out;
  std::unique_ptr<Browser> shell;
  std::thread runner;
  std::string address, key;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
  std::vector<AssetRequest> fallbackSeen;
  int startups = 0, closes = 0, keepOpen = 0;
  std::shared_ptr<Window> startupWindow;
};

// The page's files hold nothing secret: the page's own requests get them
// without the key (a picture or a style sheet cannot carry a header), and so
// does the window's way in, a navigation from its launch page. What acts or
// streams needs the key, in its header; the event stream may carry it in its
// address. No answer ever sets a cookie: a cookie would go to every port of
// this host.
TEST_F(BrowserShell, ThePagesFilesNeedNoKeyWhatActsDoes) {
  start();
  EXPECT_EQ(out.str(), address + "\n") << "the address is the first line, alone";
  auto with = [&](httplib::Headers h, httplib::Headers more) {
    h.insert(more.begin(), more.end());
    return h;
  };
  const httplib::Headers own{{"Sec-Fetch-Site", "same-origin"},
                             {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
  // What Chromium sends for a navigation from the window's launch page (a
  // file: page) or from a page of another site.
  const httplib::Headers navigation{{"Sec-Fetch-Site", "cross-site"},
                                    {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"},
                                    {"Sec-Fetch-User", "?1"}};
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
    std::string body;  // when the answer's body matters
  };
  std::vector<Case> cases = {
      {"the page", "GET", "/", {}, 200, "<h1>the page</h1>"},
      {"the page, typed in", "GET", "/", {{"Sec-Fetch-Site", "none"}}, 200, ""},
      {"the page, from the launch page", "GET", "/", navigation, 200, "<h1>the page</h1>"},
      {"the page under the other name",
       "GET",
       "/",
       {{"Host", fmt::format("localhost:{}", port)}},
       200,
       ""},
      {"a style sheet", "GET", "/css/site.css", own, 200, "body{}"},
      {"a brand picture", "GET", "/brand/img/sky.webp", own, 200, "RIFFsky"},
      {"the bridge", "GET", "/bridge.js", own, 200, ""},
      {"a news picture", "GET", "/newsimg/ab12.webp", own, 206, "bcd"},
      {"the page framed by another site",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       403,
       ""},
      {"a navigation that is also a frame", "GET", "/",
       with(navigation, {{"Sec-Fetch-Dest", "iframe"}}), 403, ""},
      {"the page fetched by another site",
       "GET",
       "/",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "empty"}},
       403,
       ""},
      {"a file navigated to from another site", "GET", "/css/site.css", navigation, 403, ""},
      {"a picture for another site",
       "GET",
       "/brand/img/sky.webp",
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"}},
       403,
       ""},
      {"a picture for another port",
       "GET",
       "/brand/img/sky.webp",
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}},
       403,
       ""},
      {"the events without the key", "GET", "/api/events", own, 403, ""},
      {"the events with a wrong key", "GET", "/api/events?key=nope", own, 403, ""},
      {"a call without the key", "POST", "/api/call/Count", own, 403, ""},
      {"a call with the key in its address", "POST", "/api/call/Count?key=" + key, own, 403, ""},
      {"a call with the key as a cookie", "POST", "/api/call/Count",
       with(own, {{"Cookie", fmt::format("vorn_key_{}={}", port, key)}}), 403, ""},
      {"a call with the key twice", "POST", "/api/call/Count",
       with(header(), {{"X-Vorn-Key", key}}), 403, ""},
      {"quit without the key", "POST", "/api/quit", own, 403, ""},
      {"a hand-over without the key", "POST", "/api/second-instance", own, 403, ""},
      {"a call with the key", "POST", "/api/call/Count", with(own, header()), 200,
       R"({"result":null})"},
      {"a call from the launch page's navigation", "POST", "/api/call/Count",
       with(navigation, header()), 403, ""},
  };
  for (const auto& c : cases) {
    auto cli = client();
    httplib::Result r = c.method == "POST" ? cli.Post(c.path, c.headers, "[]", "application/json")
                                           : cli.Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.what;
    }
    if (c.status == 403) {
      EXPECT_TRUE(r->body.starts_with("forbidden")) << c.what << ": " << r->body;
      EXPECT_EQ(r->get_header_value("Connection"), "close") << c.what;
    }
    EXPECT_FALSE(r->has_header("Set-Cookie")) << c.what;
    // Nothing of the launcher's may be framed or embedded by another site.
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << c.what;
    EXPECT_EQ(r->get_header_value("Cross-Origin-Resource-Policy"), "same-origin") << c.what;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << c.what;
  }
  EXPECT_EQ(counted, 1);
  auto js = client().Get("/bridge.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js->body.find("window.vornBridge"), std::string::npos);

  // The event stream with the key in its address, as the bridge opens it.
  EventReader page(port, eventsPath());
  EXPECT_TRUE(page.connected());
}

// What the page asks for comes back as it is, even from a browser that
// accepts compressed answers: compressing on the loopback only costs time.
TEST_F(BrowserShell, AnswersAreSentUncompressed) {
  const std::string page = "<!doctype html><title>t</title>" + std::string(300, 'p');
  const std::string style = "body{color:red}" + std::string(300, ' ');
  const std::string news = "<article>" + std::string(300, 'n') + "</article>";
  ro.assets = FileTree::fromMap({{"index.html", page}, {"style.css", style}});
  ro.fallback = [&](const AssetRequest&) {
    AssetResponse a;
    a.status = 200;
    a.contentType = "text/html; charset=utf-8";
    a.body = news;
    return a;
  };
  start();
  httplib::Client c("127.0.0.1", port);
  c.set_decompress(false);
  c.set_read_timeout(30);
  httplib::Headers h = header();
  h.emplace("Accept-Encoding", "br, gzip, deflate");
  const std::string args = "[\"" + std::string(300, 'a') + "\"]";
  struct {
    const char* what;
    httplib::Result r;
    std::string body;
  } cases[] = {
      {"the page", c.Get("/", h), page},
      {"a file of the page", c.Get("/style.css", h), style},
      {"a call", c.Post("/api/call/Echo", h, args, "application/json"),
       "{\"result\":" + args + "}"},
      {"the fallback", c.Get("/news/1", h), news},
  };
  for (auto& k : cases) {
    ASSERT_TRUE(k.r) << k.what;
    EXPECT_EQ(k.r->status, 200) << k.what;
    EXPECT_FALSE(k.r->has_header("Content-Encoding")) << k.what;
    EXPECT_EQ(k.r->body, k.body) << k.what;
  }
}

TEST_F(BrowserShell, CallsReturnResultsAndErrorTexts) {
  start();
  struct {
    const char* what;
    std::string op, body;
    httplib::Headers auth;
    std::string reply;  // the exact body
  } cases[] = {
      {"with the key", "Echo", R"([1,"a",{"b":null}])", header(),
       R"({"result":[1,"a",{"b":null}]})"},
      {"another call", "Echo", R"(["x"])", header(), R"({"result":["x"]})"},
      {"members in the order written", "Ordered", "[]", header(),
       R"({"result":{"zebra":1,"apple":2}})"},
      {"no result", "Count", "[]", header(), R"({"result":null})"},
      {"no body", "Count", "", header(), R"({"result":null})"},
      {"an operation's error", "Fail", "[]", header(), R"({"error":"the dragon ate the save"})"},
      {"unknown operation", "Nope", "[]", header(), R"({"error":"no operation Nope"})"},
      {"not a list", "Echo", R"({"a":1})", header(),
       R"({"error":"Echo: arguments must be a list"})"},
      {"not JSON", "Echo", "[1,", header(), R"({"error":"Echo: arguments must be a list"})"},
  };
  for (const auto& c : cases) {
    auto r = client().Post("/api/call/" + c.op, c.auth, c.body, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(r->body, c.reply) << c.what;
  }
  EXPECT_EQ(counted, 2);
}

// Nothing reaches the launcher without the key, from another site, or
// outside the page's tree; a refusal runs nothing.
TEST_F(BrowserShell, RefusesWhatIsNotThePagesOwn) {
  start();
  auto with = [&](httplib::Headers h, httplib::Headers more) {
    h.insert(more.begin(), more.end());
    return h;
  };
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
  };
  std::vector<Case> cases = {
      {"no key", "POST", "/api/call/Count", {}},
      {"no key for the events", "GET", "/api/events", {}},
      {"wrong key in the header", "POST", "/api/call/Count", {{"X-Vorn-Key", "nope"}}},
      {"key with a byte more", "POST", "/api/call/Count", {{"X-Vorn-Key", key + "A"}}},
      {"empty key", "POST", "/api/call/Count", {{"X-Vorn-Key", ""}}},
      {"empty key for the events", "GET", "/api/events?key=", {}},
      {"foreign host", "POST", "/api/call/Count", with(header(), {{"Host", "evil.example"}})},
      {"foreign host on this port", "GET", "/",
       with(header(), {{"Host", fmt::format("evil.example:{}", port)}})},
      {"this host on another port", "GET", "/",
       with(header(), {{"Host", fmt::format("127.0.0.1:{}", port + 1)}})},
      {"foreign host for the page's files",
       "GET",
       "/css/site.css",
       {{"Host", fmt::format("rebound.example:{}", port)}}},
      {"foreign host taking the events",
       "GET",
       "/api/events?key=" + key,
       {{"Host", fmt::format("rebound.example:{}", port)}}},
      {"foreign origin", "POST", "/api/call/Count",
       with(header(), {{"Origin", "http://evil.example"}})},
      {"origin of another port", "POST", "/api/call/Count",
       with(header(), {{"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}})},
      {"null origin", "POST", "/api/call/Count", with(header(), {{"Origin", "null"}})},
      {"cross-site", "POST", "/api/call/Count", with(header(), {{"Sec-Fetch-Site", "cross-site"}})},
      {"same-site (another port)", "GET", "/css/site.css",
       with(header(), {{"Sec-Fetch-Site", "same-site"}})},
      {"dot-dot", "GET", "/../secret", header()},
      {"encoded dot-dot", "GET", "/%2e%2e/secret", header()},
      {"encoded slash in dot-dot", "GET", "/css/..%2f..%2fsecret", header()},
      {"encoded backslash", "GET", "/newsimg/..%5csecret", header()},
      {"backslash", "GET", "/newsimg\\a.webp", header()},
      {"absolute path", "GET", "//etc/passwd", header()},
      {"drive letter", "GET", "/C:/Windows/win.ini", header()},
      {"encoded NUL", "GET", "/newsimg/a%00.webp", header()},
  };
  for (const auto& c : cases) {
    auto cli = client();
    httplib::Result r = c.method == "POST" ? cli.Post(c.path, c.headers, "[]", "application/json")
                                           : cli.Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_TRUE(r->body.starts_with("forbidden")) << c.what << ": " << r->body;
    EXPECT_FALSE(r->has_header("Set-Cookie")) << c.what;
    EXPECT_EQ(r->get_header_value("Connection"), "close") << c.what;
  }
  EXPECT_EQ(counted, 0);
  std::lock_guard lk(mu);
  EXPECT_TRUE(fallbackSeen.empty()) << fallbackSeen.front().path;
}

#ifndef _WIN32
// A request without the key is judged on its headers alone: the answer and
// the connection's end come before its body, which is never read.
TEST_F(BrowserShell, AnUnkeyedBodyIsNeverRead) {
  start();
  const size_t body = size_t(4) << 20;
  for (std::string path : {"/api/call/Count", "/api/quit", "/api/second-instance"}) {
    vorn::testing::RawConnection c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(
        c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                           path, port, body)));
    auto [answer, ended] = c.readToEnd(kDeadline);
    EXPECT_TRUE(ended) << path << ": the shell waited for the body";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << path << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // The body has nowhere to go.
    EXPECT_LT(c.sendUntilRefused(body), body) << path;
  }
  EXPECT_EQ(counted, 0);
  // A keyed call with a body is read and answered as ever.
  auto r = client().Post("/api/call/Echo", header(), "[\"" + std::string(1 << 20, 'a') + "\"]",
                         "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Connections that never finish their headers (a byte now and then, so that
// no read of theirs ever times out), or send nothing, do not hold up the
// page: a keyed call is answered while they are open, and each of them is
// closed soon after.
TEST_F(BrowserShell, SlowConnectionsDoNotHoldUpThePage) {
  start();
  std::vector<std::unique_ptr<vorn::testing::RawConnection>> slow;
  for (int i = 0; i < 200; i++) {
    auto c = std::make_unique<vorn::testing::RawConnection>(port);
    ASSERT_TRUE(c->ok()) << i;
    if (i % 2) {
      ASSERT_TRUE(c->send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-A: ", port)));
    }
    slow.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (size_t i = 1; i < slow.size(); i += 2) (void)slow[i]->send("a");
      std::this_thread::sleep_for(300ms);
    }
  });
  auto r = client().Post("/api/call/Count", header(), "[]", "application/json");
  EXPECT_TRUE(r) << to_string(r.error());
  if (r) {
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(counted, 1);
  {
    EventReader page(port, eventsPath());
    EXPECT_TRUE(page.connected());
  }
  for (auto& c : slow) {
    auto [answer, ended] = c->readToEnd(kDeadline);
    EXPECT_TRUE(ended) << "a slow connection stayed open";
    EXPECT_EQ(answer, "");
  }
  stop = true;
  trickle.join();
}

// Another user's program gets nothing, even with the right key: its
// connection is closed before a byte of it is read, so that it sees no
// answer at all (a refused request would see a 403).
TEST_F(BrowserShell, AnotherUsersProgramIsRefusedEvenWithTheKey) {
  std::string why;
  if (!vorn::testing::runAsNobody("/bin/true", {}, why)) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  start();
  auto url = [&](const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  };
  // (The key on curl's command line is this test's own: the attacker's
  // program is given it.)
  std::vector<std::string> post = {
      "-X",     "POST", "-H", "X-Vorn-Key: " + key, "-H", "Content-Type: application/json",
      "--data", "[]"};
  auto with = [](std::vector<std::string> a, std::string last) {
    a.push_back(std::move(last));
    return a;
  };
  struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"a call with the key", with(post, url("/api/call/Count"))},
      {"quit with the key", with(post, url("/api/quit"))},
      {"a hand-over with the key", with(post, url("/api/second-instance"))},
      {"the events with the key", {url("/api/events?key=" + key)}},
      {"the page", {url("/")}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "-sS",       "--max-time", "20",
                                     "-o", "/dev/null", "-w",         "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ran = vorn::testing::runAsNobody("/usr/bin/curl", args, why);
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->code, 0) << c.what << ": " << ran->err;
    EXPECT_EQ(ran->out, "000") << c.what << ": no answer at all; " << ran->err;
  }
  EXPECT_EQ(counted, 0);
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(result.has_value()) << "another user's quit ended the launcher";
  }
  // This user's own program, the same way, is answered.
  auto ran = vorn::testing::runProgram(
      "/usr/bin/curl", {"-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                        "X-Vorn-Key: " + key, "--data", "[]", url("/api/call/Count")});
  EXPECT_EQ(ran.out, "200") << ran.err;
  EXPECT_EQ(counted, 1);
}
#endif

TEST_F(BrowserShell, EventsArriveInOrderAndThePageHearsTheEnd) {
  start();
  EventReader page(port, eventsPath());
  ASSERT_TRUE(page.connected());
  auto w = shell->window();
  ASSERT_TRUE(w);
  for (int i = 0; i < 200; i++) w->emit("progress", ordered_json{{"n", i}, {"phase", "download"}});
  w->emit("updated");
  ASSERT_TRUE(page.waitEvent([](const Event& e) { return e.name == "updated"; }));
  auto events = page.events();
  ASSERT_EQ(events.size(), 201u);
  for (int i = 0; i < 200; i++) {
    EXPECT_EQ(events[i].name, "progress");
    EXPECT_EQ(events[i].data, fmt::format(R"({{"n":{},"phase":"download"}})", i));
  }
  EXPECT_EQ(events[200].data, "null");

  // The launcher quits: the page hears it before its stream ends, so that
  // its window can close.
  w->quit();
  ASSERT_TRUE(page.waitEvent([](const Event& e) { return e.name == "vorn-closed"; }));
  ASSERT_TRUE(page.waitEnded());
  ASSERT_TRUE(waitReturned());
}

// Each page's stream opens with the launcher's state as it is then, before
// any event sent after it: a page can draw without asking, and a page that
// comes later does not see what the first one saw.
TEST_F(BrowserShell, EachStreamStartsWithTheStateOfItsTime) {
  std::atomic<int> state{1};
  ro.greeting = [&] {
    return std::pair<std::string, ordered_json>{"view", ordered_json{{"state", state.load()}}};
  };
  start();
  EventReader first(port, eventsPath());
  ASSERT_TRUE(first.waitEvent([](const Event& e) { return e.name == "view"; }));
  auto w = shell->window();
  ASSERT_TRUE(w);
  state = 2;
  w->emit("view", ordered_json{{"state", 2}});
  w->emit("updated");
  ASSERT_TRUE(first.waitEvent([](const Event& e) { return e.name == "updated"; }));
  EventReader second(port, "/api/events", header());
  ASSERT_TRUE(second.waitEvent([](const Event& e) { return e.name == "view"; }));
  w->emit("progress", ordered_json{{"n", 1}});
  ASSERT_TRUE(second.waitEvent([](const Event& e) { return e.name == "progress"; }));
  ASSERT_TRUE(first.waitEvent([](const Event& e) { return e.name == "progress"; }));

  auto names = [](const std::vector<Event>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name + " " + e.data);
    return out;
  };
  EXPECT_THAT(names(first.events()),
              ::testing::ElementsAre(R"(view {"state":1})", R"(view {"state":2})", "updated null",
                                     R"(progress {"n":1})"));
  EXPECT_THAT(names(second.events()),
              ::testing::ElementsAre(R"(view {"state":2})", R"(progress {"n":1})"));
}

// The main document carries its bridge and the state of the moment it was
// served, so that the page can draw before its stream connects; state that
// holds markup stays data, and other files go out as they are.
TEST_F(BrowserShell, TheMainDocumentCarriesBridgeAndState) {
  const std::string page =
      "<html><head><script src=\"bridge.js\"></script><link rel=\"stylesheet\" href=\"s.css\">"
      "</head><body></body></html>";
  ro.assets = FileTree::fromMap({{"index.html", page}, {"s.css", page}});
  const ordered_json state{{"name", "</script><script>alert(1)</script><!--"}, {"n", 1}};
  std::string event = "view";
  ro.greeting = [&] { return std::pair<std::string, ordered_json>{event, state}; };
  start();

  auto r = client().Get("/", header());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string& body = r->body;
  EXPECT_EQ(body.find("src=\"bridge.js\""), std::string::npos) << body;
  size_t bridge = body.find("<script>\n");
  ASSERT_NE(bridge, std::string::npos) << body;
  EXPECT_NE(body.find("window.vornBridge", bridge), std::string::npos);
  EXPECT_LT(bridge, body.find("<link rel=\"stylesheet\""));

  const std::string open =
      R"(<script type="application/json" id="vorn-greeting" data-event="view">)";
  size_t at = body.find(open);
  ASSERT_NE(at, std::string::npos) << body;
  size_t from = at + open.size();
  size_t end = body.find("</script>", from);
  ASSERT_NE(end, std::string::npos);
  // The first end tag after the data is the element's own: it is followed by
  // the end of the head, and the data reads back as sent.
  EXPECT_EQ(body.substr(end, 17), "</script>\n</head>");
  std::string text = body.substr(from, end - from);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(json::parse(text), json(state));

  // Other files, and a greeting whose name is no plain word, change nothing.
  auto css = client().Get("/s.css", header());
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, page);
  event = "view\" onload=\"x";
  auto odd = client().Get("/", header());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->body.find("type=\"application/json\""), std::string::npos) << odd->body;
}

// A page that stops reading must not make the launcher hold every event for
// it: past the cap its stream ends, after the events it had, in order.
TEST_F(BrowserShell, APageThatReadsNoFurtherLosesItsStream) {
  bo.maxQueuedBytes = 256 << 10;
  bo.grace = 60s;  // the page comes back
  start();
  EventReader slow(port, eventsPath(), {}, true);
  ASSERT_TRUE(slow.connected());
  auto w = shell->window();
  std::string blob(64 << 10, 'x');
  const int n = 300;  // 19 MiB: more than the cap and every socket buffer between the two
  for (int i = 0; i < n; i++) w->emit("progress", ordered_json{{"n", i}, {"blob", blob}});
  slow.letGo();
  ASSERT_TRUE(slow.waitEnded()) << "the stream of a page that read no further did not end";
  auto events = slow.events();
  EXPECT_LT(events.size(), size_t(n));
  for (size_t i = 0; i < events.size(); i++) {
    ASSERT_EQ(json::parse(events[i].data)["n"], i);
  }
  // The launcher goes on serving the page (which reconnects).
  EventReader again(port, eventsPath());
  ASSERT_TRUE(again.connected());
  w->emit("updated");
  ASSERT_TRUE(again.waitEvent([](const Event& e) { return e.name == "updated"; }));
}

// Paths no file answers go to the fallback handler, with the method and the
// range of the request; its answer comes back as it is.
TEST_F(BrowserShell, FallbackGetsMethodAndRangeAndIsRelayed) {
  start();
  httplib::Headers h = header();
  h.emplace("Range", "bytes=1-3");
  auto r = client().Get("/newsimg/ab12.webp?v=2", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "bcd");
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 1-3/10");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/webp");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=86400");

  auto head = client().Head("/newsimg/ab12.webp", header());
  ASSERT_TRUE(head);
  auto missing = client().Get("/nothing.png", header());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  std::lock_guard lk(mu);
  ASSERT_EQ(fallbackSeen.size(), 3u);
  EXPECT_EQ(fallbackSeen[0].method, "GET");
  EXPECT_EQ(fallbackSeen[0].path, "/newsimg/ab12.webp?v=2");
  EXPECT_EQ(fallbackSeen[0].header.Value("Range"), "bytes=1-3");
  EXPECT_EQ(fallbackSeen[1].method, "HEAD");
  EXPECT_FALSE(fallbackSeen[1].header.Has("Range"));
  EXPECT_EQ(fallbackSeen[2].path, "/nothing.png");
}

TEST_F(BrowserShell, QuitFromThePageRunsTheCloseHookAndRunReturns) {
  start();
  ASSERT_TRUE(waitFor(mu, cv, [&] { return startups == 1; }));
  auto r = client().Post("/api/quit", header(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(waitReturned());
  EXPECT_TRUE(*result);
  std::lock_guard lk(mu);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(startups, 1);
  EXPECT_TRUE(startupWindow->context().done()) << "the shell's context outlived the shell";
  // The launcher may still hold its window: asking it anything is harmless.
  startupWindow->quit();
  startupWindow->emit("view", ordered_json{{"status", "ready"}});
  EXPECT_EQ(closes, 1);
}

// The last page gone for the grace period is the player closing the window.
// The close hook decides: false ends the launcher, true keeps it and opens
// the window again.
TEST_F(BrowserShell, LastPageGoneCountsAsClosingTheWindow) {
  std::vector<std::string> opened;
  bo.open = true;
  bo.openWindow = [&](const std::string& url, const WindowSettings& w) -> Status {
    std::lock_guard lk(mu);
    EXPECT_EQ(w.width, 1240);
    opened.push_back(url);
    cv.notify_all();
    return {};
  };
  keepOpen = 1;
  start();
  EXPECT_EQ(out.str(), "") << "an opened window prints nothing";
  {
    EventReader page(port, eventsPath());
    ASSERT_TRUE(page.connected());
  }
  // Kept: a new window on the same page.
  ASSERT_TRUE(waitFor(mu, cv, [&] { return opened.size() == 2; }));
  {
    std::lock_guard lk(mu);
    // Each window has a launch page of its own, to the same page.
    EXPECT_NE(opened[0], opened[1]);
    EXPECT_TRUE(launchOf(opened[0]).target.starts_with(address + "&open="));
    EXPECT_TRUE(launchOf(opened[1]).target.starts_with(address + "&open="));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(result.has_value());
  }
  {
    EventReader page(port, eventsPath());
    ASSERT_TRUE(page.connected());
  }
  ASSERT_TRUE(waitReturned());
  EXPECT_TRUE(*result);
  std::lock_guard lk(mu);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(opened.size(), 2u);
}

// The window's browser is started with the address of a launch page, never
// with the key: any user can read a program's command line. The launch page
// is this user's alone (0600 in a 0700 folder), holds the key only until its
// window's page has connected, and none outlives the launcher.
TEST_F(BrowserShell, TheWindowGetsALaunchPageNotTheKey) {
  std::vector<std::string> opened;
  bo.open = true;
  bo.grace = 60s;
  bo.openWindow = [&](const std::string& url, const WindowSettings&) -> Status {
    std::lock_guard lk(mu);
    opened.push_back(url);
    cv.notify_all();
    return {};
  };
  ro.window.title = "Frost & <Fire>";
  ro.window.background = {12, 13, 16, 255};
  // A folder whose name needs escaping in a file: address.
  const fs::path data = tmp.path() / platform::pathFromUtf8("web view \xc3\xb8#1");
  ro.window.userDataDir = data.string();
  start();
  ASSERT_TRUE(waitFor(mu, cv, [&] { return opened.size() == 1; }));
  std::string url;
  {
    std::lock_guard lk(mu);
    url = opened[0];
  }
  EXPECT_EQ(url.find(key), std::string::npos) << url;
  EXPECT_EQ(out.str(), "") << "an opened window prints nothing";
  // What the browser's command line would be.
  EXPECT_EQ(url.find(' '), std::string::npos) << url;
  EXPECT_EQ(url.find('#'), std::string::npos) << url;
  platform::AppWindow aw{url, data / "browser", 1240, 740};
  for (const auto& arg : platform::appWindowArgs(aw)) {
    EXPECT_EQ(arg.find(key), std::string::npos) << arg;
  }

  Launch l = launchOf(url);
  ASSERT_TRUE(fs::exists(l.file)) << l.file;
  EXPECT_EQ(l.file.parent_path(), data / "launch");
  const std::string prefix = address + "&open=";
  ASSERT_TRUE(l.target.starts_with(prefix)) << l.target;
  std::string id = l.target.substr(prefix.size());
  EXPECT_EQ(l.file.filename(), "open-" + id + ".html");
  auto html = platform::readFile(l.file).value();
  std::string text(html.begin(), html.end());
  EXPECT_NE(text.find("<title>Frost &amp; &lt;Fire&gt;</title>"), std::string::npos) << text;
  EXPECT_NE(text.find("background:#0c0d10"), std::string::npos) << text;
#ifndef _WIN32
  EXPECT_EQ(fs::status(l.file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(l.file.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
#endif

  // A page that connects without naming it leaves it; the window's own page
  // takes it away.
  {
    EventReader other(port, eventsPath());
    ASSERT_TRUE(other.connected());
    EXPECT_TRUE(fs::exists(l.file));
    EventReader page(port, eventsPath() + "&open=" + id);
    ASSERT_TRUE(page.connected());
    EXPECT_FALSE(fs::exists(l.file)) << "the launch page outlived its window's connection";
  }

  // A window that never connects keeps its launch page until the launcher
  // ends, and no longer.
  auto w = shell->window();
  {
    std::lock_guard lk(mu);
    opened.clear();
  }
  // No page now: showing the window opens it again.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    w->show();
    std::lock_guard lk(mu);
    if (!opened.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window opened again";
  }
  Launch second;
  {
    std::lock_guard lk(mu);
    second = launchOf(opened[0]);
  }
  ASSERT_TRUE(fs::exists(second.file));
  EXPECT_NE(second.file, l.file);
  w->quit();
  ASSERT_TRUE(waitReturned());
  EXPECT_FALSE(fs::exists(second.file)) << "a launch page outlived the launcher";
  EXPECT_TRUE(fs::is_empty(data / "launch"));
}

TEST_F(BrowserShell, WindowOperationsOfABrowserWindow) {
  int opened = 0;
  bo.open = true;
  bo.grace = 60s;
  bo.openWindow = [&](const std::string&, const WindowSettings&) -> Status {
    std::lock_guard lk(mu);
    opened++;
    return {};
  };
  // The folder dialog: the system's, here one that waits until let go.
  std::vector<std::pair<std::string, std::string>> asked;
  bool answer = false;
  bo.chooseFolder = [&](const std::string& start, const std::string& title) -> Result<std::string> {
    std::unique_lock lk(mu);
    asked.emplace_back(start, title);
    cv.notify_all();
    cv.wait(lk, [&] { return answer; });
    return start + "/Frost";
  };
  start();
  auto w = shell->window();
  auto first = std::async(std::launch::async, [&] { return w->pickDirectory("/games", "Where?"); });
  ASSERT_TRUE(waitFor(mu, cv, [&] { return asked.size() == 1; }));
  // A second click while the dialog is open opens no second one.
  auto second = w->pickDirectory("/other", "Where?");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "A folder dialog is already open.");
  {
    std::lock_guard lk(mu);
    answer = true;
  }
  cv.notify_all();
  auto picked = first.get();
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(*picked, "/games/Frost");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/games", "Where?"}}));

  // The window just opened is on its way: showing it opens no second one.
  w->show();
  {
    EventReader page(port, eventsPath());
    ASSERT_TRUE(page.connected());
    // A page is there: nothing to open either.
    w->show();
    w->minimise();
    w->restore();
    std::lock_guard lk(mu);
    EXPECT_EQ(opened, 1);
  }
  // No page any more: showing the window opens it again, once the shell has
  // seen the page go.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    w->show();
    std::lock_guard lk(mu);
    if (opened == 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window opened again";
    std::this_thread::yield();
  }
}

TEST_F(BrowserShell, NoBrowserPrintsTheAddressForThePlayer) {
  bo.open = true;
  bo.openWindow = [](const std::string&, const WindowSettings&) -> Status {
    return fail(Error::wrapped("no browser here", platform::ErrNotExist));
  };
  start();
  std::istringstream lines(out.str());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, address);
  EXPECT_NE(second.find("cannot be shown here (no browser here): open the address above"),
            std::string::npos)
      << second;
}

// A second launch with the same id finds the lock taken, hands its
// arguments and folder to the first and returns; the first opens another
// window. An instance file left by a launcher that is gone is replaced.
TEST_F(BrowserShell, SecondLaunchHandsOverToTheFirst) {
  ro.singleInstanceId = "vorn-launcher-test/1";
  fs::path dir = tmp / "webview";
  fs::create_directories(dir);
  vorn::testing::writeFile(dir / "vorn-launcher-test_1.instance", R"({"port":1,"key":"stale"})");

  std::vector<std::string> gotArgs;
  std::string gotDir;
  int launches = 0, opened = 0;
  ro.secondInstance = [&](std::vector<std::string> args, std::string workDir) {
    std::lock_guard lk(mu);
    gotArgs = std::move(args);
    gotDir = std::move(workDir);
    launches++;
    cv.notify_all();
  };
  bo.open = true;
  bo.openWindow = [&](const std::string&, const WindowSettings&) -> Status {
    std::lock_guard lk(mu);
    opened++;
    return {};
  };
  start();
  auto inst = json::parse(platform::readFile(dir / "vorn-launcher-test_1.instance").value());
  EXPECT_EQ(inst["port"], port);
  EXPECT_EQ(inst["key"], key);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "vorn-launcher-test_1.instance").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
#endif

  std::ostringstream secondOut;
  BrowserOptions second;
  second.open = false;
  second.out = &secondOut;
  second.args = {"--source", "D:\\a b"};
  second.openWindow = [](const std::string&, const WindowSettings&) -> Status {
    ADD_FAILURE() << "the second launch opened a window";
    return {};
  };
  Browser other(second);
  RunOptions ro2 = ro;
  ro2.startup = [](std::shared_ptr<Window>) { ADD_FAILURE() << "the second launch started"; };
  ro2.secondInstance = [](std::vector<std::string>, std::string) {
    ADD_FAILURE() << "the second launch was handed over to";
  };
  auto st = other.run(ro2);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(secondOut.str(), "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(gotArgs, second.args);
    EXPECT_EQ(gotDir, fs::current_path().string());
    EXPECT_EQ(opened, 2);
  }

  shell->window()->quit();
  ASSERT_TRUE(waitReturned());
  EXPECT_FALSE(fs::exists(dir / "vorn-launcher-test_1.instance"));
}

}  // namespace
}  // namespace vorn::launcher::shell
