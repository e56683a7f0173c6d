// One page session: the life of the launcher's window as the page and the
// launcher see it, the same in every shell. The session owns the start-up
// and close hooks and their order, the window the launcher holds, the order
// in which events reach the page, and how a call from the page becomes a
// reply. A shell supplies only its surface: how a message reaches its page,
// what its window does when asked, its folder picker, and whether it needs
// to hear that the session has ended.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "launcher/shell/shell.h"

namespace vorn::launcher::shell {

// An event as the page receives it: its name and its data as JSON text
// ("null" when it has none).
struct PageEvent {
  std::string name;
  std::string data;
};

// A bound call's answer as it goes to the page: the result as JSON text, or
// the error's text as a JSON string.
struct Reply {
  bool ok = false;
  std::string value;
  // {"result":...} or {"error":"..."}: the reply as one JSON object.
  std::string envelope() const;
};

// What a shell draws the page on. The session calls it from any thread.
class Surface {
 public:
  virtual ~Surface() = default;
  // Hands one event to the page. The session calls this for one event at a
  // time, in the order the events were sent; it must not wait for the page
  // nor call back into the session.
  virtual void deliver(const PageEvent& e) = 0;
  virtual void minimise() = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  // A modal folder choice; an empty text when the player cancels.
  virtual Result<std::string> pickDirectory(const std::string& start, const std::string& title) = 0;
  // Hands an address to the system's default browser.
  virtual void openURL(const std::string& url);
  // The launcher asked to quit; the close follows.
  virtual void quitting() {}
  // The session has ended: the before-close hook has run and the context has
  // ended. The shell takes its window down and its run returns.
  virtual void ended() {}
};

class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  // The surface is held weakly: a window the launcher keeps after the shell
  // is gone reaches nothing.
  static std::shared_ptr<PageSession> make(const RunOptions& o, std::weak_ptr<Surface> surface);
  ~PageSession();

  // The window the launcher holds; its context ends when the session does.
  std::shared_ptr<Window> window() const { return win_; }
  const Context& context() const { return ctx_; }

  // Calls the start-up hook on a thread of its own.
  void start();

  // A call from the page: the bound operation's result or error, in the form
  // the page reads. After the session has ended no operation runs.
  Reply call(std::string_view name, const nlohmann::json& args) const;
  // The arguments a page sent as text: a JSON list, or what the table
  // refuses in its own words when the text is no JSON.
  static nlohmann::json argsFrom(std::string_view text);

  // Sends an event to the page; dropped once the session has ended.
  void emit(std::string_view name, std::string data);

  // The player closes the window: the before-close hook runs (after the
  // start-up hook has returned, unless it is the start-up hook closing) and
  // the session ends, unless the hook keeps the window open: true then.
  bool close();
  // The launcher closes the window: the same, but nothing keeps it open. A
  // close under way sees the request when its hook returns.
  void quit();

  bool closing() const;
  bool ended() const;
  // Waits until the session has ended.
  void waitEnded() const;
  // Ends the session without its hooks (the launcher is gone already) and
  // waits for the start-up hook.
  void abandon();
  // Waits for the start-up hook's thread; after the session has ended.
  void join();

  std::shared_ptr<Surface> surface() const { return surface_.lock(); }

 private:
  PageSession(const RunOptions& o, std::weak_ptr<Surface> surface);
  bool closeAs(bool byPlayer);
  void end();

  RunOptions ro_;
  std::weak_ptr<Surface> surface_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Window> win_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false, quitAsked_ = false, ended_ = false;
  bool startupDone_ = true;  // the start-up hook has returned (or there is none)
  std::jthread startup_;
  std::thread::id startupId_;

  // Held while an event is handed over, so that the page gets events in the
  // order they were sent.
  std::mutex sendMu_;
};

}  // namespace vorn::launcher::shell
