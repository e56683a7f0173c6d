#include "tests/support/busybox_httpd.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

namespace vorn::testing {

namespace {

const char* kBusybox = "/bin/busybox";

// Turns httpd's verbose lines ("PEER: url:/path", later "PEER: response:206",
// lines of different connections interleaved) into one line per answer.
std::vector<std::string> answers(const std::string& err) {
  std::vector<std::string> out;
  std::map<std::string, std::string> urlOf;  // peer -> path asked
  for (const std::string& line : splitLines(err)) {
    size_t sep = line.find(": ");
    if (sep == std::string::npos) continue;
    std::string peer = line.substr(0, sep), what = line.substr(sep + 2);
    if (what.starts_with("url:")) {
      urlOf[peer] = what.substr(4);
    } else if (what.starts_with("response:")) {
      // A connection that sent no request (a probe of the port) is no answer.
      auto it = urlOf.find(peer);
      if (it == urlOf.end()) continue;
      out.push_back(fmt::format("\"GET {}\" {}", it->second, what.substr(9)));
      urlOf.erase(it);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<BusyboxHttpd>> BusyboxHttpd::start(const fs::path& root) {
  if (::access(kBusybox, X_OK) != 0) {
    return fail(Error::wrapped(
        fmt::format("{} not found: install busybox (scripts/bootstrap does)", kBusybox),
        ErrNotInstalled));
  }
  std::unique_ptr<BusyboxHttpd> b(new BusyboxHttpd());
  // As with nginx, the free port may be taken before httpd binds it.
  Error last("busybox httpd: not started");
  for (int attempt = 0; attempt < 5; attempt++) {
    auto st = b->launch(root);
    if (st) return b;
    last = st.error();
    b->stop();
  }
  return fail(last);
}

Status BusyboxHttpd::launch(const fs::path& root) {
  dir_ = std::make_unique<TempDir>();
  const fs::path& d = dir_->path();
  port_ = freeLoopbackPort();
  if (port_ == 0) return fail("busybox httpd: no free port");
  // An empty configuration of its own, so that no /etc/httpd.conf of the
  // machine changes what it serves.
  writeFile(d / "httpd.conf", "");
  proc_ = std::make_unique<Child>(
      kBusybox,
      std::vector<std::string>{"httpd", "-f", "-vv", "-p", fmt::format("127.0.0.1:{}", port_), "-h",
                               fs::absolute(root).string(), "-c", (d / "httpd.conf").string()});
  if (!proc_->started()) return fail("busybox httpd: cannot start");

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (proc_->wait(std::chrono::seconds(0))) {
      std::string err = proc_->err();
      proc_.reset();
      return fail("busybox httpd exited at start: " + err);
    }
    if (loopbackListening(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("busybox httpd did not start listening: " + proc_->err());
}

void BusyboxHttpd::stop() {
  if (proc_) {
    proc_->signal(SIGTERM);
    (void)proc_->wait(std::chrono::seconds(10));
    proc_.reset();  // kills it if it is still running
  }
  dir_.reset();
}

BusyboxHttpd::~BusyboxHttpd() {
  stop();
}

std::string BusyboxHttpd::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> BusyboxHttpd::accessLog(size_t atLeast) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines = answers(proc_->err());
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::testing

#endif
