// The page's side of every shell behaves the same: one suite, run through
// each shell's own transport as its page uses it. The headless shell is
// called directly; the browser shell over its loopback HTTP calls and event
// stream; the script channel of the native window with a stand-in webview
// (a thread of its own that runs the scripts the launcher sends and posts the
// page's messages).
#include "launcher/shell/page_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "launcher/shell/browser.h"
#include "launcher/shell/headless.h"
#include "launcher/shell/script_channel.h"
#include "tests/support/support.h"

namespace vorn::launcher::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kDeadline = 20s;

// An event as the page's listeners get it.
struct Got {
  std::string name;
  json data;  // null when the event carries none
};

// A call's answer as the page's bridge reads it: nullopt when none came.
struct Answer {
  bool ok = false;
  ordered_json value;  // the result, or the error's text
};

// The events a page has received, filled from any thread.
class Inbox {
 public:
  void add(Got g) {
    {
      std::lock_guard lk(mu_);
      got_.push_back(std::move(g));
    }
    cv_.notify_all();
  }
  std::vector<Got> all() {
    std::lock_guard lk(mu_);
    return got_;
  }
  bool waitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return got_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// One shell as its page sees it.
class Page {
 public:
  virtual ~Page() = default;
  // Runs the shell (on a thread of its own when its run blocks) and
  // connects the page.
  virtual void open(const RunOptions& ro) = 0;
  virtual std::vector<Got> events() = 0;
  virtual bool waitEvents(size_t n) = 0;
  // A bound call as the page makes it.
  virtual std::optional<Answer> call(const std::string& name, const json& args) = 0;
  // The player closes the window; the shell acts on it on its own time.
  virtual void closeByPlayer() = 0;
  // Waits until the shell has acted on the player's close, the window
  // closed or kept.
  virtual bool waitCloseDone() = 0;
  // Waits until the shell's run has returned.
  virtual bool waitReturned() = 0;
};

class HeadlessPage : public Page {
 public:
  ~HeadlessPage() override {
    if (auto w = sh_.window()) w->quit();
    if (runner_.joinable()) runner_.join();
    if (closer_.joinable()) closer_.join();
  }
  void open(const RunOptions& ro) override {
    runner_ = std::thread([this, ro] {
      (void)sh_.run(ro);
      returned_.set_value();
    });
    // The window exists once run has opened it.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !sh_.window() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
    }
  }
  std::vector<Got> events() override {
    std::vector<Got> out;
    for (const auto& e : sh_.events()) out.push_back(Got{e.name, e.data.value_or(json())});
    return out;
  }
  bool waitEvents(size_t n) override {
    return n == 0 || sh_.waitEvent([](const Event&) { return true; }, n - 1, kDeadline).has_value();
  }
  std::optional<Answer> call(const std::string& name, const json& args) override {
    Reply r = sh_.reply(name, args);
    return Answer{r.ok, ordered_json::parse(r.value)};
  }
  // As the player's click, it does not wait for the hooks.
  void closeByPlayer() override {
    closer_ = std::thread([this] { sh_.close(); });
  }
  bool waitCloseDone() override {
    closer_.join();
    return true;
  }
  bool waitReturned() override {
    return returned_.get_future().wait_for(kDeadline) == std::future_status::ready;
  }

 private:
  Headless sh_;
  std::thread runner_, closer_;
  std::promise<void> returned_;
};

class BrowserPage : public Page {
 public:
  BrowserPage() {
    BrowserOptions bo;
    bo.open = false;
    bo.out = &out_;
    bo.grace = 100ms;
    // A window the shell opens again (the close hook kept it) is the same
    // page connecting again, here.
    bo.openWindow = [this](const std::string&, const WindowSettings&) -> Status {
      reopened_ = true;
      return {};
    };
    shell_ = std::make_unique<Browser>(bo);
  }
  ~BrowserPage() override {
    if (auto w = shell_->window()) w->quit();
    if (runner_.joinable()) runner_.join();
    disconnect();
  }
  void open(const RunOptions& ro) override {
    RunOptions o = ro;
    o.window.userDataDir = (tmp_ / "webview").string();
    runner_ = std::thread([this, o] {
      (void)shell_->run(o);
      returned_.set_value();
    });
    // The run may be over before the page comes (a launcher that quits at
    // once): then there is nothing to connect to.
    std::string address;
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         address.empty() && std::chrono::steady_clock::now() < until;) {
      if (ended_.wait_for(0s) == std::future_status::ready) return;
      address = shell_->address(20ms);
    }
    ASSERT_FALSE(address.empty());
    size_t colon = address.rfind(':'), slash = address.find("/#key=");
    port_ = std::stoi(address.substr(colon + 1, slash - colon - 1));
    key_ = address.substr(slash + 6);
    connect();
  }
  std::vector<Got> events() override { return inbox_.all(); }
  bool waitEvents(size_t n) override { return inbox_.waitCount(n); }
  std::optional<Answer> call(const std::string& name, const json& args) override {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    auto r = c.Post("/api/call/" + name, {{"X-Vorn-Key", key_}}, args.dump(), "application/json");
    if (!r) return std::nullopt;
    EXPECT_EQ(r->status, 200) << r->body;
    auto reply = ordered_json::parse(r->body);
    if (reply.contains("error")) return Answer{false, reply["error"]};
    return Answer{true, reply["result"]};
  }
  // The page goes: once its stream has been gone for the grace period, the
  // player has closed the window.
  void closeByPlayer() override { disconnect(); }
  // A window kept open opens its page again.
  bool waitCloseDone() override {
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (reopened_) return true;
    }
    return false;
  }
  bool waitReturned() override { return ended_.wait_for(kDeadline) == std::future_status::ready; }

 private:
  void connect() {
    stream_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    stream_->set_read_timeout(30);
    std::promise<void> first;
    auto connected = first.get_future();
    reader_ = std::thread([this, first = std::move(first)]() mutable {
      std::string buf;
      bool told = false;
      stream_->Get("/api/events?key=" + key_, [&](const char* d, size_t n) {
        if (!told) {
          first.set_value();
          told = true;
        }
        buf.append(d, n);
        for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
          std::istringstream block(buf.substr(0, end));
          buf.erase(0, end + 2);
          std::string name, data;
          for (std::string line; std::getline(block, line);) {
            if (line.starts_with("event: ")) name = line.substr(7);
            if (line.starts_with("data: ")) data = line.substr(6);
          }
          // The shell's own farewell is the transport's, not the launcher's.
          if (!name.empty() && name != "vorn-closed") inbox_.add(Got{name, json::parse(data)});
        }
        return true;
      });
      if (!told) first.set_value();
    });
    ASSERT_EQ(connected.wait_for(kDeadline), std::future_status::ready);
  }
  void disconnect() {
    if (stream_) stream_->stop();
    if (reader_.joinable()) reader_.join();
  }

  vorn::testing::TempDir tmp_;
  std::ostringstream out_;
  std::unique_ptr<Browser> shell_;
  std::thread runner_;
  std::promise<void> returned_;
  std::shared_future<void> ended_ = returned_.get_future().share();
  int port_ = 0;
  std::string key_;
  std::unique_ptr<httplib::Client> stream_;
  std::thread reader_;
  Inbox inbox_;
  std::atomic<bool> reopened_{false};
};

// A webview that runs the launcher's scripts on a thread of its own, in the
// order posted, and understands the two calls the page's bridge object takes.
class ScriptPage : public Page {
 public:
  ScriptPage() : ui_([this] { loop(); }) {}
  ~ScriptPage() override {
    if (closer_.joinable()) closer_.join();
    if (session_) session_->abandon();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }
  void open(const RunOptions& ro) override {
    surface_ = std::make_shared<Surf>(this);
    channel_ = std::make_shared<ScriptChannel>(ScriptChannel::Host{
        .post = [this](std::function<void()> fn) { post(std::move(fn)); },
        .evaluate = [this](const std::string& js) { evaluate(js); },
        // Each call on a thread of its own, as the native window's workers.
        .spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
        .window = nullptr});
    session_ = PageSession::make(ro, surface_);
    channel_->attach(session_);
    session_->start();
  }
  std::vector<Got> events() override { return inbox_.all(); }
  bool waitEvents(size_t n) override { return inbox_.waitCount(n); }
  std::optional<Answer> call(const std::string& name, const json& args) override {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
    }
    std::string msg = json{{"op", "call"}, {"id", id}, {"name", name}, {"args", args}}.dump();
    post([this, msg] { channel_->received(msg); });
    std::unique_lock lk(mu_);
    // After the end no answer comes: the page's message went nowhere once
    // the webview has run it.
    bool answered = cv_.wait_for(lk, kDeadline, [&] {
      return replies_.contains(id) || (session_->ended() && queue_.empty() && !busy_);
    });
    if (!answered || !replies_.contains(id)) return std::nullopt;
    return replies_[id];
  }
  void closeByPlayer() override {
    // The window's close button: the hook runs off the webview's thread.
    closer_ = std::thread([s = session_] { s->close(); });
  }
  bool waitCloseDone() override {
    closer_.join();
    return true;
  }
  bool waitReturned() override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return ended_; });
  }

 private:
  struct Surf : Surface {
    explicit Surf(ScriptPage* p) : p_(p) {}
    void deliver(const PageEvent& e) override { p_->channel_->deliver(e); }
    void minimise() override {}
    void restore() override {}
    void show() override {}
    Result<std::string> pickDirectory(const std::string&, const std::string&) override {
      return std::string();
    }
    void ended() override {
      p_->channel_->stop();
      {
        std::lock_guard lk(p_->mu_);
        p_->ended_ = true;
      }
      p_->cv_.notify_all();
    }
    ScriptPage* p_;
  };

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lk.unlock();
      fn();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  // The scripts the channel sends, one statement a line:
  // "window.__vornNative&&window.__vornNative.reply(ID,OK,VALUE);" and
  // "window.__vornNative&&window.__vornNative.event(NAME,DATA);".
  void evaluate(const std::string& js) {
    std::istringstream lines(js);
    for (std::string line; std::getline(lines, line);) {
      const std::string head = "window.__vornNative&&window.__vornNative.";
      ASSERT_TRUE(line.starts_with(head) && line.ends_with(");")) << line;
      std::string call = line.substr(head.size(), line.size() - head.size() - 2);
      size_t paren = call.find('(');
      std::string fn = call.substr(0, paren);
      auto args = ordered_json::parse("[" + call.substr(paren + 1) + "]");
      if (fn == "event") {
        ASSERT_EQ(args.size(), 2u) << line;
        inbox_.add(Got{args[0].get<std::string>(), json::parse(args[1].dump())});
      } else {
        ASSERT_EQ(fn, "reply") << line;
        ASSERT_EQ(args.size(), 3u) << line;
        {
          std::lock_guard lk(mu_);
          replies_[args[0].get<int64_t>()] = Answer{args[1].get<bool>(), args[2]};
        }
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false, stop_ = false, ended_ = false;
  int64_t nextId_ = 1;
  std::map<int64_t, Answer> replies_;
  Inbox inbox_;
  std::shared_ptr<Surf> surface_;
  std::shared_ptr<ScriptChannel> channel_;
  std::shared_ptr<PageSession> session_;
  std::thread ui_, closer_;
};

// The launcher's side: its operations, hooks and window.
template <class P>
class PageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops.add("Echo", [](const json& a) -> Result<ordered_json> { return ordered_json(a); });
    ops.add("Ordered", [](const json&) -> Result<ordered_json> {
      ordered_json j;
      j["zebra"] = 1;
      j["apple"] = "Grüße";
      return j;
    });
    ops.add("Fail",
            [](const json&) -> Result<ordered_json> { return fail("the dragon ate the save"); });
    ops.add("Throws", [](const json&) -> Result<ordered_json> {
      throw std::runtime_error("the bridge collapsed");
    });
    ops.add("Count", [this](const json&) -> Result<ordered_json> {
      counted++;
      return nullptr;
    });
    ro.bound = &ops;
    ro.startup = [this](std::shared_ptr<Window> w) {
      std::unique_lock lk(mu);
      window = w;
      cv.notify_all();
      if (startupOutlivesClose) {
        // Busy until the test has asked to close, and a while after: long
        // enough for a shell that does not wait for this hook to run its
        // close hook meanwhile. A shell that waits never cuts it short.
        cv.wait(lk, [&] { return closeAsked; });
        cv.wait_for(lk, 500ms, [&] { return closes > 0; });
      }
      startupReturned = true;
    };
    ro.beforeClose = [this](std::shared_ptr<Window>) {
      std::lock_guard lk(mu);
      closes++;
      closedAfterStartup = startupReturned;
      cv.notify_all();
      return keepOpen > 0 && keepOpen-- > 0;
    };
  }

  // Opens the shell and waits for its start-up hook to have the window.
  std::shared_ptr<Window> open() {
    page.open(ro);
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kDeadline, [&] { return window != nullptr; }));
    return window;
  }
  void askedToClose() {
    {
      std::lock_guard lk(mu);
      closeAsked = true;
    }
    cv.notify_all();
  }
  int closesSoFar() {
    std::lock_guard lk(mu);
    return closes;
  }


  P page;
  Dispatch ops;
  RunOptions ro;
  std::atomic<int> counted{0};
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Window> window;
  bool startupOutlivesClose = false, closeAsked = false;
  bool startupReturned = false, closedAfterStartup = false;
  int closes = 0, keepOpen = 0;
};

using Pages = ::testing::Types<HeadlessPage, BrowserPage, ScriptPage>;
class PageNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, HeadlessPage>) return "Headless";
    if (std::is_same_v<T, BrowserPage>) return "Browser";
    return "ScriptChannel";
  }
};
TYPED_TEST_SUITE(PageSessionTest, Pages, PageNames);

// Events sent from one thread reach the page in the order sent, whatever
// other threads send meanwhile; an event without data arrives as null.
TYPED_TEST(PageSessionTest, EventsArriveInTheOrderSent) {
  auto w = this->open();
  ASSERT_TRUE(w);
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([w, t] {
      for (int i = 0; i < kEach; i++) w->emit("progress", ordered_json{{"t", t}, {"i", i}});
    });
  }
  for (auto& s : senders) s.join();
  w->emit("updated");
  ASSERT_TRUE(this->page.waitEvents(kThreads * kEach + 1));
  auto got = this->page.events();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach + 1));
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k + 1 < got.size(); k++) {
    ASSERT_EQ(got[k].name, "progress");
    int t = got[k].data["t"], i = got[k].data["i"];
    ASSERT_EQ(i, next[t]) << "thread " << t << "'s events out of order at " << k;
    next[t]++;
  }
  EXPECT_EQ(got.back().name, "updated");
  EXPECT_TRUE(got.back().data.is_null()) << got.back().data;
}

// A call comes back as the operation's result, members in the order
// written, or as the text of its error, whatever went wrong where.
TYPED_TEST(PageSessionTest, CallsAnswerWithResultsAndErrorTexts) {
  this->open();
  struct Case {
    const char* name;
    json args;
    bool ok;
    std::string value;  // the answer's JSON text
  };
  for (const auto& c : std::vector<Case>{
           {"Echo", json::array({1, "two", json::object({{"three", 3}})}), true,
            R"([1,"two",{"three":3}])"},
           {"Echo", json::array(), true, "[]"},
           {"Ordered", json::array(), true, R"({"zebra":1,"apple":"Grüße"})"},
           {"Count", json::array(), true, "null"},
           {"Fail", json::array(), false, R"("the dragon ate the save")"},
           {"Throws", json::array(), false, R"("Throws: the bridge collapsed")"},
           {"Nope", json::array(), false, R"("no operation Nope")"},
           {"Echo", json::object({{"a", 1}}), false, R"("Echo: arguments must be a list")"},
       }) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto a = this->page.call(c.name, c.args);
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->ok, c.ok);
    EXPECT_EQ(a->value.dump(), c.value);
  }
  EXPECT_EQ(this->counted, 1);
}

TYPED_TEST(PageSessionTest, WithoutABoundObjectEveryCallFails) {
  this->ro.bound = nullptr;
  this->open();
  auto a = this->page.call("Echo", json::array());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "no bound object");
}

// The player's close waits for the start-up hook, runs the close hook once
// and ends the window's context; then the shell's run returns. Nothing of
// the launcher runs or reaches the page after that.
TYPED_TEST(PageSessionTest, ClosingWaitsForStartupThenEndsEverything) {
  this->startupOutlivesClose = true;
  auto w = this->open();
  ASSERT_TRUE(w);
  w->emit("view", ordered_json{{"status", "checking"}});
  ASSERT_TRUE(this->page.waitEvents(1));
  // The close hook may not run while the start-up hook does; it runs once
  // that has returned.
  this->page.closeByPlayer();
  this->askedToClose();
  ASSERT_TRUE(this->page.waitReturned()) << "run did not return";
  EXPECT_EQ(this->closesSoFar(), 1);
  EXPECT_TRUE(this->closedAfterStartup);
  EXPECT_TRUE(w->context().done());

  w->emit("view", ordered_json{{"status", "late"}});
  auto got = this->page.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data["status"], "checking");
  auto a = this->page.call("Count", json::array());
  EXPECT_FALSE(a && a->ok) << "a call after the end succeeded";
  EXPECT_EQ(this->counted, 0) << "an operation ran after the end";
}

// A close hook may keep the window open when the player closes it, never
// when the launcher quits.
TYPED_TEST(PageSessionTest, TheCloseHookKeepsThePlayersCloseOnly) {
  this->keepOpen = 1;
  auto w = this->open();
  ASSERT_TRUE(w);
  this->page.closeByPlayer();
  ASSERT_TRUE(this->page.waitCloseDone());
  EXPECT_EQ(this->closesSoFar(), 1);
  EXPECT_FALSE(w->context().done());
  this->keepOpen = 5;
  w->quit();
  ASSERT_TRUE(this->page.waitReturned()) << "a quit was kept open";
  EXPECT_EQ(this->closesSoFar(), 2);
  EXPECT_TRUE(w->context().done());
}

// The launcher may quit from its own start-up hook (a self-update that is
// ready at once): the close does not wait for the hook that asks for it.
TYPED_TEST(PageSessionTest, AQuitFromTheStartupHookEndsTheRun) {
  this->ro.startup = [](std::shared_ptr<Window> w) { w->quit(); };
  this->page.open(this->ro);
  ASSERT_TRUE(this->page.waitReturned()) << "run did not return";
  EXPECT_EQ(this->closesSoFar(), 1);
}

}  // namespace
}  // namespace vorn::launcher::shell
