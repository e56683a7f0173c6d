// A shell that shows the page in a browser window: the launcher serves the
// page, its bridge script and its operations on a loopback port, to this
// user's programs only and guarded by a secret of this run, and opens the
// page in an app-mode browser window. The page talks to the launcher over
// HTTP and hears its events over one event stream per page.
//
// The secret is on no command line and in no file another user can read:
// the window opens a launch page (a file of this user's alone, removed once
// the page has connected) that sends it on to the page's address with the
// key in its fragment, which no browser sends to a server; the page's bridge
// keeps it for its tab and sends it with every request that acts or streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/shell/shell.h"

namespace vorn::launcher::shell {

// Opens `url` in an app-mode browser window of the size that `w` asks for,
// with the browser's own profile in the folder "browser" below
// w.userDataDir. Fails wrapping platform::ErrNotExist when no browser that
// can do this is installed.
Status openBrowserWindow(const std::string& url, const WindowSettings& w);

struct BrowserOptions {
  // False: no window is opened; the page's address is printed instead, as the
  // first line of `out`.
  bool open = true;
  // How long no page may be connected (a reload, a page that lost its
  // stream for a moment) before that counts as the player closing the window.
  std::chrono::milliseconds grace{3000};
  // Opens a window on an address (the file: address of a launch page);
  // openBrowserWindow when empty.
  std::function<Status(const std::string& url, const WindowSettings& w)> openWindow;
  // Asks the player for a folder (start, title); empty: the system's dialog.
  std::function<Result<std::string>(const std::string& start, const std::string& title)>
      chooseFolder;
  // Where the address is printed; std::cout when null.
  std::ostream* out = nullptr;
  // This launch's arguments, handed to the launcher already running when the
  // single-instance lock is taken.
  std::vector<std::string> args;
  // Bytes of events that may wait for one page: a page that reads no further
  // loses its event stream rather than making the launcher hold more.
  size_t maxQueuedBytes = size_t(8) << 20;
};

class Browser : public Shell {
 public:
  explicit Browser(BrowserOptions o = {});
  ~Browser() override;

  // Serves the page and opens its window; blocks until the launcher quits or
  // the player closes the window. With the single-instance lock taken by
  // another launcher, hands this launch over to it and returns at once.
  Status run(const RunOptions& o) override;

  // The page's address with its key in the fragment
  // ("http://127.0.0.1:PORT/#key=KEY"), once the server listens: waits up to
  // `wait` for that; "" when it does not happen in time or run has returned.
  std::string address(std::chrono::milliseconds wait = {}) const;
  // The window while run is running (for an interrupt to quit it), else null.
  std::shared_ptr<Window> window() const;

 private:
  class Run;
  class Win;
  void publish(std::string address, std::shared_ptr<Window> w);

  BrowserOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string address_;
  std::shared_ptr<Window> window_;
};

}  // namespace vorn::launcher::shell
