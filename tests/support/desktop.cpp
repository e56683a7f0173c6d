/*
 * Starts helper servers for desktop tests and takes pictures of windows. XServer and SessionBus
 * pass Announcing the arguments that make their program report on descriptor 3; its constructor
 * blocks until that report is in, and its destructor ends the program. grab copies a window's
 * pixels into a Shot, which savePng writes out.
 */
#include "tests/support/desktop.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "platform/platform.h"

// Last: its macros (None, Status, Bool) would rename what the others declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vorn::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Without PATH the usual system folders are searched. An empty entry between colons leaves just
// the name, which is then looked up in the current folder.
std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    fs::path p = fs::path(rest.substr(0, colon)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Announcing::Announcing(const fs::path& exe, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The write end as descriptor 3 in the program, without close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  std::vector<std::string> all = {exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The destructor signals pid_ if it is positive, so a failed spawn must leave -1 there.
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  ::close(fds[1]);
  std::string got;
  auto deadline = Clock::now() + 30s;
  // Polling in steps of 100 ms lets the loop notice the deadline even when the program writes
  // nothing.
  while (pid_ > 0 && got.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file: the program closed its end, for instance by exiting, before it finished a line.
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fds[0]);
  // An unfinished line is dropped, so line() never returns part of an address.
  if (got.find('\n') != std::string::npos) line_ = got.substr(0, got.find('\n'));
}

// The wait has no limit, so the program has to end on SIGTERM.
Announcing::~Announcing() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
}

// The server writes its display number without a colon; for "99" name() returns ":99". The screen
// depth of 24 suits the colour layout grab expects.
XServer::XServer(const fs::path& exe)
    : p_(exe, {"-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}) {}

// Without forking, the process started here is the bus itself, so the destructor's signal reaches
// it.
SessionBus::SessionBus(const fs::path& exe)
    : p_(exe, {"--session", "--nofork", "--nosyslog", "--print-address=3"}) {}

Shot grab(Display* d, unsigned long window, int width, int height) {
  Shot s;
  XImage* img = XGetImage(d, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return s;
  s.width = width;
  s.height = height;
  s.px.reserve(size_t(width) * size_t(height));
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      // With eight bits per colour and red on top the shifts change nothing, and the masks drop
      // any bits above: 0xff123456 becomes 0x123456.
      s.px.push_back(((p & img->red_mask) >> 16 << 16) | ((p & img->green_mask) >> 8 << 8) |
                     (p & img->blue_mask));
    }
  }
  XDestroyImage(img);
  return s;
}

void savePng(const Shot& s, const fs::path& png) {
  std::vector<guchar> rgb;
  rgb.reserve(s.px.size() * 3);
  for (auto p : s.px) {
    rgb.push_back(guchar(p >> 16));
    rgb.push_back(guchar(p >> 8));
    rgb.push_back(guchar(p));
  }
  // The pixbuf borrows rgb without copying it, so rgb must live until the unref. Rows follow each
  // other unpadded, three bytes per pixel.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width,
                                           s.height, s.width * 3, nullptr, nullptr);
  fs::create_directories(png.parent_path());
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

fs::path launcherProgram() {
  const char* bin = std::getenv("VORN_BIN_DIR");
  if (bin && *bin) return fs::path(bin) / "vorn-launcher";
  auto self = platform::executablePath();
  // A test program at build/tests/t leads to build/bin/vorn-launcher; if its own path is unknown,
  // the bare name is returned.
  return self ? self->parent_path().parent_path() / "bin" / "vorn-launcher" : "vorn-launcher";
}

// Only names the folder; savePng creates it when a picture is saved there.
fs::path artefactsDir(const std::string& name) {
  auto self = platform::executablePath();
  return (self ? self->parent_path() : fs::current_path()) / "artifacts" / name;
}

}  // namespace vorn::testing
