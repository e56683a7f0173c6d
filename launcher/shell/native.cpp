/*
 * Shows the launcher's page in a GTK window with an embedded WebKit view, answers the page's
 * requests under its own scheme, and carries messages between page and session. Each run builds
 * one NativeRun, which takes the instance lock, builds the window, starts the session and then
 * sits in the GTK loop until ended() quits it. Page messages go through the ScriptChannel; file
 * requests go to serve(), which reads the assets and hands the rest to a worker. GTK and WebKit
 * objects belong to the loop's thread, so other threads reach them by posting closures with
 * onMain(). One mutex and condition variable tie the end of the session to callers that wait for a
 * folder dialog.
 */
#include "launcher/shell/native.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <webp/decode.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "launcher/log.h"
#include "launcher/shell/instance.h"
#include "launcher/shell/page_files.h"
#include "launcher/shell/page_session.h"
#include "launcher/shell/script_channel.h"
#include "launcher/shell/workers.h"
#include "platform/platform.h"

// The bridge script the page loads as "bridge.js" (generated from
// native_bridge.js).
extern const std::string_view kNativeBridgeScript;

namespace vorn::launcher::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The page's origin: a scheme of the launcher's own, which no other program
// answers and no page from elsewhere can reach.
constexpr std::string_view kScheme = "vorn";
// No slash at the end: ours() and serve() cut exactly this prefix and expect what is left to be
// empty or to begin with a slash, a question mark or a hash. It must stay in step with kScheme,
// under which the handler is registered.
constexpr std::string_view kOrigin = "vorn://app";
// Threads for bound calls and the page's other slow requests at most.
constexpr size_t kMaxWorkers = 16;
// Where a test program asks the window to report what the page shows.
std::mutex probeMu;
// A function-local static, so the path is built on first use whatever the order of static
// initialisation. Hold probeMu while using the reference it returns.
fs::path& probeFile() {
  static fs::path file;
  return file;
}

// Reports what the page shows, through the page's own bridge, for a test
// that reads the window from outside.
constexpr std::string_view kProbeScript = R"JS(
(function () {
  "use strict";
  var port = window.webkit.messageHandlers.vornProbe;
  function report(m) { port.postMessage(JSON.stringify(m)); }
  var b = window.vornBridge;
  if (!b) { report({ probe: "nobridge" }); return; }
  report({ probe: "page", width: window.innerWidth, height: window.innerHeight });
  b.on("view", function (v) { report({ probe: "event", name: "view", status: v && v.status }); });
  b.call("View").then(
    function (v) { report({ probe: "call", name: "View", ok: true, status: v.status, title: v.name }); },
    function (e) { report({ probe: "call", name: "View", ok: false, error: String(e.message) }); });
  b.call("NoSuchOperation").then(
    function () { report({ probe: "call", name: "NoSuchOperation", ok: true }); },
    function (e) { report({ probe: "call", name: "NoSuchOperation", ok: false, error: String(e.message) }); });
  b.call("Refresh").catch(function () {});
  // What the page's own requests get: its files, the fallback behind them,
  // and nothing outside the launcher's scheme.
  var asks = [["style.css"], ["bridge.js"], ["brand/img/logo.webp"], ["newsimg/none.webp"],
              ["../../etc/hostname"], ["file:///etc/hostname"]];
  Promise.all(asks.map(function (a) {
    return fetch(a[0]).then(
      function (r) { return { path: a[0], status: r.status, type: r.headers.get("Content-Type") }; },
      function () { return { path: a[0], status: 0 }; });
  })).then(function (got) { report({ probe: "fetch", got: got }); });
  var el = document.getElementById("stTitle");
  var first = el ? el.textContent : "";
  function title() {
    if (el && el.textContent !== first) {
      var r = el.parentElement.getBoundingClientRect();
      report({ probe: "title", text: el.textContent, at: Date.now(),
               x: Math.floor(r.left), y: Math.floor(r.top), width: Math.ceil(r.width), height: Math.ceil(r.height) });
      // Two frames on, the title has been painted.
      requestAnimationFrame(function () {
        requestAnimationFrame(function () { report({ probe: "painted", at: Date.now() }); });
      });
      return true;
    }
    return false;
  }
  if (el && !title()) {
    var o = new MutationObserver(function () { if (title()) o.disconnect(); });
    o.observe(el, { childList: true, characterData: true, subtree: true });
  }
})();
)JS";

std::string dumpJson(const auto& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs `fn` on the toolkit's thread from its loop, never at once, even when
// the caller could take the loop itself: the toolkit lives on one thread.
void onMain(std::function<void()> fn) {
  // The closure goes to the heap because it outlives this call; the destroy callback deletes it
  // once the source is removed, whether or not it ran. The default priority puts it ahead of GTK's
  // redraws, which run at idle priority. Returning G_SOURCE_REMOVE makes it run once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Holds while the calling thread runs or iterates the default context, as in a signal handler or a
// closure from onMain(). pickDirectory() uses it to choose between a nested loop and a blocking
// wait.
bool onMainThread() {
  return g_main_context_is_owner(g_main_context_default());
}

// The brand's logo as the window's icon: the page's image, a WebP file that
// the toolkit's own image loaders may not read.
GdkPixbuf* decodeWebP(std::string_view data) {
  int w = 0, h = 0;
  uint8_t* rgba =
      WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h);
  // Null means the data could not be decoded, and the caller then leaves the window without an
  // icon.
  if (!rgba) return nullptr;
  // The pixbuf uses the decoded pixels in place, four bytes each in rows of w * 4 bytes. They must
  // live as long as it does, so the callback frees them when the pixbuf goes.
  return gdk_pixbuf_new_from_data(
      rgba, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, [](guchar* p, gpointer) { WebPFree(p); },
      nullptr);
}

// Whether the page may show `uri` inside the window.
bool ours(std::string_view uri) {
  if (uri == "about:blank") return true;
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// Answers a scheme request in full from memory, and must run on the toolkit's thread. The type is
// given apart from the header fields and wins over any Content-Type among them.
void finish(WebKitURISchemeRequest* req, int status, const std::string& type,
            const net::Headers& header, std::string body) {
  // g_bytes_new copies the body, so the string may go when this function returns although WebKit
  // reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, gint64(body.size()));
  webkit_uri_scheme_response_set_status(res, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& f : header.Fields()) {
    std::string n = toLower(f.name);
    // These fields describe the transfer the answer came from. Length and type are set here from
    // the body and the argument, and a copied value could contradict them.
    if (n == "content-length" || n == "content-type" || n == "transfer-encoding" ||
        n == "connection") {
      continue;
    }
    soup_message_headers_append(h, f.name.c_str(), f.value.c_str());
  }
  soup_message_headers_set_content_type(h, type.c_str(), nullptr);
  // The response takes ownership of h, which is why h is not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(res, h);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

net::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  net::Headers h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

void finishText(WebKitURISchemeRequest* req, int status, std::string text) {
  finish(req, status, "text/plain; charset=utf-8", {}, std::move(text));
}

}  // namespace

// Initialises GTK as well as testing for a display, so it has to come before any other toolkit
// call, on the thread that will run the loop. The outcome is kept for the life of the process: a
// display that appears later is not noticed.
Status nativeAvailable() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    // A variable set to an empty string counts as unset. One usable variable is enough to go on to
    // the toolkit's own check.
    if ((!x || !*x) && (!wl || !*wl)) {
      result = fail("shell: no display (DISPLAY and WAYLAND_DISPLAY are unset)");
      return;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      result = fail(fmt::format("shell: the window toolkit cannot open the display {}",
                                quote(x && *x ? x : wl)));
    }
  });
  return result;
}

namespace testing {
// Takes effect for runs started afterwards, since run() reads the path once and opens the file
// then.
void setNativeProbe(std::filesystem::path file) {
  std::lock_guard lk(probeMu);
  probeFile() = std::move(file);
}
}  // namespace testing

// One run of the window, from taking the lock to destroying the widgets. It must be owned by a
// shared_ptr, because run() hands out weak pointers to itself and the posted closures keep it
// alive with shared_from_this().
class NativeRun : public Surface, public std::enable_shared_from_this<NativeRun> {
 public:
  NativeRun(const NativeOptions& no, const RunOptions& ro) : no_(no), ro_(ro) {}
  ~NativeRun() override;

  Status run();

  // The page's surface: the window and the page's script messages.
  void deliver(const PageEvent& e) override { channel_->deliver(e); }
  void minimise() override;
  void restore() override;
  void show() override;
  Result<std::string> pickDirectory(const std::string& start, const std::string& title) override;
  void ended() override;

 private:
  void build();
  void serve(WebKitURISchemeRequest* req);
  void windowRequest(const json& m);
  void probe(const std::string& line);
  void navigate(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  void openOutside(const std::string& uri);
  void moveDrag();
  void resizeDrag(std::string_view edge);

  NativeOptions no_;
  RunOptions ro_;
  std::shared_ptr<PageSession> session_;
  std::shared_ptr<ScriptChannel> channel_;
  Workers workers_{kMaxWorkers};
  HandOverServer handOver_;
  FILE* probe_ = nullptr;

  // The toolkit's objects: touched on its thread only.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Borrowed: the window's container owns the view, so this pointer is good only until window_ is
  // destroyed.
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  // Guards ended_, the result of a folder dialog in pickDirectory(), and writes to the probe file.
  mutable std::mutex mu_;
  // Signalled when a dialog has been answered or the session has ended, the two things
  // pickDirectory() waits for.
  std::condition_variable cv_;
  bool ended_ = false;  // the session has ended
};

Native::Native(NativeOptions o) : opts_(std::move(o)) {}

Native::~Native() = default;

// Blocks until the window is done with. The local shared_ptr keeps the run alive throughout, which
// the bare pointers given to the toolkit's callbacks depend on.
Status Native::run(const RunOptions& o) {
  if (auto st = nativeAvailable(); !st) return st;
  auto r = std::make_shared<NativeRun>(opts_, o);
  return r->run();
}

NativeRun::~NativeRun() {
  if (probe_) std::fclose(probe_);
}

Status NativeRun::run() {
  InstanceLock lock;
  // Single instance needs both an id and a data folder to keep the lock in. Without either, lock
  // stays empty and the hand-over steps below are skipped.
  if (!ro_.singleInstanceId.empty() && !ro_.window.userDataDir.empty()) {
    auto l = InstanceLock::take(ro_.window.userDataDir, ro_.singleInstanceId);
    if (!l) return fail(l.error());
    // Another launcher holds the lock: pass it our arguments and return its outcome, before any
    // window has been built.
    if (!l->held()) return l->handOver(no_.args);
    lock = std::move(*l);
  }
  {
    std::lock_guard lk(probeMu);
    // Opened for appending, so the lines of several runs collect in one file. If it cannot be
    // opened, probe_ stays null and the page gets no probe script.
    if (!probeFile().empty()) probe_ = std::fopen(probeFile().c_str(), "a");
  }

  session_ = PageSession::make(ro_, weak_from_this());
  // The channel belongs to this object, so its callbacks hold weak pointers; strong ones would
  // form a cycle and neither would be freed.
  std::weak_ptr<NativeRun> weak = weak_from_this();
  channel_ = std::make_shared<ScriptChannel>(ScriptChannel::Host{
      .post = [](std::function<void()> fn) { onMain(std::move(fn)); },
      .evaluate =
          [weak](const std::string& js) {
            if (auto self = weak.lock()) {
              webkit_web_view_evaluate_javascript(self->view_, js.c_str(), gssize(js.size()),
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
            }
          },
      .spawn = [weak](std::function<void()> fn) {
        if (auto self = weak.lock()) self->workers_.add(std::move(fn));
      },
      .window = [weak](const json& m) {
        if (auto self = weak.lock()) self->windowRequest(m);
      }});
  // The channel needs the session and the session reaches the page through this surface, so both
  // are made first and joined here, before build() lets the page load and send messages.
  channel_->attach(session_);
  loop_ = g_main_loop_new(nullptr, FALSE);
  build();

  // The server comes after build() because a hand-over brings window_ forward. The port and key
  // are published only once the server has started, so a second launch finds something listening.
  if (lock.held()) {
    std::weak_ptr<NativeRun> weak = weak_from_this();
    auto st = handOver_.start([weak](HandOver h) {
      auto self = weak.lock();
      if (!self) return;
      // The player launched again to see the launcher: its window comes
      // forward.
      self->restore();
      self->probe(R"({"probe":"handover"})");
      // The hook is optional; without one a second launch just raises the window. The arguments
      // are moved out, as the hand-over is not used again.
      if (self->ro_.secondInstance)
        self->ro_.secondInstance(std::move(h.args), std::move(h.workDir));
    });
    if (st) st = lock.publish(handOver_.port(), handOver_.key());
    if (!st) {
      gtk_widget_destroy(window_);
      g_main_loop_unref(loop_);
      return st;
    }
  }
  logf("native shell: window open");
  // Comes last, when the window, the channel and, for a single instance, the hand-over server are
  // all in place.
  session_->start();

  bool ended;
  {
    std::lock_guard lk(mu_);
    // The session may already have ended inside start(), and then the loop is not entered at all.
    // If it ends just after this check nothing is lost: ended() posts the quit as a closure, which
    // the loop runs once it is going.
    ended = ended_;
  }
  if (!ended) g_main_loop_run(loop_);

  // The window goes at once; what the launcher still runs ends behind it.
  gtk_widget_hide(window_);
  // The server and the lock are given up before the waits below, so a new launch need not wait for
  // slow work left over from this one.
  handOver_.stop();
  lock.release();
  {
    std::lock_guard lk(mu_);
    // Set here as well as in ended(), whichever way the loop was left. A worker may be waiting in
    // pickDirectory() for a dialog that nobody will answer now, so it has to be woken before the
    // workers are stopped.
    ended_ = true;
  }
  cv_.notify_all();
  workers_.stop();
  session_->join();
  // Answers finished by the workers on their way out.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Closures posted earlier still use the view, the window and the loop, so they are drained
  // first. The second drain runs what the destruction itself queued, before the loop is released.
  gtk_widget_destroy(window_);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(loop_);
  return {};
}

// Creates the window, web context and view, connects their signals and starts loading the page.
// The callbacks get a bare this, so the widgets must be destroyed before this object goes, which
// run() does on its way out.
void NativeRun::build() {
  const WindowSettings& w = ro_.window;
  if (w.dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window_);
  gtk_window_set_title(gw, w.title.c_str());
  gtk_window_set_default_size(gw, w.width, w.height);
  // A frameless window has no title bar to drag or edges to pull; the page asks for those through
  // windowRequest() instead.
  gtk_window_set_decorated(gw, !w.frameless);
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  GdkGeometry geo{};
  int hints = 0;
  // Zero means no limit. With only one side given, the other stays at 0, which restricts nothing.
  if (w.minWidth > 0 || w.minHeight > 0) {
    geo.min_width = w.minWidth;
    geo.min_height = w.minHeight;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (w.maxWidth > 0 || w.maxHeight > 0) {
    // GDK takes the maximum for both sides at once, so a side without a limit needs a large number
    // instead of 0: a width of 1600 and a height of 0 become 1600 by G_MAXSHORT.
    geo.max_width = w.maxWidth > 0 ? w.maxWidth : G_MAXSHORT;
    geo.max_height = w.maxHeight > 0 ? w.maxHeight : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(gw, nullptr, &geo, GdkWindowHints(hints));

  // The window's own colour shows until the page paints, and under it.
  GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0,
             w.transparent ? w.background.a / 255.0 : 1.0};
  std::string css = fmt::format("window {{ background-color: rgb({},{},{}); }}", w.background.r,
                                w.background.g, w.background.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference by now.
  g_object_unref(provider);

  if (w.showIcon) {
    if (auto logo = ro_.assets.readFile("brand/img/logo.webp")) {
      if (GdkPixbuf* icon = decodeWebP(*logo)) {
        GList* icons = nullptr;
        // Several sizes, so that the window manager can take the nearest one for a title bar or a
        // task switcher. The list owns the scaled copies and releases them once the window has
        // taken its own references.
        for (int size : {256, 128, 64, 48, 32}) {
          icons =
              g_list_append(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
        }
        gtk_window_set_icon_list(gw, icons);
        g_list_free_full(icons, g_object_unref);
        g_object_unref(icon);
      } else {
        logf("native shell: the logo is no readable WebP image");
      }
    }
  }

  // The webview's own files (storage, caches) stay in the launcher's folder.
  fs::path data = platform::pathFromUtf8(w.userDataDir) / "webkit";
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(),
                                      "base-cache-directory", (data / "cache").c_str(), nullptr);
  WebKitWebContext* wc = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_set_cache_model(wc, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Must be registered before the view loads its first address, as nothing else answers this
  // scheme. The std::string copies give the C functions a terminated string, and live until each
  // call returns.
  webkit_web_context_register_uri_scheme(
      wc, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<NativeRun*>(self)->serve(req); },
      this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wc);
  // Without these two registrations WebKit would not treat the page as a secure context, nor allow
  // cross-origin requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // the double colon must match the registered name, which the page sees as
  // window.webkit.messageHandlers.vorn.
  g_signal_connect(
      content_, "script-message-received::vorn",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        // Messages are JSON text; any other kind of script value is dropped here.
        if (!jsc_value_is_string(v)) return;
        char* s = jsc_value_to_string(v);
        static_cast<NativeRun*>(self)->channel_->received(s);
        // The text is ours to free, so received() must not keep the pointer after it returns.
        g_free(s);
      }),
      this);
  webkit_user_content_manager_register_script_message_handler(content_, "vorn");
  // Without a probe file the page has no vornProbe handler at all. The script runs at the end of
  // the document, when the bridge and the title element it looks for are there.
  if (probe_) {
    g_signal_connect(
        content_, "script-message-received::vornProbe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
          char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
          static_cast<NativeRun*>(self)->probe(s);
          g_free(s);
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content_, "vornProbe");
    WebKitUserScript* us = webkit_user_script_new(
        std::string(kProbeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, us);
    webkit_user_script_unref(us);
  }

  // Both properties can be given only at construction. The view then holds its own references, so
  // ours are dropped; wc and content_ remain valid as long as the view lives.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wc,
                                       "user-content-manager", content_, nullptr));
  g_object_unref(wc);
  g_object_unref(content_);
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);

  // Returning TRUE tells WebKit the decision is taken care of, so navigate() must end each one
  // with use or ignore.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     static_cast<NativeRun*>(self)->navigate(d, t);
                     return TRUE;
                   }),
                   this);
  // Downloads have nowhere to go.
  g_signal_connect(wc, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer) {
        logf("native shell: the page's process ended ({}); loading it again",
             why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        webkit_web_view_load_uri(v, fmt::format("{}/", kOrigin).c_str());
      }),
      nullptr);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* r = static_cast<NativeRun*>(self);
                     // The hook may take its time: the loop goes on meanwhile.
                     r->workers_.add([s = r->session_] { s->close(); });
                     return TRUE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The slash gives serve() the path "/", which it answers with index.html.
  webkit_web_view_load_uri(view_, fmt::format("{}/", kOrigin).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Answers one request from the page, on the toolkit's thread. The bridge script comes first, then
// the launcher's assets, then the optional fallback on a worker; with no fallback the answer is
// 404.
void NativeRun::serve(WebKitURISchemeRequest* req) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  // ours() accepts about:blank for navigation, but that address lacks the origin's prefix, so the
  // cut below would make nonsense of it.
  if (!ours(uri) || uri == "about:blank") return finishText(req, 403, "forbidden\n");
  std::string_view rest = uri.substr(kOrigin.size());
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string rawPath(rest.substr(0, q));
  if (rawPath.empty()) rawPath = "/";
  // An escaped slash would make one segment look like two.
  char* decoded = g_uri_unescape_string(rawPath.c_str(), "/");
  // Null means a malformed escape or an escaped slash: "/a%2Fb" is refused here.
  if (!decoded) return finishText(req, 403, "forbidden: bad path\n");
  std::string path = decoded;
  g_free(decoded);
  // Checked after unescaping, so dots written as %2e are judged as dots.
  if (!plainPath(path)) return finishText(req, 403, "forbidden: bad path\n");

  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m ? m : "GET";
  if (method == "GET" || method == "HEAD") {
    // Before the assets, so a file of the same name cannot take the bridge's place.
    if (path == "/bridge.js") {
      return finish(req, 200, "text/javascript; charset=utf-8",
                    headers({{"Cache-Control", "no-store"}}), std::string(kNativeBridgeScript));
    }
    std::string file = path == "/" ? "index.html" : path.substr(1);
    if (auto data = ro_.assets.readFile(file)) {
      return finish(req, 200, contentType(file),
                    headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}),
                    std::string(*data));
    }
  }
  // Reached for a missing asset and for any method other than GET and HEAD.
  if (!ro_.fallback) return finishText(req, 404, "not found\n");

  AssetRequest ar;
  ar.method = method;
  ar.path = path;
  // The path is unescaped by now, while the query is added as the page wrote it, with its question
  // mark.
  if (q != std::string_view::npos) ar.path += rest.substr(q);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    // Only the fields for partial content and cache checks are passed on; the page's other headers
    // stop here.
    for (const char* name : {"Range", "If-Range", "If-None-Match", "If-Modified-Since"}) {
      if (const char* v = soup_message_headers_get_one(h, name)) ar.header.Add(name, v);
    }
  }
  ar.ctx = session_->context();
  // The news handler may go to the network: never on the toolkit's thread.
  g_object_ref(req);
  workers_.add([self = shared_from_this(), req, ar = std::move(ar)] {
    // Shared so that the closure can be copied without copying the body, and so that the body can
    // still be moved out of it at the end.
    auto r = std::make_shared<AssetResponse>(self->ro_.fallback(ar));
    onMain([req, r] {
      finish(req, r->status, r->contentType.empty() ? "application/octet-stream" : r->contentType,
             r->header, std::move(r->body));
      g_object_unref(req);
    });
  });
}

// Carries out what the page's own title bar and edges ask for. m must be a JSON object; a missing
// or unknown op does nothing.
void NativeRun::windowRequest(const json& m) {
  std::string op = m.value("op", "");
  if (op == "drag") {
    moveDrag();
  } else if (op == "maximise") {
    GtkWindow* gw = GTK_WINDOW(window_);
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
  } else if (op == "resize") {
    resizeDrag(m.value("edge", ""));
  }
}

// The press happened inside the page, so there is no GDK event to pass on. The drag starts from
// the pointer's present position on the screen, as if with button 1, and the window manager does
// the rest.
void NativeRun::moveDrag() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void NativeRun::resizeDrag(std::string_view edge) {
  // Edges are named by compass letters, so "se" is the bottom right corner. A name not in the
  // table leaves the window alone.
  static const std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
      {"w", GDK_WINDOW_EDGE_WEST},        {"e", GDK_WINDOW_EDGE_EAST},
      {"nw", GDK_WINDOW_EDGE_NORTH_WEST}, {"ne", GDK_WINDOW_EDGE_NORTH_EAST},
      {"sw", GDK_WINDOW_EDGE_SOUTH_WEST}, {"se", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  for (const auto& [name, e] : kEdges) {
    if (name != edge) continue;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), e, 1, x, y, GDK_CURRENT_TIME);
    return;
  }
}

void NativeRun::probe(const std::string& line) {
  // probe_ is set in run() before other threads can get here and does not change afterwards, so
  // this test needs no lock.
  if (!probe_) return;
  std::lock_guard lk(mu_);
  std::fprintf(probe_, "%s\n", line.c_str());
  // Flushed line by line, because the test reads the file while the launcher is still running.
  std::fflush(probe_);
}

void NativeRun::navigate(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    // Content the view cannot show would otherwise turn into a download, so it is refused here.
    if (webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_use(d);
    } else {
      webkit_policy_decision_ignore(d);
    }
    return;
  }
  // The two remaining kinds, a navigation and a new window, both arrive as navigation decisions,
  // which makes this cast valid.
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours(u)) {
    webkit_policy_decision_use(d);
    return;
  }
  // Anywhere else, and any new window, belongs in the player's browser;
  // only what the player asked for goes there.
  webkit_policy_decision_ignore(d);
  // A redirect or a script that leaves the page without a click or key press is dropped and opens
  // nothing.
  if (webkit_navigation_action_is_user_gesture(a)) openOutside(u);
}

void NativeRun::openOutside(const std::string& uri) {
  if (auto st = platform::openURL(uri); !st) {
    logf("native shell: open {}: {}", quote(uri), st.error().text());
  }
}

// This and the next two may be called from any thread: the work is posted, and the captured
// pointer keeps the object alive until it has run.
void NativeRun::minimise() {
  onMain([self = shared_from_this()] { gtk_window_iconify(GTK_WINDOW(self->window_)); });
}

void NativeRun::restore() {
  onMain([self = shared_from_this()] {
    gtk_window_deiconify(GTK_WINDOW(self->window_));
    gtk_window_present(GTK_WINDOW(self->window_));
  });
}

void NativeRun::show() {
  onMain([self = shared_from_this()] {
    gtk_widget_show(self->window_);
    gtk_window_present(GTK_WINDOW(self->window_));
  });
}

void NativeRun::ended() {
  {
    std::lock_guard lk(mu_);
    // Set before the quit is posted, so run() either sees the flag and skips the loop or gets the
    // quit inside it.
    ended_ = true;
  }
  cv_.notify_all();
  channel_->stop();
  onMain([self = shared_from_this()] { g_main_loop_quit(self->loop_); });
}

// Returns the chosen folder, or an empty string if the player cancels or the session ends first.
// On the toolkit's thread it runs the dialog in a nested loop; on any other it posts the dialog
// and blocks until there is an answer.
Result<std::string> NativeRun::pickDirectory(const std::string& start, const std::string& title) {
  struct Pick {
    std::string folder;
    bool done = false;
  };
  // Shared between the waiting caller and the dialog: the caller may give up when the session
  // ends, and a late answer still needs somewhere to go.
  auto pick = std::make_shared<Pick>();
  auto open = [this, pick, start, title](bool modal) {
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    if (!start.empty()) gtk_file_chooser_set_current_folder(fc, start.c_str());
    auto take = [this, pick, fc](int response) {
      std::string folder;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* f = gtk_file_chooser_get_filename(fc)) {
          folder = f;
          g_free(f);
        }
      }
      {
        // The same mutex the waiter holds while testing done, so the wake-up cannot fall between
        // its test and its wait.
        std::lock_guard lk(mu_);
        pick->folder = folder;
        pick->done = true;
      }
      cv_.notify_all();
    };
    if (modal) {
      take(gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)));
      g_object_unref(d);
      return;
    }
    auto* cb = new std::function<void(int)>([take, d](int response) {
      take(response);
      // Not from inside its own signal: the dialog holds this closure.
      onMain([d] { g_object_unref(d); });
    });
    // The signal owns the heap closure and deletes it through the last callback when the
    // connection goes.
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog*, int response, gpointer f) {
          (*static_cast<std::function<void(int)>*>(f))(response);
        }),
        cb, [](gpointer f, GClosure*) { delete static_cast<std::function<void(int)>*>(f); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  };
  // Waiting on cv_ here would block the very loop that has to show the dialog, so it must take the
  // modal way.
  if (onMainThread()) {
    open(true);
    return pick->folder;
  }
  onMain([self = shared_from_this(), open] { open(false); });
  std::unique_lock lk(mu_);
  // ended_ is part of the condition because no dialog is answered once the loop has stopped. The
  // lock is still held while the folder is copied out below.
  cv_.wait(lk, [&] { return pick->done || ended_; });
  return pick->folder;
}

}  // namespace vorn::launcher::shell
