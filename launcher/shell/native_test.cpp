// The launcher program with its native window, on an X server of the test's
// own: what the window is from the outside (size, frame, icon, pixels), what
// the page shows through its bridge, and how a second launch hands over.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/shell/shell.h"
#include "platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/desktop.h"
#include "tests/support/support.h"

// Last: its macros (None, Status, Bool) would rename what the others declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorn::launcher::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::testing::findProgram;
using vorn::testing::savePng;
using vorn::testing::Shot;
using vorn::testing::XServer;

// The lines a window under test has reported so far, read as JSON.
std::vector<json> probeLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<json> waitProbe(const fs::path& file, const std::function<bool(const json&)>& pred,
                              std::chrono::seconds limit = 60s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (auto& j : probeLines(file)) {
      if (pred(j)) return j;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

struct XWindow {
  ::Window id = 0;
  int width = 0, height = 0;
  bool viewable = false;
  std::optional<long> decorations;  // from the frame hints, when set
  std::vector<unsigned long> icon;  // width, height, pixels, ...
};

std::vector<unsigned long> property(Display* d, ::Window w, const char* name) {
  Atom a = XInternAtom(d, name, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, a, 0, 1 << 22, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) == Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

// The top-level window called `title`, if one is mapped.
std::optional<XWindow> findWindow(Display* d, const std::string& title) {
  ::Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return std::nullopt;
  std::optional<XWindow> found;
  for (unsigned i = 0; i < n && !found; i++) {
    char* name = nullptr;
    if (!XFetchName(d, kids[i], &name) || !name) continue;
    bool match = title == name;
    XFree(name);
    if (!match) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a)) continue;
    XWindow w;
    w.id = kids[i];
    w.width = a.width;
    w.height = a.height;
    w.viewable = a.map_state == IsViewable;
    // Frame hints: flags, functions, decorations, ...; decorations count
    // only when flag 2 is set.
    auto hints = property(d, kids[i], "_MOTIF_WM_HINTS");
    if (hints.size() >= 3 && (hints[0] & 2)) w.decorations = long(hints[2]);
    w.icon = property(d, kids[i], "_NET_WM_ICON");
    found = w;
  }
  if (kids) XFree(kids);
  return found;
}

Shot grab(Display* d, const XWindow& w) {
  return vorn::testing::grab(d, w.id, w.width, w.height);
}

// The share of pixels that differ from the commonest one: none in a blank
// window.
double varied(const Shot& s) {
  if (s.px.empty()) return 0;
  std::map<unsigned long, size_t> counts;
  size_t most = 0;
  for (auto p : s.px) most = std::max(most, ++counts[p]);
  return 1.0 - double(most) / double(s.px.size());
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

bool sameIn(const Shot& a, const Shot& b, Rect r) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, a.height); y++) {
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, a.width); x++) {
      if (a.at(x, y) != b.at(x, y)) return false;
    }
  }
  return true;
}

bool hasProbe(const std::vector<json>& lines, std::string_view kind) {
  for (const auto& j : lines) {
    if (j.value("probe", "") == kind) return true;
  }
  return false;
}

TEST(NativeWindow, ShowsThePageAnswersCallsAndHandsOverToASecondLaunch) {
  auto xvfb = findProgram("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the native window cannot be tested here";
  XServer x(*xvfb);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  // Every child of this test draws on that server only.
  ::setenv("DISPLAY", x.name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);

  vorn::testing::TempDir tmp;
  fs::path probe = tmp / "probe.jsonl";
  // A brand that needs no account, so that the first view has a status to
  // show without a network; its logo is the built-in one.
  fs::path brand = tmp / "brand";
  vorn::testing::writeFile(brand / "brand.json",
                           R"({"product": "frost", "name": "Frost", "folder": "Frost",
                               "accountRequired": false})");
  const std::string title = "Frost (brand folder " + brand.string() + ")";
  std::vector<std::string> args = {"--shell",   "native",
                                   "--profile", (tmp / "profile").string(),
                                   "--brand",   brand.string(),
                                   "--source",  (tmp / "nostore").string(),
                                   "--api",     "http://127.0.0.1:9/"};
  // The launcher whose window reports what its page shows.
  const std::string program =
      (vorn::testing::launcherProgram().parent_path() / "vorn-launcher-probe").string();
  vorn::testing::Child first(program, args, {"VORN_NATIVE_PROBE=" + probe.string()});
  ASSERT_TRUE(first.started());

  // The page runs inside the window: its first view, a bound call both ways,
  // and an event.
  auto shown = waitProbe(probe, [](const json& j) { return j.value("probe", "") == "title"; });
  ASSERT_TRUE(shown) << "the status title never changed; the window reported:\n"
                     << fmt::format("{}", fmt::join(probeLines(probe), "\n")) << "\n"
                     << first.err();
  EXPECT_FALSE(shown->value("text", "").empty()) << *shown;

  // The page's own requests: files with their types, a miss, and no file
  // of this machine.
  auto fetched = waitProbe(probe, [](const json& j) { return j.value("probe", "") == "fetch"; });
  ASSERT_TRUE(fetched);
  struct Want {
    const char* path;
    int status;
    const char* type;  // null: none
  };
  for (const auto& c : std::vector<Want>{
           {"style.css", 200, "text/css; charset=utf-8"},
           {"bridge.js", 200, "text/javascript; charset=utf-8"},
           {"brand/img/logo.webp", 200, "image/webp"},
           // No file and no such news picture.
           {"newsimg/none.webp", 404, "text/plain; charset=utf-8"},
           // Climbing stays inside the page's origin.
           {"../../etc/hostname", 404, "text/plain; charset=utf-8"},
           {"file:///etc/hostname", 0, nullptr},
       }) {
    json got;
    for (const auto& g : (*fetched)["got"]) {
      if (g.value("path", "") == c.path) got = g;
    }
    ASSERT_TRUE(got.is_object()) << c.path << ": " << *fetched;
    EXPECT_EQ(got.value("status", -1), c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(got.value("type", ""), c.type) << c.path;
    }
  }

  // The window as the X server sees it.
  // Windows come and go between listing and looking at them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(x.name().c_str());
  ASSERT_NE(d, nullptr);
  std::optional<XWindow> w;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    w = findWindow(d, title);
    if (w && w->viewable) break;
  }
  ASSERT_TRUE(w && w->viewable) << "no window called " << title << " is shown";
  EXPECT_EQ(w->width, 1240);
  EXPECT_EQ(w->height, 740);
  // What the window shows as the page reports the new title: its own
  // frame with that title is still on the way.
  Shot before = grab(d, *w);
  Rect head{shown->value("x", 0), shown->value("y", 0), shown->value("width", 0),
            shown->value("height", 0)};

  auto view = waitProbe(probe, [](const json& j) {
    return j.value("probe", "") == "call" && j.value("name", "") == "View";
  });
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->value("ok", false)) << *view;
  EXPECT_EQ(view->value("title", ""), "Frost") << *view;
  // No store to reach.
  EXPECT_EQ(view->value("status", ""), "offline") << *view;

  Dispatch none;
  auto unknown = none.call("NoSuchOperation", json::array());
  ASSERT_FALSE(unknown);
  auto failed = waitProbe(probe, [](const json& j) {
    return j.value("probe", "") == "call" && j.value("name", "") == "NoSuchOperation";
  });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->value("ok", true)) << *failed;
  EXPECT_EQ(failed->value("error", ""), unknown.error().text()) << *failed;

  auto event = waitProbe(probe, [](const json& j) { return j.value("probe", "") == "event"; });
  ASSERT_TRUE(event) << "no event reached the page";
  EXPECT_EQ(event->value("name", ""), "view");
  EXPECT_FALSE(event->value("status", "").empty()) << *event;

  ASSERT_TRUE(w->decorations) << "the window asks for a frame";
  EXPECT_EQ(*w->decorations, 0) << "the window asks for a frame";
  ASSERT_GE(w->icon.size(), 2u) << "the window has no icon";
  EXPECT_EQ(w->icon[0], 256u);
  EXPECT_EQ(w->icon[1], 256u);
  // The logo has transparent corners and an opaque middle.
  if (w->icon.size() >= 2 + 256 * 256) {
    EXPECT_EQ(w->icon[2] >> 24, 0u) << "corner pixel";
    EXPECT_GT(w->icon[2 + 128 * 256 + 128] >> 24, 200u) << "middle pixel";
  }

  // The page has painted its first view: a blank window is one colour.
  ASSERT_TRUE(waitProbe(probe, [](const json& j) { return j.value("probe", "") == "painted"; }));
  // The window's pixels follow the page's frames later, the more so on a
  // busy machine, and the page slides its bars in: the picture is kept once
  // the status line has changed from before and then held still a while.
  Shot shot = grab(d, *w);
  int still = 0;
  bool changed = !sameIn(before, shot, head);
  // Until its first view is in, the page shows nothing but its background:
  // a still window is not yet a drawn one.
  for (auto deadline = Clock::now() + 15s;
       Clock::now() < deadline && (!changed || still < 5 || varied(shot) <= 0.02);
       std::this_thread::sleep_for(50ms)) {
    Shot next = grab(d, *w);
    changed = changed || !sameIn(before, next, head);
    still = sameIn(shot, next, head) ? still + 1 : 0;
    shot = std::move(next);
  }
  fs::path png = vorn::testing::artefactsDir("native") / "window.png";
  savePng(shot, png);
  EXPECT_TRUE(changed) << "the status line never changed on screen; see " << png;
  EXPECT_GT(varied(shot), 0.02) << "the window looks blank; see " << png;
  std::cout << "screenshot: " << png.string() << "\n";

  // A second launch finds the first and hands over to it.
  auto started = Clock::now();
  vorn::testing::Child second(program, args);
  ASSERT_TRUE(second.started());
  auto code = second.wait(60s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0) << second.err();
  ASSERT_TRUE(waitProbe(probe, [](const json& j) { return j.value("probe", "") == "handover"; }))
      << "the first launcher heard nothing of the second";
  RecordProperty("handover_ms", int(took.count()));
  // Still one window.
  int windows = 0;
  {
    ::Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, root, &root, &parent, &kids, &n);
    for (unsigned i = 0; i < n; i++) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, kids[i], &name) && name) {
        if (name == title && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) {
          windows++;
        }
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  EXPECT_EQ(windows, 1);

  // An interrupt quits the launcher cleanly and frees the product for the
  // next launch.
  first.signal(SIGTERM);
  auto firstCode = first.wait(60s);
  ASSERT_TRUE(firstCode) << "the launcher did not end on SIGTERM";
  EXPECT_EQ(*firstCode, 0) << first.err();
  EXPECT_FALSE(fs::exists(tmp / "profile" / "data" / "webview" / "vorn-launcher-frost.instance"));
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    w = findWindow(d, title);
    if (!w || !w->viewable) break;
  }
  EXPECT_FALSE(w && w->viewable) << "the window outlived its launcher";
  EXPECT_FALSE(hasProbe(probeLines(probe), "nobridge"));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace vorn::launcher::shell
