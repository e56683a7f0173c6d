#include "launcher/shell/browser.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/text.h"
#include "launcher/log.h"
#include "launcher/shell/instance.h"
#include "launcher/shell/loopback.h"
#include "launcher/shell/page_files.h"
#include "launcher/shell/page_session.h"
#include "launcher/shell/workers.h"
#include "platform/platform.h"

// The bridge script the page loads as "bridge.js" (generated from
// browser_bridge.js).
extern const std::string_view kBrowserBridgeScript;

namespace vorn::launcher::shell {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// How often an idle event stream looks whether its page is still there.
constexpr auto kStreamPoll = std::chrono::milliseconds(100);
// A window opened this recently and not connected yet is on its way: asking
// to show the window again opens no second one.
constexpr auto kWindowOnItsWay = std::chrono::seconds(10);
// Threads serving requests at most: event streams and long calls each hold one.
constexpr size_t kMaxThreads = 128;
// Event streams at most, so that pages alone can never take every thread.
constexpr size_t kMaxStreams = 32;
// How long the pages' streams may take to send their last events.
constexpr auto kLastWords = std::chrono::seconds(2);

// The shell's own last event to the pages.
constexpr std::string_view kClosedEvent = "vorn-closed";

const char* kPickerOpen = "A folder dialog is already open.";

// httplib's request threads: every connection has a thread of its own, up
// to a bound, so that open event streams and calls waiting for the player
// never hold up other requests.
class Pool : public httplib::TaskQueue {
 public:
  explicit Pool(size_t max) : workers_(max) {}
  void enqueue(std::function<void()> fn) override { workers_.add(std::move(fn)); }
  // Only the listen loop enqueues, and it has ended.
  void shutdown() override { workers_.stop(); }

 private:
  Workers workers_;
};

bool isLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// Answers go out as they are. httplib compresses every text answer for a
// browser that accepts it compressed, at brotli's slowest setting: on the
// loopback that costs the page tens of milliseconds for each of its files and
// each call, and saves it nothing.
void sendUncompressed(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// The answer is the whole body as given: httplib must not cut it again for
// a Range header that the answer has already dealt with (or ignores).
void ignoreRanges(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
}

std::string dumpJson(const auto& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// JSON as the text of a script element: nothing in it may read as markup
// that ends the element ("<" only occurs inside strings, where "\u003c" means
// the same).
std::string jsonInScript(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kBridgeTag = "<script src=\"bridge.js\"></script>";

// The file: address of a file ("file:///home/...", "file:///C:/Users/...").
std::string fileAddress(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  auto u8 = (ec ? p : abs).generic_u8string();
  std::string_view s(reinterpret_cast<const char*>(u8.data()), u8.size());
  std::string out = s.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The answer's headers, whatever it is: nothing of the launcher's may be
// framed, embedded by another origin's page or told where it came from.
const httplib::Headers kAnswerHeaders = {
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"X-Content-Type-Options", "nosniff"},
};

}  // namespace

Status openBrowserWindow(const std::string& url, const WindowSettings& w) {
  platform::AppWindow a;
  a.url = url;
  a.profileDir = platform::pathFromUtf8(w.userDataDir) / "browser";
  a.width = w.width;
  a.height = w.height;
  return platform::openAppWindow(a);
}

// One run of the shell: the server, the pages' event streams and the window's
// life, from run's start to its return.
class Browser::Run : public Surface, public std::enable_shared_from_this<Run> {
 public:
  Run(Browser& owner, const BrowserOptions& bo, const RunOptions& ro)
      : owner_(owner), bo_(bo), ro_(ro) {
    if (!bo_.openWindow) bo_.openWindow = openBrowserWindow;
    if (!bo_.chooseFolder) {
      bo_.chooseFolder = [](const std::string& start, const std::string& title) {
        return platform::chooseFolder(platform::pathFromUtf8(start), title);
      };
    }
    out_ = bo_.out ? bo_.out : &std::cout;
  }

  Status run();

  // The page's surface: its event streams and its browser window.
  void deliver(const PageEvent& e) override;
  // The browser's window, found by the page's title, where the system lets
  // another program minimise it or bring it forward (Windows).
  void minimise() override { platform::minimiseWindow(ro_.window.title); }
  void restore() override { platform::raiseWindow(ro_.window.title); }
  void show() override;
  Result<std::string> pickDirectory(const std::string& start, const std::string& title) override;
  void ended() override;

 private:
  struct Stream {
    std::deque<std::string> queue;
    size_t bytes = 0;
    bool dropped = false;
  };

  void routes();
  std::string refusal(const httplib::Request& req) const;
  bool keyMatches(std::string_view s) const;
  bool authorised(const httplib::Request& req) const;
  Result<std::string> writeLaunchPage(std::string& id);
  void removeLaunchPage(const std::string& id);
  void serveGet(const httplib::Request& req, httplib::Response& res);
  std::string mainDocument(std::string html) const;
  void serveEvents(const httplib::Request& req, httplib::Response& res);
  void serveFallback(const httplib::Request& req, httplib::Response& res);
  void call(const std::string& name, const httplib::Request& req, httplib::Response& res);
  void secondLaunch(const httplib::Request& req);
  void streamGone(const std::shared_ptr<Stream>& s);
  void openPage();
  void print(std::string_view lines);
  void send(std::string text);

  Browser& owner_;
  BrowserOptions bo_;
  RunOptions ro_;
  std::ostream* out_;
  std::mutex outMu_;

  LoopbackServer svr_{"browser shell"};
  int port_ = 0;
  std::string secret_;
  std::string address_;
  // The launch pages of windows on their way, by their ids: each holds the
  // key until its window's page has connected.
  std::map<std::string, fs::path> launchPages_;
  std::shared_ptr<PageSession> session_;
  std::mutex pickerMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // the window's life
  std::condition_variable streamCv_;  // events for the streams
  std::vector<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
  bool everConnected_ = false;  // a page has connected since the window was last opened
  Clock::time_point goneSince_;
  bool windowOnItsWay_ = false;
  Clock::time_point openedAt_;
  bool ended_ = false;  // the session has ended
};

Browser::Browser(BrowserOptions o) : opts_(std::move(o)) {}

Browser::~Browser() = default;

Status Browser::run(const RunOptions& o) {
  auto r = std::make_shared<Run>(*this, opts_, o);
  auto st = r->run();
  publish("", nullptr);
  return st;
}

std::string Browser::address(std::chrono::milliseconds wait) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return !address_.empty(); });
  return address_;
}

std::shared_ptr<Window> Browser::window() const {
  std::lock_guard lk(mu_);
  return window_;
}

void Browser::publish(std::string address, std::shared_ptr<Window> w) {
  {
    std::lock_guard lk(mu_);
    address_ = std::move(address);
    window_ = std::move(w);
  }
  cv_.notify_all();
}

Status Browser::Run::run() {
  // One launcher per id: the lock file's holder serves, and its instance
  // file tells a second launch where.
  InstanceLock lock;
  if (!ro_.singleInstanceId.empty() && !ro_.window.userDataDir.empty()) {
    auto l = InstanceLock::take(ro_.window.userDataDir, ro_.singleInstanceId);
    if (!l) return fail(l.error());
    if (!l->held()) return l->handOver(bo_.args);
    lock = std::move(*l);
  }

  uint8_t key[32];
  if (RAND_bytes(key, sizeof key) != 1) return fail("shell: no random bytes for the page's key");
  secret_ = base64UrlEncode(key);

  session_ = PageSession::make(ro_, weak_from_this());

  routes();
  port_ = svr_.bindLoopback();
  if (port_ <= 0) return fail("shell: cannot listen on a loopback port");
  // The key rides in the address's fragment, which a browser never sends:
  // the page's bridge takes it from there.
  address_ = fmt::format("http://127.0.0.1:{}/#key={}", port_, secret_);
  if (lock.held()) {
    if (auto st = lock.publish(port_, secret_); !st) {
      svr_.stop();
      return st;
    }
  }
  std::thread listener([this] { svr_.listen_after_bind(); });
  logf("browser shell listening on 127.0.0.1:{}", port_);

  if (bo_.open) {
    openPage();
  } else {
    print(address_ + "\n");
  }
  owner_.publish(address_, session_->window());
  session_->start();

  {
    std::unique_lock lk(mu_);
    while (!ended_) {
      if (!everConnected_ || !streams_.empty() || session_->closing()) {
        cv_.wait(lk);
        continue;
      }
      auto deadline = goneSince_ + bo_.grace;
      if (cv_.wait_until(lk, deadline,
                         [&] { return ended_ || !streams_.empty() || session_->closing(); })) {
        continue;
      }
      // Every page has been gone for the grace period: the player closed
      // the window.
      lk.unlock();
      bool keep = session_->close();
      lk.lock();
      if (keep && !ended_) {
        everConnected_ = false;
        lk.unlock();
        openPage();
        lk.lock();
      }
    }
  }

  // The pages hear that the launcher is gone, so that their windows close.
  send(fmt::format("event: {}\ndata: null\n\n", kClosedEvent));
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    streamCv_.notify_all();
    // Each stream sends what it holds and ends before the server stops:
    // once it stops, httplib calls no stream's writer again. A page too slow
    // to take its last events is not waited for long.
    cv_.wait_for(lk, kLastWords, [&] { return streams_.empty(); });
  }
  auto sock = svr_.takeSocket();
  listener.join();
  if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  session_->join();
  std::map<std::string, fs::path> pages;
  {
    std::lock_guard lk(mu_);
    pages.swap(launchPages_);
  }
  // A launch page left behind holds a key that dies with this run; its
  // folder is the player's own.
  for (const auto& [id, file] : pages) (void)platform::removeAll(file);
  lock.release();
  return {};
}

void Browser::Run::ended() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

Result<std::string> Browser::Run::pickDirectory(const std::string& start,
                                                const std::string& title) {
  // One dialog at a time: a second click while one is open changes nothing.
  std::unique_lock lk(pickerMu_, std::try_to_lock);
  if (!lk.owns_lock()) return fail(kPickerOpen);
  return bo_.chooseFolder(start, title);
}

void Browser::Run::show() {
  if (!bo_.open) return;
  bool pageOpen = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || session_->closing()) return;
    pageOpen = !streams_.empty();
    if (!pageOpen && windowOnItsWay_ && Clock::now() - openedAt_ < kWindowOnItsWay) return;
  }
  // A page is open: its window comes forward instead.
  if (pageOpen) {
    platform::raiseWindow(ro_.window.title);
    return;
  }
  openPage();
}

void Browser::Run::openPage() {
  {
    std::lock_guard lk(mu_);
    windowOnItsWay_ = true;
    openedAt_ = Clock::now();
  }
  // The window opens a page of this user's own that sends it on to the
  // address with the key: no key on any command line.
  std::string id;
  auto url = writeLaunchPage(id);
  Status st = url ? bo_.openWindow(*url, ro_.window) : Status(fail(url.error()));
  if (st) return;
  if (url) removeLaunchPage(id);
  {
    std::lock_guard lk(mu_);
    windowOnItsWay_ = false;
  }
  logf("browser shell: {}", st.error().text());
  if (is(st.error(), platform::ErrNotExist)) {
    print(address_ + "\nThe launcher's window cannot be shown here (" + st.error().text() +
          "): open the address above in a browser.\n");
  } else {
    print(address_ + "\nThe launcher's window could not be opened (" + st.error().text() +
          "): open the address above in a browser.\n");
  }
}

// A page in a folder of this user's only that replaces itself with the
// page's address and its key; the window opens its file: address.
Result<std::string> Browser::Run::writeLaunchPage(std::string& id) {
  if (ro_.window.userDataDir.empty()) return fail("shell: no folder for the window's files");
  fs::path top = platform::pathFromUtf8(ro_.window.userDataDir);
  fs::path dir = top / "launch";
  if (auto st = platform::mkdirAll(dir); !st) return fail(wrap(st.error(), "shell: "));
  for (const auto& d : {top, dir}) {
    if (auto st = platform::chmod(d, 0700); !st) return fail(wrap(st.error(), "shell: "));
  }
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("shell: no random bytes for a launch page");
  id = base64UrlEncode(raw);
  fs::path file = dir / ("open-" + id + ".html");
  std::string target = fmt::format("{}&open={}", address_, id);
  const Colour& bg = ro_.window.background;
  std::string html = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>{}</title>"
      "<style>html{{background:#{:02x}{:02x}{:02x}}}</style>\n"
      "<script>location.replace({});</script>\n</head><body></body></html>\n",
      htmlEscape(ro_.window.title), bg.r, bg.g, bg.b, jsonInScript(dumpJson(json(target))));
  auto f = platform::File::open(file, platform::OpenMode::CreateNew, 0600);
  if (!f) return fail(wrap(f.error(), "shell: "));
  auto st = f->write({reinterpret_cast<const uint8_t*>(html.data()), html.size()});
  if (st) st = f->close();
  if (!st) {
    (void)platform::removeAll(file);  // the write's error is the one to report
    return fail(wrap(st.error(), "shell: "));
  }
  {
    std::lock_guard lk(mu_);
    launchPages_[id] = file;
  }
  return fileAddress(file);
}

void Browser::Run::removeLaunchPage(const std::string& id) {
  fs::path file;
  {
    std::lock_guard lk(mu_);
    auto it = launchPages_.find(id);
    if (it == launchPages_.end()) return;
    file = it->second;
    launchPages_.erase(it);
  }
  (void)platform::removeAll(file);  // its key is used up; the end of the run tries again
}

void Browser::Run::print(std::string_view lines) {
  std::lock_guard lk(outMu_);
  *out_ << lines << std::flush;
}

void Browser::Run::deliver(const PageEvent& e) {
  send(fmt::format("event: {}\ndata: {}\n\n", e.name, e.data));
}

void Browser::Run::send(std::string text) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (auto& s : streams_) {
      if (s->dropped) continue;
      if (s->bytes + text.size() > bo_.maxQueuedBytes) {
        // The page reads no further: its stream ends, and its memory with it.
        s->dropped = true;
        s->queue.clear();
        s->bytes = 0;
        continue;
      }
      s->queue.push_back(text);
      s->bytes += text.size();
    }
  }
  streamCv_.notify_all();
}

bool Browser::Run::keyMatches(std::string_view s) const {
  return s.size() == secret_.size() && CRYPTO_memcmp(s.data(), secret_.data(), s.size()) == 0;
}

// The key comes in a header of its own; the event stream, which a page
// opens with no way to add a header, may carry it in its address (a request
// of the page's own origin: no other port ever sees it).
bool Browser::Run::authorised(const httplib::Request& req) const {
  if (req.get_header_value_count("X-Vorn-Key") == 1 &&
      keyMatches(req.get_header_value("X-Vorn-Key"))) {
    return true;
  }
  return req.method == "GET" && req.path == "/api/events" &&
         req.get_param_value_count("key") == 1 && keyMatches(req.get_param_value("key"));
}

// Why a request may not reach the launcher; empty when it may. Only the
// request line and headers are known here: no body has been read.
std::string Browser::Run::refusal(const httplib::Request& req) const {
  if (!isLoopback(req.remote_addr)) return "not a local peer";
  // A page of another site that resolves its name to this machine (DNS
  // rebinding) still names its own host.
  std::string host = toLower(req.get_header_value("Host"));
  if (req.get_header_value_count("Host") != 1 ||
      (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_))) {
    return "unknown host";
  }
  if (req.has_header("Origin")) {
    if (req.get_header_value_count("Origin") != 1 ||
        toLower(req.get_header_value("Origin")) != "http://" + host) {
      return "foreign origin";
    }
  }
  bool get = req.method == "GET" || req.method == "HEAD";
  // The window's way in: its launch page (a file: page, so "cross-site")
  // sends it to the main document, which holds nothing secret and which no
  // other page can read. Nothing else comes from another site.
  auto one = [&](const char* name, std::string_view value) {
    return req.get_header_value_count(name) == 1 && req.get_header_value(name) == value;
  };
  bool navigation = get && req.path == "/" && one("Sec-Fetch-Mode", "navigate") &&
                    one("Sec-Fetch-Dest", "document");
  if (req.get_header_value_count("Sec-Fetch-Site") > 1) return "cross-site request";
  if (req.has_header("Sec-Fetch-Site") && !navigation) {
    auto site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return "cross-site request";
  }
  if (!plainPath(req.path)) return "bad path";
  // What acts or streams needs the key; the page's files (a picture or a
  // style sheet, which cannot carry a header) do not.
  if (req.method == "POST" || req.path.starts_with("/api/")) {
    if (!authorised(req)) return "no key";
  }
  return "";
}

void Browser::Run::routes() {
  svr_.new_task_queue = [] { return new Pool(kMaxThreads); };
  svr_.set_tcp_nodelay(true);
  svr_.set_idle_interval(0, 50000);
  svr_.set_keep_alive_timeout(1);
  svr_.set_read_timeout(10);
  svr_.set_write_timeout(5);
  svr_.set_payload_max_length(size_t(4) << 20);
  svr_.set_default_headers(kAnswerHeaders);
  svr_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
      });

  // Every request is judged here, on its request line and headers, before
  // httplib reads a body. GET and HEAD are answered here too; a POST that
  // passes goes on to the handlers below once its body is read.
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    sendUncompressed(req);
    // httplib matches routes by regular expressions, whose matching
    // recurses on long input.
    std::string why = req.path.size() > 512 ? "bad path" : refusal(req);
    if (!why.empty()) {
      LoopbackServer::refuse(req, res, 403, "forbidden: " + why);
      return HR::Handled;
    }
    if (req.method == "POST") return HR::Unhandled;
    if (req.method != "GET" && req.method != "HEAD") {
      LoopbackServer::refuse(req, res, 405, "method not allowed");
      return HR::Handled;
    }
    serveGet(req, res);
    return HR::Handled;
  });

  auto post = [this](const char* pattern, auto handle) {
    svr_.Post(pattern,
              [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  };
  post("/api/call/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    call(req.matches[1].str(), req, res);
  });
  post("/api/minimise", [this](const httplib::Request&, httplib::Response& res) {
    session_->window()->minimise();
    res.status = 204;
  });
  post("/api/quit", [this](const httplib::Request&, httplib::Response& res) {
    session_->quit();
    res.status = 204;
  });
  post(std::string(kHandOverPath).c_str(),
       [this](const httplib::Request& req, httplib::Response& res) {
         secondLaunch(req);
         res.status = 204;
       });
  post("/.*",
       [this](const httplib::Request& req, httplib::Response& res) { serveFallback(req, res); });
}

void Browser::Run::call(const std::string& name, const httplib::Request& req,
                        httplib::Response& res) {
  Reply r = session_->call(name, PageSession::argsFrom(req.body));
  res.set_header("Cache-Control", "no-store");
  res.set_content(r.envelope(), "application/json");
}

void Browser::Run::secondLaunch(const httplib::Request& req) {
  HandOver h = parseHandOver(req.body);
  // The player launched again to see the launcher: a browser window cannot
  // be brought forward from here, so another one opens.
  if (bo_.open) openPage();
  if (ro_.secondInstance) ro_.secondInstance(std::move(h.args), std::move(h.workDir));
}

void Browser::Run::serveGet(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/api/events") return serveEvents(req, res);
  if (req.path == "/bridge.js") {
    ignoreRanges(req);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kBrowserBridgeScript), "text/javascript; charset=utf-8");
    return;
  }
  std::string file = req.path == "/" ? "index.html" : req.path.substr(1);
  if (auto data = ro_.assets.readFile(file)) {
    ignoreRanges(req);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(file == "index.html" ? mainDocument(std::string(*data)) : std::string(*data),
                    contentType(file));
    return;
  }
  serveFallback(req, res);
}

// The main document goes out with its bridge inside it (no request that
// holds up the parser) and with the event a new stream would start with, so
// that the page draws the launcher's state as soon as its script runs instead
// of after its stream has connected. A document without those places is
// served as it is.
std::string Browser::Run::mainDocument(std::string html) const {
  if (size_t at = html.find(kBridgeTag); at != std::string::npos) {
    html.replace(at, kBridgeTag.size(), fmt::format("<script>\n{}</script>", kBrowserBridgeScript));
  }
  if (!ro_.greeting) return html;
  size_t head = html.find("</head>");
  if (head == std::string::npos) return html;
  auto [name, data] = ro_.greeting();
  // Event names are the launcher's own words; anything else stays out of
  // the markup.
  if (name.empty() || !std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      })) {
    return html;
  }
  html.insert(head, fmt::format("<script type=\"application/json\" id=\"vorn-greeting\" "
                                "data-event=\"{}\">{}</script>\n",
                                name, jsonInScript(dumpJson(data))));
  return html;
}

void Browser::Run::serveFallback(const httplib::Request& req, httplib::Response& res) {
  ignoreRanges(req);
  if (!ro_.fallback) {
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
    return;
  }
  AssetRequest ar;
  ar.method = req.method;
  ar.path = req.path;
  if (size_t q = req.target.find('?'); q != std::string::npos) ar.path += req.target.substr(q);
  for (const char* h : {"Range", "If-Range", "If-None-Match", "If-Modified-Since"}) {
    if (req.has_header(h)) ar.header.Add(h, req.get_header_value(h));
  }
  ar.ctx = session_->context();
  AssetResponse r = ro_.fallback(ar);
  res.status = r.status;
  for (const auto& f : r.header.Fields()) {
    std::string n = toLower(f.name);
    if (n == "content-length" || n == "content-type" || n == "transfer-encoding" ||
        n == "connection") {
      continue;
    }
    res.set_header(f.name, f.value);
  }
  res.set_content(std::move(r.body),
                  r.contentType.empty() ? "application/octet-stream" : r.contentType);
}

void Browser::Run::serveEvents(const httplib::Request& req, httplib::Response& res) {
  // A window's page is here: the launch page that brought it has done its
  // work, and the key leaves the disk.
  if (req.get_param_value_count("open") == 1) removeLaunchPage(req.get_param_value("open"));
  auto s = std::make_shared<Stream>();
  {
    std::lock_guard lk(mu_);
    if (stopping_ || streams_.size() >= kMaxStreams) {
      res.status = 503;
      res.set_content("too many pages\n", "text/plain; charset=utf-8");
      return;
    }
    // A comment first, so that the page's end knows the stream is there,
    // and a quick retry after a lost stream, well within the grace period.
    s->queue.push_back(": vorn\nretry: 500\n\n");
    streams_.push_back(s);
    everConnected_ = true;
    windowOnItsWay_ = false;
  }
  cv_.notify_all();
  if (ro_.greeting) {
    // Taken after the stream is listed, so that no event sent meanwhile is
    // newer than it; events already queued go before it.
    auto [name, data] = ro_.greeting();
    if (!name.empty()) {
      std::string text = fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
      {
        std::lock_guard lk(mu_);
        s->bytes += text.size();
        s->queue.push_back(std::move(text));
      }
      streamCv_.notify_all();
    }
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, s](size_t, httplib::DataSink& sink) {
        std::string batch;
        bool stop = false;
        {
          std::unique_lock lk(mu_);
          streamCv_.wait_for(lk, kStreamPoll,
                             [&] { return stopping_ || s->dropped || !s->queue.empty(); });
          if (s->dropped) return false;
          stop = stopping_;
          for (auto& t : s->queue) batch += t;
          s->queue.clear();
          s->bytes = 0;
        }
        if (!batch.empty() && !sink.write(batch.data(), batch.size())) return false;
        if (stop) return false;
        // Nothing sent: look whether the page is still there (a closed
        // connection reads as its end).
        return !batch.empty() || sink.is_writable();
      },
      [this, s](bool) { streamGone(s); });
}

void Browser::Run::streamGone(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lk(mu_);
    std::erase(streams_, s);
    if (streams_.empty()) goneSince_ = Clock::now();
  }
  cv_.notify_all();
}

}  // namespace vorn::launcher::shell
