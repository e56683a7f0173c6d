#include "tests/support/static_server.h"

#ifndef _WIN32

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

namespace vorn::testing {

namespace {

// What starts a kind of server, and the name its failures go by.
struct Program {
  const char* name;
  const char* exe;
  const char* package;  // the Debian package that installs `exe`
};

Program programOf(StaticServer::Kind kind) {
  switch (kind) {
    case StaticServer::Kind::Lighttpd:
      return {"lighttpd", "/usr/sbin/lighttpd", "lighttpd"};
    case StaticServer::Kind::BusyBox:
      return {"busybox httpd", "/bin/busybox", "busybox"};
  }
  return {"?", "", ""};
}

// A file's text; "" while it does not exist yet.
std::string readText(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : std::string();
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

// Writes lighttpd's configuration into `d` and returns its command line.
std::vector<std::string> lighttpdCommand(const fs::path& root, const fs::path& d, int port) {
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
      quoted(fs::absolute(root).string()), port, quoted((d / "error.log").string()),
      quoted(d.string()), quoted((d / "access.log").string()));
  writeFile(d / "lighttpd.conf", conf);
  // -D: in the foreground, as our child.
  return {"-D", "-f", (d / "lighttpd.conf").string()};
}

// Writes httpd's (empty) configuration into `d` and returns its command line.
std::vector<std::string> busyboxCommand(const fs::path& root, const fs::path& d, int port) {
  // An empty configuration of its own, so that no /etc/httpd.conf of the
  // machine changes what it serves.
  writeFile(d / "httpd.conf", "");
  // -f: in the foreground; -vv: each request's path and status on standard
  // error, which is all the log it keeps.
  return {"httpd",
          "-f",
          "-vv",
          "-p",
          fmt::format("127.0.0.1:{}", port),
          "-h",
          fs::absolute(root).string(),
          "-c",
          (d / "httpd.conf").string()};
}

// Turns httpd's verbose lines ("PEER: url:/path", later "PEER: response:206",
// lines of different connections interleaved) into one line per answer.
std::vector<std::string> busyboxAnswers(const std::string& err) {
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

Result<std::unique_ptr<StaticServer>> StaticServer::start(Kind kind, const fs::path& root) {
  Program prog = programOf(kind);
  if (::access(prog.exe, X_OK) != 0) {
    return fail(Error::wrapped(
        fmt::format("{} not found: install {} (scripts/bootstrap does)", prog.exe, prog.package),
        ErrNotInstalled));
  }
  std::unique_ptr<StaticServer> s(new StaticServer(kind));
  // As with nginx, the free port may be taken before the server binds it.
  Error last(fmt::format("{}: not started", prog.name));
  for (int attempt = 0; attempt < 5; attempt++) {
    auto st = s->launch(root);
    if (st) return s;
    last = st.error();
    s->stop();
  }
  return fail(last);
}

Status StaticServer::launch(const fs::path& root) {
  Program prog = programOf(kind_);
  dir_ = std::make_unique<TempDir>();
  const fs::path& d = dir_->path();
  port_ = freeLoopbackPort();
  if (port_ == 0) return fail(fmt::format("{}: no free port", prog.name));
  std::vector<std::string> args =
      kind_ == Kind::Lighttpd ? lighttpdCommand(root, d, port_) : busyboxCommand(root, d, port_);
  proc_ = std::make_unique<Child>(prog.exe, args);
  if (!proc_->started()) return fail(fmt::format("{}: cannot start", prog.name));

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (proc_->wait(std::chrono::seconds(0))) {
      std::string why = startErrors();
      proc_.reset();
      return fail(fmt::format("{} exited at start: {}", prog.name, why));
    }
    if (loopbackListening(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail(fmt::format("{} did not start listening: {}", prog.name, startErrors()));
}

std::string StaticServer::startErrors() const {
  // lighttpd writes its errors to the log its configuration names; httpd to
  // standard error.
  if (kind_ == Kind::Lighttpd) return readText(dir_->path() / "error.log");
  return proc_->err();
}

void StaticServer::stop() {
  stopProcess(proc_);
  dir_.reset();
}

StaticServer::~StaticServer() {
  stop();
}

std::string StaticServer::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> StaticServer::accessLog(size_t atLeast) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines = kind_ == Kind::Lighttpd
                                         ? splitLines(readText(dir_->path() / "access.log"))
                                         : busyboxAnswers(proc_->err());
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::testing

#endif
