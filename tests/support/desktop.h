// A desktop of a test's own on Linux: an X server (Xvfb) and a session bus
// started by the test and gone with their objects, so that windows and
// dialogs of the programs under test exist for real without touching the
// machine's own display; and the pixels of a window, saved as a picture.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace vorn::testing {

namespace fs = std::filesystem;

// The program `name` as the search path finds it.
std::optional<fs::path> findProgram(const std::string& name);

// A program that tells its address through descriptor 3 on start-up and
// runs until the object goes (SIGTERM, then waited for).
class Announcing {
 public:
  // `args` name descriptor 3 where the program wants its report channel.
  Announcing(const fs::path& exe, const std::vector<std::string>& args);
  ~Announcing();
  Announcing(const Announcing&) = delete;
  Announcing& operator=(const Announcing&) = delete;
  // The first line it wrote; empty when it did not start in time.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// An X server of the test's own on a display number it picks itself.
class XServer {
 public:
  explicit XServer(const fs::path& exe);
  // ":N"; empty when the server did not start.
  std::string name() const { return p_.line().empty() ? std::string() : ":" + p_.line(); }

 private:
  Announcing p_;
};

// A D-Bus session bus of the test's own. Services it starts on demand (the
// accessibility bus, for one) get the environment of the test at that time.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& exe);
  // The address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
  const std::string& address() const { return p_.line(); }

 private:
  Announcing p_;
};

// A window's pixels as the X server has them.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned long> px;  // 0xRRGGBB
  unsigned long at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// The pixels of the window `window` of size width x height; empty when it
// cannot be read.
Shot grab(_XDisplay* d, unsigned long window, int width, int height);

// Saves the picture as PNG, creating the folder.
void savePng(const Shot& s, const fs::path& png);

// The launcher program of this build: from VORN_BIN_DIR, else the bin folder
// beside the tests' own.
fs::path launcherProgram();

// Where a test leaves its pictures: artifacts/<name> beside the test program.
fs::path artefactsDir(const std::string& name);

}  // namespace vorn::testing
