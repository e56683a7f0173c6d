#include "launcher/shell/instance.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "launcher/shell/loopback.h"

namespace vorn::launcher::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// How long a second launch tries to reach the running launcher.
constexpr auto kHandOverBudget = std::chrono::seconds(10);

// The id as a file name: letters, digits, dot, dash and underscore.
std::string fileNameOf(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

HandOver parseHandOver(std::string_view body) {
  HandOver h;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return h;
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) h.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("workDir"); it != j.end() && it->is_string()) {
    h.workDir = it->get<std::string>();
  }
  return h;
}

Result<InstanceLock> InstanceLock::take(const std::string& dir, const std::string& id) {
  fs::path d = platform::pathFromUtf8(dir);
  if (auto st = platform::mkdirAll(d); !st) return fail(wrap(st.error(), "shell: "));
  // The instance file holds the key to the launcher: this user's only.
  // The file itself is written owner-only, so a folder that keeps wider
  // rights (one on a file system without them) still hides the key.
  (void)platform::chmod(d, 0700);
  std::string name = fileNameOf(id);
  auto f = platform::File::open(d / (name + ".lock"), platform::OpenMode::ReadWrite, 0600);
  if (!f) return fail(wrap(f.error(), "shell: "));
  InstanceLock l;
  l.instanceFile_ = d / (name + ".instance");
  if (f->tryLock()) {
    l.lock_ = std::move(*f);
    l.held_ = true;
  }
  return l;
}

Status InstanceLock::publish(int port, const std::string& key) {
  std::string text = json{{"port", port}, {"key", key}}.dump();
  auto st = platform::writeFileAtomic(
      instanceFile_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
  if (!st) return fail(wrap(st.error(), "shell: "));
  return {};
}

void InstanceLock::release() {
  if (!held_) return;
  held_ = false;
  // A stale instance file is read only while the lock is held, and the next
  // launcher to take the lock writes its own over it.
  (void)platform::removeAll(instanceFile_);
  (void)lock_.close();
}

Status InstanceLock::handOver(const std::vector<std::string>& args) const {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  std::string text = dumpJson(json{{"args", args}, {"workDir", ec ? "" : cwd.string()}});
  // The running launcher may have taken the lock without having written its
  // instance file yet, or an old file may still name a port from before.
  auto deadline = std::chrono::steady_clock::now() + kHandOverBudget;
  std::string last = "no instance file";
  for (;;) {
    if (auto data = platform::readFile(instanceFile_)) {
      json inst = json::parse(data->begin(), data->end(), nullptr, false);
      if (inst.is_object() && inst.value("port", 0) > 0 && inst.value("key", "") != "") {
        httplib::Client cli("127.0.0.1", inst.value("port", 0));
        cli.set_connection_timeout(2);
        cli.set_read_timeout(30);
        httplib::Headers h{{"X-Vorn-Key", inst.value("key", "")}};
        auto r = cli.Post(std::string(kHandOverPath), h, text, "application/json");
        if (r && r->status == 204) return {};
        last = r ? fmt::format("status {}", r->status) : httplib::to_string(r.error());
      } else {
        last = "unreadable instance file";
      }
    } else {
      last = data.error().text();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("shell: another launcher is running but did not answer (" + last + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct HandOverServer::State {
  LoopbackServer svr{"hand-over"};
  std::thread listener;
  std::atomic<bool> ended{false};  // the listen loop has returned
  std::string key;
  int port = 0;
};

HandOverServer::HandOverServer() : s_(std::make_unique<State>()) {}

HandOverServer::~HandOverServer() {
  stop();
}

Status HandOverServer::start(std::function<void(HandOver)> onHandOver) {
  uint8_t raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("shell: no random bytes for the key");
  s_->key = base64UrlEncode(raw);
  auto& svr = s_->svr;
  svr.set_read_timeout(5);
  svr.set_payload_max_length(size_t(1) << 20);
  // Judged on the request line and headers, before the body is read; a
  // refusal closes the connection.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    std::string got = req.get_header_value("X-Vorn-Key");
    bool keyOK = req.get_header_value_count("X-Vorn-Key") == 1 && got.size() == s_->key.size() &&
                 CRYPTO_memcmp(got.data(), s_->key.data(), got.size()) == 0;
    std::string host = toLower(req.get_header_value("Host"));
    bool hostOK =
        req.get_header_value_count("Host") == 1 && (host == fmt::format("127.0.0.1:{}", s_->port) ||
                                                    host == fmt::format("localhost:{}", s_->port));
    if (req.method != "POST" || req.path != kHandOverPath || !keyOK || !hostOK ||
        req.has_header("Origin")) {
      LoopbackServer::refuse(req, res, 403, "forbidden");
      return HR::Handled;
    }
    return HR::Unhandled;
  });
  svr.Post(std::string(kHandOverPath),
           [onHandOver](const httplib::Request& req, httplib::Response& res) {
             onHandOver(parseHandOver(req.body));
             res.status = 204;
           });
  s_->port = svr.bindLoopback();
  if (s_->port <= 0) return fail("shell: cannot listen on a loopback port");
  s_->listener = std::thread([this] {
    s_->svr.listen_after_bind();
    s_->ended = true;
  });
  // httplib's stop() does nothing until the loop runs: stopped sooner, the
  // loop would wait for a connection for good.
  while (!s_->svr.is_running() && !s_->ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

int HandOverServer::port() const {
  return s_->port;
}

const std::string& HandOverServer::key() const {
  return s_->key;
}

void HandOverServer::stop() {
  if (!s_->listener.joinable()) return;
  s_->svr.stop();
  s_->svr.endWaiting();
  s_->listener.join();
}

}  // namespace vorn::launcher::shell
