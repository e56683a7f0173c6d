/*
 * Stands in for a window: the launcher's calls to the page are written down instead of shown, and
 * other threads can wait for them. A PageSession made in open() reports to Page, which passes
 * events to record() and window operations to windowCall(); both store under mu_ and then wake
 * waiters on cv_. Calls into the launcher go the other way, through reply() to the session. The
 * session exists only between open() and reset().
 */
#include "launcher/shell/headless.h"


namespace vorn::launcher::shell {

using nlohmann::json;

// The page of a shell without a window: what it gets is recorded.
class Headless::Page : public Surface {
 public:
  explicit Page(Headless* h) : h_(h) {}
  void deliver(const PageEvent& e) override {
    std::optional<json> data;
    // The text "null" becomes an empty optional, while "{}" becomes an event whose data is an
    // empty object.
    if (e.data != "null") data = json::parse(e.data);
    h_->record(Event{e.name, std::move(data)});
  }
  void minimise() override {
    h_->windowCall("minimise", [](Calls& c) { c.minimise++; });
  }
  void restore() override {
    h_->windowCall("restore", [](Calls& c) { c.restore++; });
  }
  void show() override {
    h_->windowCall("show", [](Calls& c) { c.show++; });
  }
  void quitting() override {
    h_->windowCall("quit", [](Calls& c) { c.quit++; });
  }
  Result<std::string> pickDirectory(const std::string& start, const std::string& title) override {
    std::lock_guard lk(h_->mu_);
    h_->calls_.pickers.emplace_back(start, title);
    h_->calls_.order.push_back("pickDirectory");
    return h_->picker_;
  }
  void openURL(const std::string& url) override {
    h_->windowCall("openURL", [&](Calls& c) { c.urls.push_back(url); });
  }
  void ended() override { h_->cv_.notify_all(); }

 private:
  Headless* h_;
};

Headless::Headless() : page_(std::make_shared<Page>(this)) {}

Headless::~Headless() {
  // The launcher object is gone by now: end the window without its hooks.
  if (session_) session_->abandon();
}

void Headless::open(const RunOptions& o) {
  opts_ = o;
  auto s = PageSession::make(opts_, page_);
  {
    // window() and close() may be called from another thread (an interrupt)
    // as soon as the window exists.
    std::lock_guard lk(mu_);
    // Stored before start(), so that session() already finds it when start-up work runs. start()
    // is called without mu_, because the page's callbacks lock it too.
    session_ = s;
  }
  s->start();
}

std::shared_ptr<PageSession> Headless::session() const {
  std::lock_guard lk(mu_);
  return session_;
}

void Headless::close() {
  if (auto s = session()) s->close();
}

void Headless::reset() {
  auto s = session();
  if (s) {
    s->close();
    // Wait without holding mu_: a callback still recording needs it. Clearing comes after, so
    // those last records are forgotten too.
    s->join();
  }
  std::lock_guard lk(mu_);
  events_.clear();
  calls_ = Calls{};
  session_.reset();
}

Status Headless::run(const RunOptions& o) {
  open(o);
  // Not before the close is over: a quit from another thread (an interrupt)
  // still runs the before-close hook, and the caller destroys what the hook
  // uses as soon as this returns.
  session()->waitEnded();
  return {};
}

Reply Headless::reply(std::string_view name, const json& args) {
  auto s = session();
  // The value is JSON text even on failure, because call() parses it before it looks at ok.
  if (!s) return Reply{false, json("no bound object").dump()};
  return s->call(name, args);
}

Result<json> Headless::call(std::string_view name, json args) {
  Reply r = reply(name, args);
  json value = json::parse(r.value);
  if (!r.ok) return fail(value.get<std::string>());
  return value;
}

void Headless::secondLaunch(std::vector<std::string> args, std::string workDir) {
  if (opts_.secondInstance) opts_.secondInstance(std::move(args), std::move(workDir));
}

void Headless::record(Event e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void Headless::windowCall(std::string_view what, const std::function<void(Calls&)>& f) {
  {
    std::lock_guard lk(mu_);
    // f runs with mu_ held, so the counter and the order entry change together; f must not call a
    // method that locks mu_.
    f(calls_);
    calls_.order.emplace_back(what);
  }
  cv_.notify_all();
}

std::vector<Event> Headless::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::optional<size_t> Headless::waitEvent(const std::function<bool(const Event&)>& pred,
                                          size_t from, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  std::optional<size_t> found;
  // Each wake scans again from `from`: with 5 events and from = 2, indexes 2, 3 and 4 are tried.
  // pred runs under mu_, so it must not call events() or calls().
  cv_.wait_for(lk, timeout, [&] {
    for (size_t i = from; i < events_.size(); i++) {
      if (pred(events_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Headless::statuses() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    // An event without data is skipped, but an object without a "status" key adds an empty string.
    if (e.name == "view" && e.data) out.push_back(e.data->value("status", ""));
  }
  return out;
}

Headless::Calls Headless::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void Headless::answerPicker(Result<std::string> answer) {
  std::lock_guard lk(mu_);
  // The answer is not used up: each later pickDirectory() returns it until another replaces it,
  // even across reset().
  picker_ = std::move(answer);
}

bool Headless::waitQuit(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The count lasts until reset(), so a quit made before this wait returns true at once.
  return cv_.wait_for(lk, timeout, [&] { return calls_.quit > 0; });
}

std::shared_ptr<Window> Headless::window() const {
  auto s = session();
  return s ? s->window() : nullptr;
}

}  // namespace vorn::launcher::shell
