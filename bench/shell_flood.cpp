// The browser shell under a flood of connections that carry no key: how
// much memory the launcher keeps and how long a keyed call of the page
// takes meanwhile.
//
// shell_flood [--launcher PATH] [--seconds N] [--slow N] [--posters N]
//             [--as-nobody]
//
// Starts the launcher (`--shell browser --no-open` on a profile of its own,
// a store that does not exist; default: vorn-launcher beside ../bin) and
// reads its address. Then, for --seconds (default 20), a flood runs in a
// child process: --slow connections (default 300) that send a request line
// and then one header byte a second and never end their headers, each
// opened again as soon as the launcher closes it; and --posters threads
// (default 8) that each send, over and over, a POST of a 4 MiB body without
// the key. Meanwhile the benchmark times a keyed call (`View`) every 100 ms
// on a fresh connection, the page's own way. It prints the launcher's
// resident memory (VmRSS, and its peak VmHWM) before, during and after,
// the keyed calls' times before and during the flood, and the flood's own
// counts. --as-nobody runs the flood as the user nobody (setpriv; needs
// root): another local user's programs.
//
// The launcher's address may carry its key as "#key=" (now) or "?key="
// (launchers before the key left the query), so that an older build can be
// measured beside a newer one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads an answer's status line (and whatever follows in the same reads)
// until the connection ends or `limit` passes; the status, or 0.
int readStatus(int fd, std::chrono::milliseconds limit, std::string* body = nullptr) {
  std::string got;
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // A whole answer with a length: no need to wait for the end.
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) {
        size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        if (got.size() >= head + 4 + len) break;
      }
    }
  }
  if (body) *body = got;
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(got.c_str() + 9);
}

// ---- the flood (a child process, maybe another user) ----

int flood(int port, int seconds, int slow, int posters) {
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0}, closedByServer{0}, posts{0}, postsRefusedEarly{0}, postsAnswered{0},
      bodyBytesTaken{0};
  // The slow connections, opened all at once (non-blocking connects) and
  // opened again as soon as the launcher closes one.
  std::thread slowThread([&] {
    struct Slot {
      int fd = -1;
      bool connecting = false;
    };
    std::vector<Slot> slots(static_cast<size_t>(slow));
    std::string line = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-A: ";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto drop = [&](Slot& s, bool byServer) {
      ::close(s.fd);
      s.fd = -1;
      s.connecting = false;
      if (byServer) closedByServer++;
    };
    auto next = Clock::now();
    while (!stop) {
      for (auto& s : slots) {
        if (s.fd >= 0) continue;
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0) continue;
        int r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0 && errno != EINPROGRESS) {
          drop(s, false);
          continue;
        }
        s.connecting = true;
      }
      std::vector<pollfd> ps;
      for (auto& s : slots) {
        if (s.fd >= 0) ps.push_back({s.fd, short(s.connecting ? POLLOUT : POLLIN), 0});
      }
      ::poll(ps.data(), ps.size(), 50);
      size_t i = 0;
      for (auto& s : slots) {
        if (s.fd < 0) continue;
        const pollfd& p = ps[i++];
        if (s.connecting) {
          if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
          int err = 0;
          socklen_t n = sizeof err;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &n);
          if (err != 0 || ::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) {
            drop(s, false);
            continue;
          }
          s.connecting = false;
          opened++;
        } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char c;
          if (::recv(s.fd, &c, 1, MSG_DONTWAIT) <= 0) drop(s, true);
        }
      }
      // A byte a second on each, never the end of the headers.
      if (Clock::now() >= next) {
        next = Clock::now() + 1s;
        for (auto& s : slots) {
          if (s.fd >= 0 && !s.connecting && ::send(s.fd, "a", 1, MSG_NOSIGNAL) <= 0) drop(s, true);
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  });
  std::vector<std::thread> posterThreads;
  const size_t bodySize = size_t(4) << 20;
  std::string body(bodySize, '[');
  for (int i = 0; i < posters; i++) {
    posterThreads.emplace_back([&] {
      std::string head =
          "POST /api/call/View HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(bodySize) +
          "\r\n\r\n";
      while (!stop) {
        int fd = connectTo(port);
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        posts++;
        size_t sent = 0;
        bool ok = sendAll(fd, head.data(), head.size());
        while (ok && sent < body.size()) {
          ssize_t k = ::send(fd, body.data() + sent,
                             std::min<size_t>(256 << 10, body.size() - sent), MSG_NOSIGNAL);
          if (k <= 0) {
            ok = false;
            break;
          }
          sent += static_cast<size_t>(k);
        }
        bodyBytesTaken += static_cast<long>(sent);
        if (!ok) postsRefusedEarly++;
        if (readStatus(fd, 10s) != 0) postsAnswered++;
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  slowThread.join();
  for (auto& t : posterThreads) t.join();
  std::printf(
      "flood: %ld slow connections opened, %ld closed by the launcher; %ld unkeyed 4 MiB posts, "
      "%ld cut off before their body was sent, %ld answered; %.1f MiB of body taken by the "
      "sockets\n",
      opened.load(), closedByServer.load(), posts.load(), postsRefusedEarly.load(),
      postsAnswered.load(), double(bodyBytesTaken.load()) / (1 << 20));
  return 0;
}

// ---- the measuring side ----

struct Memory {
  long rssKiB = 0, hwmKiB = 0;
};

Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> m.rssKiB;
    if (key == "VmHWM:") in >> m.hwmKiB;
  }
  return m;
}

// One keyed call on a fresh connection; its time in ms, or -1.
double keyedCall(int port, const std::string& key) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) {
    std::fprintf(stderr, "shell_flood: a keyed call could not connect\n");
    return -1;
  }
  std::string req = "POST /api/call/View HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Vorn-Key: " + key +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n[]";
  int status = sendAll(fd, req.data(), req.size()) ? readStatus(fd, 30s) : 0;
  ::close(fd);
  if (status != 200) {
    std::fprintf(stderr, "shell_flood: a keyed call got %s\n",
                 status ? ("status " + std::to_string(status)).c_str() : "no answer");
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Times {
  std::vector<double> ms;
  int failed = 0;
  void add(double v) {
    if (v < 0) {
      failed++;
    } else {
      ms.push_back(v);
    }
  }
  std::string summary() {
    if (ms.empty()) return "no answer (" + std::to_string(failed) + " failed)";
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    char buf[200];
    std::snprintf(buf, sizeof buf, "%zu calls: median %.1f ms, p90 %.1f ms, max %.1f ms, %d failed",
                  ms.size(), at(0.5), at(0.9), ms.back(), failed);
    return buf;
  }
};

pid_t spawn(const std::vector<std::string>& args, int outFd) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return err == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--flood") {
    return flood(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
  }
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path launcher = self.parent_path().parent_path() / "bin" / "vorn-launcher";
  int seconds = 20, slow = 300, posters = 8;
  bool asNobody = false;
  for (size_t i = 0; i < args.size(); i++) {
    auto value = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--launcher") {
      launcher = value();
    } else if (args[i] == "--seconds") {
      seconds = std::stoi(value());
    } else if (args[i] == "--slow") {
      slow = std::stoi(value());
    } else if (args[i] == "--posters") {
      posters = std::stoi(value());
    } else if (args[i] == "--as-nobody") {
      asNobody = true;
    } else {
      std::fprintf(stderr, "shell_flood: unknown argument %s\n", args[i].c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/shell-flood-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  pid_t pid =
      spawn({launcher.string(), "--shell=browser", "--no-open",
             "--profile=" + (dir / "profile").string(), "--source=" + (dir / "nostore").string()},
            pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    std::fprintf(stderr, "shell_flood: cannot start %s\n", launcher.c_str());
    return 1;
  }
  std::string line;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  size_t at = line.find("key=");
  size_t colon = line.find(':', 7);
  if (at == std::string::npos || colon == std::string::npos) {
    std::fprintf(stderr, "shell_flood: no address from the launcher: %s\n", line.c_str());
    ::kill(pid, SIGTERM);
    return 1;
  }
  int port = std::atoi(line.c_str() + colon + 1);
  std::string key = line.substr(at + 4);
  std::printf("launcher %s on port %d\n", launcher.c_str(), port);

  // Settle, then the quiet figures.
  std::this_thread::sleep_for(2s);
  Times quiet;
  for (int i = 0; i < 50; i++) {
    quiet.add(keyedCall(port, key));
    std::this_thread::sleep_for(20ms);
  }
  Memory before = memoryOf(pid);

  std::vector<std::string> floodArgs = {self.string(),        "--flood",
                                        std::to_string(port), std::to_string(seconds),
                                        std::to_string(slow), std::to_string(posters)};
  if (asNobody) {
    floodArgs.insert(floodArgs.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "--"});
  }
  pid_t flooder = spawn(floodArgs, -1);
  std::this_thread::sleep_for(1s);
  Times during;
  Memory peak = before;
  auto end = Clock::now() + std::chrono::seconds(seconds - 1);
  while (Clock::now() < end) {
    during.add(keyedCall(port, key));
    Memory m = memoryOf(pid);
    peak.rssKiB = std::max(peak.rssKiB, m.rssKiB);
    std::this_thread::sleep_for(100ms);
  }
  int st = 0;
  ::waitpid(flooder, &st, 0);
  std::this_thread::sleep_for(5s);
  Memory after = memoryOf(pid);
  Times later;
  for (int i = 0; i < 20; i++) later.add(keyedCall(port, key));

  std::printf("keyed calls, quiet:        %s\n", quiet.summary().c_str());
  std::printf("keyed calls, under flood:  %s\n", during.summary().c_str());
  std::printf("keyed calls, after:        %s\n", later.summary().c_str());
  std::printf(
      "launcher RSS: before %.1f MiB, highest seen during %.1f MiB, 5 s after %.1f MiB "
      "(peak VmHWM %.1f MiB)\n",
      before.rssKiB / 1024.0, peak.rssKiB / 1024.0, after.rssKiB / 1024.0, after.hwmKiB / 1024.0);

  // The launcher quits at the page's request.
  int fd = connectTo(port);
  if (fd >= 0) {
    std::string req = "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Vorn-Key: " + key + "\r\nContent-Length: 0\r\n\r\n";
    sendAll(fd, req.data(), req.size());
    readStatus(fd, 5s);
    ::close(fd);
  }
  ::waitpid(pid, &st, 0);
  fs::remove_all(dir);
  return 0;
}
