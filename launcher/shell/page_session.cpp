#include "launcher/shell/page_session.h"

#include "base/text.h"
#include "launcher/log.h"
#include "platform/platform.h"

namespace vorn::launcher::shell {

using nlohmann::json;

namespace {

// Any text the launcher holds goes out as valid JSON, broken UTF-8 included.
std::string dumpJson(const auto& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* kNoBound = "no bound object";
const char* kClosed = "the launcher's window is closed";

}  // namespace

void Dispatch::add(std::string name, Operation op) {
  ops_[std::move(name)] = std::move(op);
}

bool Dispatch::has(std::string_view name) const {
  return ops_.find(name) != ops_.end();
}

std::vector<std::string> Dispatch::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : ops_) out.push_back(k);
  return out;
}

Result<nlohmann::ordered_json> Dispatch::call(std::string_view name, const json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return fail("no operation " + std::string(name));
  if (!args.is_array()) return fail(std::string(name) + ": arguments must be a list");
  try {
    return it->second(args);
  } catch (const json::exception& e) {
    // A wrongly typed argument from the page: the page's mistake, not ours.
    return fail(std::string(name) + ": bad arguments: " + e.what());
  } catch (const std::exception& e) {
    // Our mistake, but one call's: the launcher goes on.
    logf("{} failed: {}", name, e.what());
    return fail(std::string(name) + ": " + e.what());
  } catch (...) {
    logf("{} failed: an exception that is no std::exception", name);
    return fail(std::string(name) + ": internal error");
  }
}

std::string Reply::envelope() const {
  return std::string(ok ? "{\"result\":" : "{\"error\":") + value + "}";
}

namespace {
void openInBrowser(const std::string& url) {
  if (auto st = platform::openURL(url); !st) logf("open {}: {}", quote(url), st.error().text());
}
}  // namespace

void Surface::openURL(const std::string& url) {
  openInBrowser(url);
}

namespace {

// The window the launcher holds: every operation goes to the session, and
// through it to the shell's surface while the shell is there.
class SessionWindow : public Window {
 public:
  SessionWindow(std::weak_ptr<PageSession> s, Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  void emit(std::string_view name, const nlohmann::ordered_json& data) override {
    if (auto s = s_.lock()) s->emit(name, dumpJson(data));
  }
  void emit(std::string_view name) override {
    if (auto s = s_.lock()) s->emit(name, "null");
  }
  void minimise() override {
    if (auto sf = surface()) sf->minimise();
  }
  void restore() override {
    if (auto sf = surface()) sf->restore();
  }
  void show() override {
    if (auto sf = surface()) sf->show();
  }
  void quit() override {
    if (auto s = s_.lock()) s->quit();
  }
  Result<std::string> pickDirectory(const std::string& start, const std::string& title) override {
    // The shell has ended: nothing to choose in.
    if (auto sf = surface()) return sf->pickDirectory(start, title);
    return std::string();
  }
  void openURL(const std::string& url) override {
    if (auto sf = surface()) {
      sf->openURL(url);
    } else {
      openInBrowser(url);
    }
  }

 private:
  std::shared_ptr<Surface> surface() const {
    if (auto s = s_.lock()) return s->surface();
    return nullptr;
  }
  std::weak_ptr<PageSession> s_;
  Context ctx_;
};

}  // namespace

PageSession::PageSession(const RunOptions& o, std::weak_ptr<Surface> surface)
    : ro_(o), surface_(std::move(surface)) {
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
}

std::shared_ptr<PageSession> PageSession::make(const RunOptions& o,
                                               std::weak_ptr<Surface> surface) {
  std::shared_ptr<PageSession> s(new PageSession(o, std::move(surface)));
  s->win_ = std::make_shared<SessionWindow>(s, s->ctx_);
  return s;
}

PageSession::~PageSession() {
  // The last holder may be the start-up hook's own thread.
  if (startup_.joinable()) {
    if (startup_.get_id() == std::this_thread::get_id()) {
      startup_.detach();
    } else {
      startup_.join();
    }
  }
}

void PageSession::start() {
  if (!ro_.startup) return;
  // Under the lock: a close from the hook itself must find its thread's id.
  std::lock_guard lk(mu_);
  startupDone_ = false;
  auto self = shared_from_this();
  startup_ = std::jthread([self] {
    self->ro_.startup(self->win_);
    {
      std::lock_guard lk(self->mu_);
      self->startupDone_ = true;
    }
    self->cv_.notify_all();
  });
  startupId_ = startup_.get_id();
}

json PageSession::argsFrom(std::string_view text) {
  if (text.empty()) return json::array();
  json args = json::parse(text, nullptr, false);
  // Not JSON: the table names the mistake in its own words.
  if (args.is_discarded()) return json();
  return args;
}

Reply PageSession::call(std::string_view name, const json& args) const {
  auto error = [](std::string_view text) { return Reply{false, dumpJson(json(std::string(text)))}; };
  if (ended()) return error(kClosed);
  if (!ro_.bound) return error(kNoBound);
  auto r = ro_.bound->call(name, args);
  if (!r) return error(r.error().text());
  return Reply{true, dumpJson(*r)};
}

void PageSession::emit(std::string_view name, std::string data) {
  auto sf = surface_.lock();
  if (!sf) return;
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
  }
  sf->deliver(PageEvent{std::string(name), std::move(data)});
}

bool PageSession::close() {
  return closeAs(true);
}

void PageSession::quit() {
  if (auto sf = surface_.lock()) sf->quitting();
  {
    std::lock_guard lk(mu_);
    quitAsked_ = true;
    if (closing_ || ended_) return;
  }
  closeAs(false);
}

bool PageSession::closeAs(bool byPlayer) {
  {
    std::unique_lock lk(mu_);
    if (closing_ || ended_) return false;
    closing_ = true;
    // The start-up hook finishes first, unless it is the one closing.
    if (startupId_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return startupDone_; });
  }
  bool keep = ro_.beforeClose ? ro_.beforeClose(win_) : false;
  {
    std::lock_guard lk(mu_);
    if (byPlayer && keep && !quitAsked_) {
      closing_ = false;
      cv_.notify_all();
      return true;
    }
  }
  end();
  return false;
}

void PageSession::end() {
  cancel_();
  {
    // No event slips in after the end: one being handed over finishes first.
    std::lock_guard send(sendMu_);
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  if (auto sf = surface_.lock()) sf->ended();
}

bool PageSession::closing() const {
  std::lock_guard lk(mu_);
  return closing_;
}

bool PageSession::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void PageSession::waitEnded() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
}

void PageSession::abandon() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    ended_ = true;
  }
  cancel_();
  cv_.notify_all();
  join();
}

void PageSession::join() {
  if (startup_.joinable() && startup_.get_id() != std::this_thread::get_id()) startup_.join();
}

}  // namespace vorn::launcher::shell
