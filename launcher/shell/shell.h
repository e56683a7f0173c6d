// The shell: the window that shows the page, and the one seam between the
// launcher's logic and whatever draws it. The launcher hands the shell its
// window settings, the page files, its hooks and the table of operations the
// page may call; once the window exists, the launcher talks to it through a
// Window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "launcher/embedded.h"
#include "launcher/shell/asset.h"

namespace vorn::launcher::shell {

// The operations the page may call, by name. Arguments arrive as a JSON array
// (positional, as the page passes them); the result is JSON with its members
// in the order written, or an error whose text the page shows unchanged.
using Operation = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

class Dispatch {
 public:
  void add(std::string name, Operation op);
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  // Calls `name`. An unknown name or arguments of the wrong shape fail with a
  // text of their own; an operation's error comes back unchanged.
  Result<nlohmann::ordered_json> call(std::string_view name, const nlohmann::json& args) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;  // 0: no limit
  bool frameless = false;
  Colour background;
  bool dark = false;
  bool showIcon = true;
  bool transparent = false;
  std::string userDataDir;  // the webview's own files
};

// What the launcher may do with its window once it exists. Every operation is
// safe from any thread and never waits for the page.
class Window {
 public:
  virtual ~Window() = default;
  // The shell's context: it ends when the shell shuts down.
  virtual const Context& context() const = 0;
  // Delivers an event to the page's listeners without waiting for them.
  // Events sent from one thread arrive in the order sent.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& data) = 0;
  virtual void emit(std::string_view name) = 0;
  virtual void minimise() = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  // Closes the window (the before-close hook is called on the way) and makes
  // the shell's run return.
  virtual void quit() = 0;
  // A modal folder choice; an empty text when the player cancels.
  virtual Result<std::string> pickDirectory(const std::string& start, const std::string& title) = 0;
  // Hands an address to the system's default browser.
  virtual void openURL(const std::string& url) = 0;
};

struct RunOptions {
  WindowSettings window;
  FileTree assets;        // the page, rooted where its main document lies
  AssetHandler fallback;  // requests that match no file
  const Dispatch* bound = nullptr;
  // Called once, on a thread of its own, as soon as the window exists.
  std::function<void(std::shared_ptr<Window>)> startup;
  // Called when the window is about to close; true would keep it open.
  std::function<bool(std::shared_ptr<Window>)> beforeClose;
  // The event a page gets first whenever it connects (the launcher's current
  // view), so that it can draw the launcher's state without asking for it; a
  // shell that hands events to a page only after it asked may ignore it. An
  // empty name sends nothing.
  std::function<std::pair<std::string, nlohmann::ordered_json>()> greeting;
  // One window per id: a second process with the same id hands over its
  // arguments and working folder, and this callback runs in the first one.
  std::string singleInstanceId;
  std::function<void(std::vector<std::string> args, std::string workDir)> secondInstance;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the window and blocks until it is closed. Fails only when the
  // shell cannot start.
  virtual Status run(const RunOptions& o) = 0;
};

}  // namespace vorn::launcher::shell
