// A shell that shows the page in a desktop window of its own (GTK and
// WebKitGTK where the system has them). The page comes from the embedded
// tree through a private URI scheme and talks to the launcher through script
// messages; nothing outside that scheme opens inside the window.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/shell/shell.h"

namespace vorn::launcher::shell {

// Whether a native window can be opened here: a display is named and the
// toolkit starts on it. The error says why not. Call it from the thread that
// will run the shell.
Status nativeAvailable();

namespace testing {
// For a test program that reads the window from outside: set before the
// shell runs, the window's page reports what it shows to this file, one JSON
// line at a time. The launcher itself never sets it.
void setNativeProbe(std::filesystem::path file);
}  // namespace testing

struct NativeOptions {
  // This launch's arguments, handed to the launcher already running when the
  // single-instance lock is taken.
  std::vector<std::string> args;
};

class Native : public Shell {
 public:
  explicit Native(NativeOptions o = {});
  ~Native() override;

  // Shows the window and blocks until it closes. With the single-instance
  // lock taken by another launcher, hands this launch over to it and
  // returns at once.
  Status run(const RunOptions& o) override;

 private:
  NativeOptions opts_;
};

}  // namespace vorn::launcher::shell
