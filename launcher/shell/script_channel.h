// The page's bridge over script messages, for a webview that passes text
// from the page to the launcher and runs scripts in the page (the native
// window). The page posts JSON messages ({"op":"call","id":1,"name":"View",
// "args":[]}, {"op":"minimise"}, {"op":"quit"}, or a request of its window
// such as "drag"); answers and events go back as calls of the page bridge's
// hidden object, "window.__vornNative.reply(id,ok,value)" and
// "window.__vornNative.event(name,data)", run in the order sent.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/shell/page_session.h"

namespace vorn::launcher::shell {

class ScriptChannel : public std::enable_shared_from_this<ScriptChannel> {
 public:
  // What the webview does for the channel.
  struct Host {
    // Runs a task on the webview's thread, later and in the order posted.
    std::function<void(std::function<void()>)> post;
    // Runs a script in the page; called on the webview's thread only.
    std::function<void(const std::string& script)> evaluate;
    // Runs a task on a thread of its own: a bound call may take long.
    std::function<void(std::function<void()>)> spawn;
    // The page's requests of its window that the session has no part in
    // (moving, resizing, maximising); on the webview's thread.
    std::function<void(const nlohmann::json& message)> window;
  };

  explicit ScriptChannel(Host host);

  void attach(std::shared_ptr<PageSession> session);
  // A message from the page, on the webview's thread.
  void received(std::string_view text);
  // An event for the page (the surface's delivery).
  void deliver(const PageEvent& e);
  // Nothing more goes to the page: the session has ended.
  void stop();

 private:
  void send(std::string script);
  void flush();

  Host host_;
  std::weak_ptr<PageSession> session_;
  std::mutex mu_;
  std::deque<std::string> scripts_;  // for the page, in the order sent
  bool flushing_ = false;
  bool stopped_ = false;
};

}  // namespace vorn::launcher::shell
