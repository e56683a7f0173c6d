// The uninstall question on a Linux desktop: the launcher program asks it in
// its GTK dialog on an X server and a session bus of the test's own, the test
// answers as a player would (a click on a button, a key, closing the window)
// and reads the dialog back through the accessibility tree.
#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/install.h"
#include "launcher/brand.h"
#include "launcher/dirs.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/settings.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tests/support/child.h"
#include "tests/support/desktop.h"
#include "tests/support/publish_build.h"
#include "tests/support/support.h"

// Last: its macros (None, Status, Bool) would rename what the others declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vorn::launcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::testing::TempDir;

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 60s) {
  for (auto end = Clock::now() + limit; !f(); std::this_thread::sleep_for(20ms)) {
    if (Clock::now() > end) return false;
  }
  return true;
}

// ---- the dialog as the accessibility tree shows it ----

std::string nameOf(AtspiAccessible* a) {
  GError* e = nullptr;
  gchar* n = atspi_accessible_get_name(a, &e);
  if (e) g_error_free(e);
  std::string s = n ? n : "";
  g_free(n);
  return s;
}

struct Button {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

struct Seen {
  std::vector<std::string> labels;  // shown ones, in tree order
  std::vector<Button> buttons;
};

void collect(AtspiAccessible* a, Seen& out, int depth) {
  if (depth > 30) return;
  GError* e = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &e);
  if (e) {
    g_error_free(e);
    return;
  }
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states) g_object_unref(states);
  if (role == ATSPI_ROLE_LABEL && showing) out.labels.push_back(nameOf(a));
  if (role == ATSPI_ROLE_PUSH_BUTTON && showing) {
    Button b{nameOf(a)};
    if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
      if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e)) {
        b.x = r->x;
        b.y = r->y;
        b.width = r->width;
        b.height = r->height;
        g_free(r);
      }
      if (e) g_clear_error(&e);
      g_object_unref(c);
    }
    out.buttons.push_back(b);
  }
  gint n = atspi_accessible_get_child_count(a, &e);
  if (e) {
    g_error_free(e);
    return;
  }
  for (gint i = 0; i < n; i++) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
    if (e) g_clear_error(&e);
    if (!c) continue;
    collect(c, out, depth + 1);
    g_object_unref(c);
  }
}

// The alert of the application `program` on the accessibility bus (its
// title is the X server's to tell), read once.
std::optional<Seen> readDialog(const std::string& program) {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  atspi_accessible_clear_cache(desktop);
  std::optional<Seen> found;
  GError* e = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &e);
  if (e) g_clear_error(&e);
  for (gint i = 0; i < apps && !found; i++) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &e);
    if (e) g_clear_error(&e);
    if (!app) continue;
    gint wins = atspi_accessible_get_child_count(app, &e);
    if (e) g_clear_error(&e);
    for (gint j = 0; j < wins && !found; j++) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, &e);
      if (e) g_clear_error(&e);
      if (!w) continue;
      GError* re = nullptr;
      bool alert = atspi_accessible_get_role(w, &re) == ATSPI_ROLE_ALERT;
      if (re) g_error_free(re);
      if (alert && nameOf(app) == program) {
        Seen s;
        collect(w, s, 0);
        found = std::move(s);
      }
      g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// The applications on the accessibility bus and their windows, for a
// failure's message.
std::string listDesktop() {
  std::string out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return "no desktop";
  GError* e = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &e);
  if (e) {
    out += fmt::format("desktop: {}\n", e->message);
    g_clear_error(&e);
  }
  for (gint i = 0; i < apps; i++) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &e);
    if (e) g_clear_error(&e);
    if (!app) continue;
    out += fmt::format("application {}\n", nameOf(app));
    gint wins = atspi_accessible_get_child_count(app, &e);
    if (e) g_clear_error(&e);
    for (gint j = 0; j < wins; j++) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, &e);
      if (e) g_clear_error(&e);
      if (!w) continue;
      gchar* role = atspi_accessible_get_role_name(w, nullptr);
      out += fmt::format("  {} {}\n", role ? role : "?", nameOf(w));
      g_free(role);
      g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

// ---- the player's hands ----

// The mapped top-level window called `title`.
std::optional<::Window> findWindow(Display* d, const std::string& title, XWindowAttributes& attrs) {
  ::Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < n && !found; i++) {
    char* name = nullptr;
    if (!XFetchName(d, kids[i], &name) || !name) continue;
    bool match = title == name;
    XFree(name);
    if (match && XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable) {
      found = kids[i];
    }
  }
  if (kids) XFree(kids);
  return found;
}

void click(Display* d, const Button& b) {
  XTestFakeMotionEvent(d, -1, b.x + b.width / 2, b.y + b.height / 2, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

// Presses `key`, with Alt held when `alt`, in the window that has the focus.
void press(Display* d, KeySym key, bool alt) {
  KeyCode altCode = XKeysymToKeycode(d, XK_Alt_L);
  if (alt) XTestFakeKeyEvent(d, altCode, True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
  if (alt) XTestFakeKeyEvent(d, altCode, False, CurrentTime);
  XSync(d, False);
}

// What a window manager's close button sends.
void closeWindow(Display* d, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

// ---- the desktop, once for all cases ----

class QuestionDialog : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto xvfb = vorn::testing::findProgram("Xvfb");
    auto bus = vorn::testing::findProgram("dbus-daemon");
    if (!xvfb || !bus || !fs::exists("/usr/libexec/at-spi-bus-launcher")) {
      skip_ = "Xvfb, dbus-daemon or the accessibility bus is not installed";
      return;
    }
    x_ = new vorn::testing::XServer(*xvfb);
    if (x_->name().empty()) return;
    runtime_ = new TempDir;
    ::chmod(runtime_->path().c_str(), 0700);
    // Every child of this test draws on that server, and the services the
    // bus starts (the accessibility bus) find it too.
    ::setenv("DISPLAY", x_->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    bus_ = new vorn::testing::SessionBus(*bus);
    if (bus_->address().empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (atspi_init() > 1) return;
    display_ = XOpenDisplay(x_->name().c_str());
    // Windows come and go between listing and looking at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
    // The accessibility bus ends with the session bus that started it.
    delete bus_;
    delete x_;
    delete runtime_;
    bus_ = nullptr;
    x_ = nullptr;
    runtime_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(x_ && !x_->name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(bus_ && !bus_->address().empty()) << "the session bus did not start";
    ASSERT_NE(display_, nullptr);
  }

  static inline std::string skip_;
  static inline vorn::testing::XServer* x_ = nullptr;
  static inline vorn::testing::SessionBus* bus_ = nullptr;
  static inline TempDir* runtime_ = nullptr;
  static inline Display* display_ = nullptr;
};

// A player's machine with the launcher installed for the current user (its
// program, menu and desktop entries, settings, log, caches) and a game
// installed by the engine into a folder whose name holds what a careless
// dialog would read as markup or a format.
struct Installed {
  TempDir tmp;
  fs::path brandDir = tmp / "brand";
  Brand brand;
  Places places;
  fs::path applications, desktop, game;

  fs::path home() const { return launcherHome(brand, places).value(); }
  fs::path entry() const { return applications / desktopEntryName(brand); }
  fs::path desktopEntryFile() const { return desktop / desktopEntryName(brand); }

  void make() {
    const std::string text = R"({"product": "frost", "name": "Frost", "folder": "Frost",
      "accountRequired": false,
      "launcher": {"product": "frost-launcher", "channel": "stable", "exe": "frost-launcher"}})";
    vorn::testing::writeFile(brandDir / "brand.json", text);
    auto b = decodeBrand(text);
    ASSERT_TRUE(b) << b.error().text();
    brand = *b;
    places.system.roaming = tmp / "config";
    places.system.local = tmp / "share";
    applications = tmp / "share" / "applications";
    desktop = tmp / "Desktop";
    fs::create_directories(desktop);
    game = tmp / "Games & <b>Co</b> 100%s %n";

    Installer in;
    in.places = places;
    in.applications = applications;
    in.desktop = desktop;
    in.version = "0.3.1";
    // Result<void>, not Status: X11 has a macro of that name.
    in.start = [](const fs::path&, const fs::path&) -> Result<void> { return {}; };
    fs::path download = tmp / "Downloads" / "frost-launcher";
    vorn::testing::writeFile(download, "the launcher's program bytes");
    ASSERT_TRUE(setupFrom(brand, download, in));
    ASSERT_TRUE(fs::exists(entry()));
    ASSERT_TRUE(fs::exists(desktopEntryFile()));

    Settings s;
    s.InstallDir = game.string();
    ASSERT_TRUE(s.save(brand, places));
    vorn::testing::writeFile(dataDir(brand, places).value() / "launcher.log", "a line\n");
    vorn::testing::writeFile(dataDir(brand, places).value() / "news" / "index.json", "[]");

    vorn::testing::installSmallGame(tmp.path(), game);
    if (::testing::Test::HasFatalFailure()) return;
    vorn::testing::writeFile(game / "saves" / "slot1.sav", "progress");
  }

  // The launcher's places on this machine, as its environment names them.
  void useAsHome() const {
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", places.system.roaming.c_str(), 1);
    ::setenv("XDG_DATA_HOME", places.system.local.c_str(), 1);
    ::setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
  }
};

enum class Hand { Click, Key, Close };

TEST_F(QuestionDialog, ShowsTheQuestionAndEachAnswerDoesWhatItSays) {
  struct Case {
    const char* what;
    Hand hand;
    const char* button;  // Click: the button's name
    KeySym key;          // Key
    bool alt;
    Answer want;
  } cases[] = {
      {"a click on Yes", Hand::Click, "Yes", 0, false, Answer::Yes},
      {"a click on No", Hand::Click, "No", 0, false, Answer::No},
      {"a click on Cancel", Hand::Click, "Cancel", 0, false, Answer::Cancel},
      {"Alt+Y", Hand::Key, nullptr, XK_y, true, Answer::Yes},
      {"Alt+N", Hand::Key, nullptr, XK_n, true, Answer::No},
      // Enter takes the default answer, which must not delete anything.
      {"Enter", Hand::Key, nullptr, XK_Return, false, Answer::Cancel},
      {"Escape", Hand::Key, nullptr, XK_Escape, false, Answer::Cancel},
      {"closing the window", Hand::Close, nullptr, 0, false, Answer::Cancel},
  };
  bool shotTaken = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed m;
    ASSERT_NO_FATAL_FAILURE(m.make());
    m.useAsHome();
    const std::string title = uninstallTitle(m.brand);
    vorn::testing::Child launcher(vorn::testing::launcherProgram().string(),
                                  {"--uninstall", "--brand", m.brandDir.string()});
    ASSERT_TRUE(launcher.started());

    XWindowAttributes attrs{};
    std::optional<::Window> w;
    ASSERT_TRUE(eventually([&] { return (w = findWindow(display_, title, attrs)).has_value(); }))
        << "no window called " << title << " is shown; the launcher said:\n"
        << launcher.err();
    // The dialog as a screen reader finds it, once its buttons are laid out.
    std::optional<Seen> seen;
    ASSERT_TRUE(eventually([&] {
      seen = readDialog(vorn::testing::launcherProgram().filename().string());
      return seen && seen->buttons.size() >= 3 &&
             std::all_of(seen->buttons.begin(), seen->buttons.end(),
                         [](const Button& b) { return b.width > 0 && b.height > 0; });
    })) << "the dialog never showed up on the accessibility bus with its buttons; it holds:\n"
        << listDesktop();
    EXPECT_EQ(seen->labels, std::vector<std::string>{uninstallText(m.brand, m.game)});
    std::vector<std::string> names;
    for (const auto& b : seen->buttons) names.push_back(b.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Yes", "No", "Cancel"}));

    if (!shotTaken) {
      // Painted once the text and the buttons' labels are drawn: a blank
      // window has one colour, text many shades.
      vorn::testing::Shot shot;
      bool painted = eventually([&] {
        shot = vorn::testing::grab(display_, *w, attrs.width, attrs.height);
        return std::set<unsigned long>(shot.px.begin(), shot.px.end()).size() >= 16;
      });
      fs::path png = vorn::testing::artefactsDir("uninstall") / "question.png";
      vorn::testing::savePng(shot, png);
      EXPECT_TRUE(painted) << "the dialog looks blank; see " << png;
      std::cout << "screenshot: " << png.string() << "\n";
      shotTaken = true;
    }

    switch (c.hand) {
      case Hand::Click: {
        auto b = std::find_if(seen->buttons.begin(), seen->buttons.end(),
                              [&](const Button& b) { return b.name == c.button; });
        ASSERT_NE(b, seen->buttons.end()) << "no button " << c.button;
        click(display_, *b);
        break;
      }
      case Hand::Key:
        // What a window manager does with a new window: it gets the keys.
        XSetInputFocus(display_, *w, RevertToParent, CurrentTime);
        XSync(display_, False);
        press(display_, c.key, c.alt);
        break;
      case Hand::Close:
        closeWindow(display_, *w);
        break;
    }
    auto code = launcher.wait(60s);
    ASSERT_TRUE(code) << "the launcher still waits for an answer";
    EXPECT_EQ(*code, 0) << launcher.err();

    bool launcherGoes = c.want != Answer::Cancel, gameGoes = c.want == Answer::Yes;
    EXPECT_EQ(fs::exists(m.entry()), !launcherGoes);
    EXPECT_EQ(fs::exists(m.desktopEntryFile()), !launcherGoes);
    EXPECT_EQ(fs::exists(configDir(m.brand, m.places).value() / "settings.json"), !launcherGoes);
    EXPECT_EQ(fs::exists(dataDir(m.brand, m.places).value() / "launcher.log"), !launcherGoes);
    EXPECT_EQ(fs::exists(m.game / "bin" / "game"), !gameGoes);
    EXPECT_EQ(fs::exists(m.game / "data" / "a.pak"), !gameGoes);
    EXPECT_TRUE(fs::exists(m.game / "saves" / "slot1.sav")) << "saves are never touched";
    if (launcherGoes) {
      // The program folder goes a moment after the launcher has ended.
      EXPECT_TRUE(eventually([&] { return !fs::exists(m.home()); })) << m.home();
    } else {
      EXPECT_TRUE(fs::exists(m.home() / launcherExeName(m.brand)));
    }
  }
}

}  // namespace
}  // namespace vorn::launcher
