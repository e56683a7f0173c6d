#include "launcher/shell/headless.h"

#include "launcher/log.h"

namespace vorn::launcher::shell {

using nlohmann::json;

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

class Headless::Win : public Window {
 public:
  Win(Headless* h, Context ctx) : h_(h), ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  void emit(std::string_view name, const nlohmann::ordered_json& data) override {
    h_->record(Event{std::string(name), json::parse(data.dump())});
  }
  void emit(std::string_view name) override { h_->record(Event{std::string(name), std::nullopt}); }
  void minimise() override {
    h_->windowCall("minimise", [](Calls& c) { c.minimise++; });
  }
  void restore() override {
    h_->windowCall("restore", [](Calls& c) { c.restore++; });
  }
  void show() override {
    h_->windowCall("show", [](Calls& c) { c.show++; });
  }
  void quit() override {
    h_->windowCall("quit", [](Calls& c) { c.quit++; });
    // Closing runs the before-close hook on the way, as a real window does.
    h_->close();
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

 private:
  Headless* h_;
  Context ctx_;
};

Headless::Headless() = default;

Headless::~Headless() {
  // The launcher object is gone by now: end the window without its hooks.
  if (cancel_) cancel_();
  if (startup_.joinable()) startup_.join();
}

void Headless::open(const RunOptions& o) {
  opts_ = o;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel_ = cancel;
  // window() and close() may be called from another thread (an interrupt)
  // as soon as the window exists: it and the start-up thread appear together.
  std::lock_guard lk(mu_);
  win_ = std::make_shared<Win>(this, ctx);
  if (opts_.startup) {
    startupDone_ = false;
    auto w = win_;
    startup_ = std::jthread([this, w] {
      opts_.startup(w);
      {
        std::lock_guard lk(mu_);
        startupDone_ = true;
      }
      cv_.notify_all();
    });
    startupId_ = startup_.get_id();
  }
}

void Headless::close() {
  {
    std::unique_lock lk(mu_);
    if (closed_ || !win_) return;
    closed_ = true;
    // The start-up hook finishes first (unless it is the one closing); only
    // the owner joins its thread.
    if (startupId_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return startupDone_; });
  }
  if (opts_.beforeClose) opts_.beforeClose(win_);
  if (cancel_) cancel_();
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void Headless::reset() {
  close();
  if (startup_.joinable()) startup_.join();
  std::lock_guard lk(mu_);
  events_.clear();
  calls_ = Calls{};
  win_.reset();
  cancel_ = {};
  startupDone_ = true;
  closed_ = false;
  ended_ = false;
}

Status Headless::run(const RunOptions& o) {
  open(o);
  // Not before close() is over: a quit from another thread (an interrupt)
  // still runs the before-close hook, and the caller destroys what the hook
  // uses as soon as this returns.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
  return {};
}

Result<json> Headless::call(std::string_view name, json args) {
  if (!opts_.bound) return fail("no bound object");
  auto r = opts_.bound->call(name, args);
  if (!r) return fail(r.error());
  return json::parse(r->dump());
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
  picker_ = std::move(answer);
}

bool Headless::waitQuit(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return calls_.quit > 0; });
}

std::shared_ptr<Window> Headless::window() const {
  std::lock_guard lk(mu_);
  return win_;
}

}  // namespace vorn::launcher::shell
