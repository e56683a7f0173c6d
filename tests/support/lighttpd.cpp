#include "tests/support/lighttpd.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::testing {

namespace {

const char* kLighttpd = "/usr/sbin/lighttpd";

std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A string of lighttpd's configuration language.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::unique_ptr<Lighttpd>> Lighttpd::start(const fs::path& root) {
  if (::access(kLighttpd, X_OK) != 0) {
    return fail(Error::wrapped(
        fmt::format("{} not found: install lighttpd (scripts/bootstrap does)", kLighttpd),
        ErrNotInstalled));
  }
  std::unique_ptr<Lighttpd> l(new Lighttpd());
  // As with nginx, the free port may be taken before lighttpd binds it.
  Error last("lighttpd: not started");
  for (int attempt = 0; attempt < 5; attempt++) {
    auto st = l->launch(root);
    if (st) return l;
    last = st.error();
    l->stop();
  }
  return fail(last);
}

Status Lighttpd::launch(const fs::path& root) {
  dir_ = std::make_unique<TempDir>();
  const fs::path& d = dir_->path();
  port_ = freeLoopbackPort();
  if (port_ == 0) return fail("lighttpd: no free port");
  // Only the access log is loaded beside the built-in static file module: no
  // mod_deflate, so bodies and ranges are the stored bytes. Ranges are on by
  // default; said here so that no default of another version turns them off.
  std::string conf = fmt::format(
      "server.document-root = {}\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = {}\n"
      "server.errorlog = {}\n"
      "server.upload-dirs = ( {} )\n"
      "server.modules = ( \"mod_accesslog\" )\n"
      "server.range-requests = \"enable\"\n"
      "accesslog.filename = {}\n"
      "accesslog.format = \"\\\"%r\\\" %>s\"\n"
      "mimetype.assign = ( \".json\" => \"application/json\", \"\" => "
      "\"application/octet-stream\" )\n",
      quoted(fs::absolute(root).string()), port_, quoted((d / "error.log").string()),
      quoted(d.string()), quoted((d / "access.log").string()));
  writeFile(d / "lighttpd.conf", conf);

  // -D: in the foreground, as our child.
  proc_ = std::make_unique<Child>(
      kLighttpd, std::vector<std::string>{"-D", "-f", (d / "lighttpd.conf").string()});
  if (!proc_->started()) return fail("lighttpd: cannot start");

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (proc_->wait(std::chrono::seconds(0))) {
      proc_.reset();
      return fail("lighttpd exited at start: " + readText(d / "error.log"));
    }
    if (loopbackListening(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("lighttpd did not start listening: " + readText(d / "error.log"));
}

void Lighttpd::stop() {
  if (proc_) {
    proc_->signal(SIGTERM);
    (void)proc_->wait(std::chrono::seconds(10));
    proc_.reset();  // kills it if it is still running
  }
  dir_.reset();
}

Lighttpd::~Lighttpd() {
  stop();
}

std::string Lighttpd::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> Lighttpd::accessLog(size_t atLeast) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines = splitLines(readText(dir_->path() / "access.log"));
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::testing

#endif
