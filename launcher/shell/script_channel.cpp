/*
 * Turns the page's JSON messages into work for the session or the host, and queues scripts for the
 * page. Replies and events share one queue under a mutex, which a posted flush drains on the
 * webview's thread. The session is held weakly, so messages that arrive before attach or after its
 * end are dropped.
 */
#include "launcher/shell/script_channel.h"

#include <fmt/format.h>

namespace vorn::launcher::shell {

using nlohmann::json;

namespace {

std::string jsonText(const json& j) {
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ScriptChannel::ScriptChannel(Host host) : host_(std::move(host)) {}

void ScriptChannel::attach(std::shared_ptr<PageSession> session) {
  session_ = session;
}

void ScriptChannel::received(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which fails the object check.
  json m = json::parse(text, nullptr, false);
  if (!m.is_object()) return;
  auto session = session_.lock();
  if (!session) return;
  std::string op = m.value("op", "");
  if (op == "call") {
    if (!m.contains("id") || !m["id"].is_number_integer()) return;
    int64_t id = m["id"];
    std::string name = m.value("name", "");
    json args = m.contains("args") ? m["args"] : json::array();
    host_.spawn([self = shared_from_this(), session, id, name, args] {
      Reply r = session->call(name, args);
      self->send(fmt::format("window.__vornNative&&window.__vornNative.reply({},{},{});", id,
                             r.ok ? "true" : "false", r.value));
    });
  } else if (op == "minimise") {
    session->window()->minimise();
  } else if (op == "quit") {
    // The close hook may take its time: the webview's thread goes on.
    host_.spawn([session] { session->quit(); });
  } else if (host_.window) {
    host_.window(m);
  }
}

void ScriptChannel::deliver(const PageEvent& e) {
  send(fmt::format("window.__vornNative&&window.__vornNative.event({},{});",
                   jsonText(json(e.name)), e.data));
}

void ScriptChannel::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  scripts_.clear();
}

void ScriptChannel::send(std::string script) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    scripts_.push_back(std::move(script));
    // A pending flush takes this script too: three sends before it runs post one task.
    if (flushing_) return;
    flushing_ = true;
  }
  host_.post([self = shared_from_this()] { self->flush(); });
}

void ScriptChannel::flush() {
  std::deque<std::string> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(scripts_);
    // Cleared under the same lock as the swap, so a script queued afterwards posts its own flush
    // instead of being stranded.
    flushing_ = false;
  }
  // One script per batch: the page runs them in the order sent.
  std::string all;
  for (auto& s : batch) all += s + "\n";
  if (!all.empty()) host_.evaluate(all);
}

}  // namespace vorn::launcher::shell
