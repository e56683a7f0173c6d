// Test fixtures shared by the module and integration tests: temporary
// folders, a real nginx serving a folder on a loopback port (POSIX only), an
// in-process cpp-httplib server and a raw socket server for byte-level faults.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "tests/support/child.h"

namespace vorn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with its
// content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / fs::path(rel); }

 private:
  fs::path path_;
};

// Writes `data` to `p`, creating its parent folders.
void writeFile(const fs::path& p, std::string_view data);

// `n` bytes of a fixed pseudo-random pattern chosen by `seed`.
std::string patternBytes(size_t n, uint32_t seed = 1);

// Identity of a fixture's failure to start because the server program it
// runs is not installed: a test then skips with the error's text.
extern const Error ErrNotInstalled;

// A socket descriptor on POSIX, a SOCKET handle on Windows.
using Socket = std::intptr_t;

#ifndef _WIN32
// A real nginx serving `root` read-only on 127.0.0.1, run as a child process
// with its own configuration, logs and temporary files.
class Nginx {
 public:
  struct Options {
    bool tls = false;  // also serve HTTPS with HTTP/2 and a self-signed certificate
    // With tls: this certificate and key (PEM) instead of the self-signed
    // one, such as one a TestCA issued (tests/support/tls.h).
    fs::path certFile{}, keyFile{};
    // Directives placed inside the server block, after the root: locations,
    // headers, error pages, such as a misconfigured store would have.
    std::string serverConfig{};
    // Non-empty: a caching proxy of this upstream URL (as a CDN stands in
    // front of a store) instead of a server of `root`, with nginx's default
    // cache key; 200 answers are kept for minutes. The access log then ends
    // each line with the cache status (HIT, MISS, ...).
    std::string cacheFrontOf{};
  };
  static Result<std::unique_ptr<Nginx>> start(const fs::path& root, Options opt);
  static Result<std::unique_ptr<Nginx>> start(const fs::path& root) { return start(root, {}); }
  ~Nginx();

  std::string url() const;     // http://127.0.0.1:PORT
  std::string tlsUrl() const;  // https://127.0.0.1:PORT
  int tlsPort() const { return tlsPort_; }
  fs::path caFile() const;  // the self-signed certificate that tlsUrl presents

  // Lines of the access log, each: connection serial, request number on that
  // connection, "request line", status, protocol (and, in front of a cache,
  // the cache status). Waits (up to a few seconds)
  // for at least `atLeast` lines, since nginx logs after the response is sent.
  std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  Nginx() = default;
  Status launch(const fs::path& root, const Options& opt);
  void stop();
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> proc_;
  int port_ = 0;
  int tlsPort_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of asking (0 when none), and
// whether something accepts connections on one: for fixtures that start a
// server of their own.
int freeLoopbackPort();
bool loopbackListening(int port);

// Ends a fixture's server process: asked with SIGTERM, given 10 s to leave,
// then killed. Leaves `proc` empty.
void stopProcess(std::unique_ptr<Child>& proc);
#endif

// Lets slow test handlers wait without outliving their server.
class StopFlag {
 public:
  // Waits for `d`; returns true early when the server stops.
  bool waitFor(std::chrono::steady_clock::duration d);
  void stop();
  bool stopped() const { return stopped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

// A cpp-httplib server on a free loopback port, served from a thread.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& server() { return svr_; }
  // Binds and starts serving; routes must be set before.
  void start();
  std::string url() const;
  StopFlag& stopFlag() { return stop_; }

 private:
  // httplib's server with a way to end its listen loop without closing the
  // listening socket under a waiting select(), which under Wine can then
  // wait for good.
  struct Server : httplib::Server {
    socket_t takeSocket() { return svr_sock_.exchange(INVALID_SOCKET); }
  };
  Server svr_;
  std::thread thread_;
  std::atomic<bool> ended_{false};  // the listen loop has returned
  int port_ = 0;
  StopFlag stop_;
};

// One accepted connection of a RawServer.
class RawConn {
 public:
  explicit RawConn(Socket fd, StopFlag& stop) : fd_(fd), stop_(stop) {}
  // Reads the next request head (up to the blank line); "" when the peer
  // closed or the server stops.
  std::string readHead();
  // Writes all of `data`; false on failure.
  bool write(std::string_view data);
  // Waits for `d` or until the server stops (then true).
  bool wait(std::chrono::steady_clock::duration d) { return stop_.waitFor(d); }
  Socket fd() const { return fd_; }

 private:
  Socket fd_;
  StopFlag& stop_;
  std::string buf_;
};

// A socket server that hands each connection to a handler, for answers no
// well-behaved server gives: cut bodies, silence, ignored ranges.
class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;
  explicit RawServer(Handler h);
  ~RawServer();
  std::string url() const;
  int port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void acceptLoop();
  Handler handler_;
  Socket listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  StopFlag stop_;
  std::mutex mu_;
  std::vector<Socket> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace vorn::testing
