// The launcher's window, native (WebKitGTK) beside the browser shell's
// Chromium app window, on an X server of the benchmark's own (Xvfb):
//  - time from starting the program to the window showing the page (a
//    window of the launcher's size whose pixels are no longer one colour)
//    and, for the native window, to the page's status title naming the
//    first view (the window's own report);
//  - memory of every process the window needs once it has settled: the
//    launcher and its descendants (WebKit's web and network processes) and
//    any process working on the run's profile (the browser's processes,
//    which it starts apart from the launcher): resident (RSS) and
//    proportional (PSS, shared pages split among their users) sums;
//  - how long a second launch takes to hand over to the running one and end.
//
// window_bench [runs] (default 5); VORN_BIN_DIR names the folder holding
// vorn-launcher-probe (default: ../bin beside this program). Chromium runs with
// --no-sandbox when the benchmark runs as root.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, bool quiet, int displayFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet) {
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  }
  if (displayFd >= 0) posix_spawn_file_actions_adddup2(&fa, displayFd, 3);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  return pid;
}

std::string startXvfb(pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, true,
              fds[1]);
  ::close(fds[1]);
  std::string got;
  auto deadline = Clock::now() + 30s;
  while (pid > 0 && got.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) return "";
  return ":" + got.substr(0, got.find('\n'));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every process that belongs to the run: the launcher, its descendants and
// whatever names the run's folder on its command line.
std::set<pid_t> processesOf(pid_t root, const std::string& folder) {
  std::map<pid_t, pid_t> parent;
  std::set<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
    std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.find(folder) != std::string::npos) out.insert(pid);
  }
  for (auto& [pid, pp] : parent) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

struct Memory {
  long rssKiB = 0, pssKiB = 0;
  int processes = 0;
};

Memory memoryOf(const std::set<pid_t>& pids) {
  Memory m;
  for (pid_t p : pids) {
    std::istringstream in(slurp(fs::path("/proc") / std::to_string(p) / "smaps_rollup"));
    std::string key;
    long value;
    std::string unit;
    bool any = false;
    while (in >> key) {
      if (key == "Rss:" && in >> value >> unit) {
        m.rssKiB += value;
        any = true;
      } else if (key == "Pss:" && in >> value >> unit) {
        m.pssKiB += value;
      }
    }
    if (any) m.processes++;
  }
  return m;
}

// The largest shown top-level window, and whether its pixels say a page is
// painted in it: more than one in fifty differ from the commonest one (a
// window with nothing painted is one colour).
struct Seen {
  int width = 0, height = 0;
  bool painted = false;
};

Seen look(Display* d) {
  Seen best;
  ::Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return best;
  ::Window pick = 0;
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    if (a.width * a.height > best.width * best.height) {
      best.width = a.width;
      best.height = a.height;
      pick = kids[i];
    }
  }
  if (kids) XFree(kids);
  if (!pick || best.width < 600 || best.height < 400) return best;
  XImage* img =
      XGetImage(d, pick, 0, 0, unsigned(best.width), unsigned(best.height), AllPlanes, ZPixmap);
  if (!img) return best;
  std::map<unsigned long, long> counts;
  // Every fourth pixel each way is plenty to tell a painted page.
  long total = 0;
  for (int y = 0; y < best.height; y += 4) {
    for (int x = 0; x < best.width; x += 4) {
      counts[XGetPixel(img, x, y)]++;
      total++;
    }
  }
  XDestroyImage(img);
  long most = 0;
  for (auto& [p, c] : counts) most = std::max(most, c);
  best.painted = total > 0 && double(total - most) / double(total) > 0.02;
  return best;
}

struct Run {
  double paintMs = -1;     // start to the page painted in the window
  double viewMs = -1;      // start to the status title naming the first view
  double handOverMs = -1;  // a second launch's start to its end, handing over
  Memory mem;
};

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Run> runOnce(Display* d, const fs::path& launcher, const std::string& shell,
                           const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path probe = work / "probe.jsonl";
  std::string probeVar = "VORN_NATIVE_PROBE=" + probe.string();
  ::putenv(probeVar.data());
  Run r;
  auto t0 = Clock::now();
  int64_t wall0 = wallMs();
  std::vector<std::string> args = {launcher.string(),
                                   "--shell",
                                   shell,
                                   "--profile",
                                   (work / "profile").string(),
                                   "--source",
                                   (work / "nostore").string(),
                                   "--api",
                                   "http://127.0.0.1:9/"};
  pid_t pid = spawn(args, true);
  ::unsetenv("VORN_NATIVE_PROBE");
  if (pid <= 0) return std::nullopt;
  auto deadline = t0 + 60s;
  while (Clock::now() < deadline) {
    if (look(d).painted) {
      r.paintMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (shell == "native") {
    while (Clock::now() < deadline && r.viewMs < 0) {
      std::istringstream lines(slurp(probe));
      std::string line;
      while (std::getline(lines, line)) {
        auto at = line.find("\"at\":");
        if (line.find("\"probe\":\"title\"") != std::string::npos && at != std::string::npos) {
          r.viewMs = double(std::stoll(line.substr(at + 5)) - wall0);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Memory once the window has settled.
  std::this_thread::sleep_for(3s);
  r.mem = memoryOf(processesOf(pid, work.string()));
  // A second launch finds this one and hands over.
  auto h0 = Clock::now();
  if (pid_t second = spawn(args, true); second > 0) {
    int st2;
    ::waitpid(second, &st2, 0);
    if (WIFEXITED(st2) && WEXITSTATUS(st2) == 0) {
      r.handOverMs = std::chrono::duration<double, std::milli>(Clock::now() - h0).count();
    }
  }
  // The browser shell opens another window for it: let it settle.
  std::this_thread::sleep_for(1s);
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  // Browser processes that outlive the launcher's farewell.
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    auto left = processesOf(pid, work.string());
    if (left.empty()) break;
    if (Clock::now() + 5s > end) {
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
  }
  if (r.paintMs < 0) return std::nullopt;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path self = fs::canonical("/proc/self/exe");
  const char* bin = std::getenv("VORN_BIN_DIR");
  // The launcher with its window's report of what the page shows (the time
  // to the first view); it is the shipped program otherwise.
  fs::path launcher = (bin && *bin ? fs::path(bin) : self.parent_path().parent_path() / "bin") /
                      "vorn-launcher-probe";
  pid_t xvfb = -1;
  std::string display = startXvfb(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "window_bench: Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  // Windows come and go between listing and looking at them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    std::fprintf(stderr, "window_bench: cannot open %s\n", display.c_str());
    return 1;
  }
  fs::path work = fs::temp_directory_path() / ("window_bench." + std::to_string(::getpid()));
  if (::geteuid() == 0) {
    // Chromium refuses to run as root with its sandbox: the launcher finds
    // this stand-in first on the path.
    fs::path shim = work / "shim";
    fs::create_directories(shim);
    std::ofstream(shim / "chromium") << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox \"$@\"\n";
    fs::permissions(shim / "chromium", fs::perms::owner_all);
    std::string path = shim.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  std::printf("%-8s %5s %14s %14s %10s %10s %6s %15s\n", "shell", "runs", "to page (ms)",
              "to view (ms)", "RSS (MiB)", "PSS (MiB)", "procs", "hand-over (ms)");
  int status = 0;
  for (std::string shell : {"native", "browser"}) {
    std::vector<double> paint, view, rss, pss, procs, handOver;
    for (int i = 0; i < runs; i++) {
      auto r = runOnce(d, launcher, shell, work / shell);
      if (!r) {
        std::fprintf(stderr, "window_bench: %s run %d showed no page\n", shell.c_str(), i + 1);
        status = 1;
        continue;
      }
      paint.push_back(r->paintMs);
      if (r->viewMs >= 0) view.push_back(r->viewMs);
      rss.push_back(double(r->mem.rssKiB) / 1024);
      pss.push_back(double(r->mem.pssKiB) / 1024);
      procs.push_back(r->mem.processes);
      if (r->handOverMs >= 0) handOver.push_back(r->handOverMs);
    }
    std::printf("%-8s %5zu %14.0f %14.0f %10.0f %10.0f %6.0f %15.0f\n", shell.c_str(), paint.size(),
                median(paint), median(view), median(rss), median(pss), median(procs),
                median(handOver));
    std::fflush(stdout);
  }
  fs::remove_all(work);
  XCloseDisplay(d);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  return status;
}
