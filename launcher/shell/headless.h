// A shell without a window: it runs the launcher's hooks and operations the
// way a windowed shell does and records what the launcher asked of the
// window. Tests drive the launcher through it; it is also what the launcher
// runs until a windowed shell exists on the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/shell/page_session.h"
#include "launcher/shell/shell.h"

namespace vorn::launcher::shell {

struct Event {
  std::string name;
  std::optional<nlohmann::json> data;
};

class Headless : public Shell {
 public:
  Headless();
  ~Headless() override;

  // Opens the window, calls the start-up hook on a thread of its own and
  // blocks until quit() or close().
  Status run(const RunOptions& o) override;

  // Opens the window without blocking; close() ends it.
  void open(const RunOptions& o);
  // Asks the window to close the way the player does: the before-close hook
  // runs (after the start-up hook has returned), then the shell's context
  // ends, unless the hook keeps the window open. From then on nothing
  // reaches the page and no call runs.
  void close();
  // After close(): forgets the window, its events and what it was asked, so
  // that the shell opens afresh (a launcher started again, in tests).
  void reset();

  // Calls a bound operation by name, as the page does; once the window has
  // closed, the call fails without running it.
  Result<nlohmann::json> call(std::string_view name, nlohmann::json args = nlohmann::json::array());
  // The same call's answer exactly as a page receives it.
  Reply reply(std::string_view name, const nlohmann::json& args);

  // A second launch handing over its arguments.
  void secondLaunch(std::vector<std::string> args, std::string workDir);

  // Every event so far, in the order sent.
  std::vector<Event> events() const;
  // Waits until an event at index `from` or later satisfies `pred`; returns
  // its index, or nullopt after `timeout`.
  std::optional<size_t> waitEvent(
      const std::function<bool(const Event&)>& pred, size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The "view" events' statuses, in order.
  std::vector<std::string> statuses() const;

  // What the launcher did to the window.
  struct Calls {
    int minimise = 0, restore = 0, show = 0, quit = 0;
    std::vector<std::string> urls;
    std::vector<std::pair<std::string, std::string>> pickers;  // start folder, title
    std::vector<std::string> order;                            // window operations in order
  };
  Calls calls() const;
  // The next directory pickers' answer (empty: the player cancels).
  void answerPicker(Result<std::string> answer);
  // Waits until quit() has been called, up to `timeout`.
  bool waitQuit(std::chrono::milliseconds timeout) const;

  std::shared_ptr<Window> window() const;

 private:
  class Page;
  friend class Page;
  std::shared_ptr<PageSession> session() const;
  void record(Event e);
  void windowCall(std::string_view what, const std::function<void(Calls&)>& f);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  Calls calls_;
  Result<std::string> picker_ = std::string();
  RunOptions opts_;
  std::shared_ptr<Page> page_;
  std::shared_ptr<PageSession> session_;
};

}  // namespace vorn::launcher::shell
