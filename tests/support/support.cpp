#include "tests/support/support.h"

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vorn::testing {

// ---- Files ----

TempDir::TempDir() {
  // A random name, created exclusively: create_directory is false when it exists.
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; attempt++) {
    // Two 32-bit draws, zero-padded to 16 hex digits: 0x1a and 0xff give
    // vorn-test-0000001a000000ff.
    fs::path p = base / fmt::format("vorn-test-{:08x}{:08x}", rd(), rd());
    // Only a name already in use leads to another attempt; any other error, such as a missing base
    // folder, throws from here.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  // The platform's removal: the standard one can hang on Windows when a file
  // below is still open, and fails on read-only files and long paths.
  (void)platform::removeAll(path_);
}

void writeFile(const fs::path& p, std::string_view data) {
  // A bare file name has an empty parent path, which create_directories would not accept.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state in which write does nothing, so this check
  // catches that too.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// One draw is used per byte, so a shorter string is a prefix of a longer one with the same seed.
std::string patternBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

namespace {

// ---- Sockets: the few calls the servers need, on Winsock or POSIX ----

#ifdef _WIN32
using socklen_t = int;
// Winsock raises no SIGPIPE, so send needs no flag here.
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;

SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}

Socket openTcp() {
  // Winsock must be started once per process before the first socket.
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Callers test for a negative Socket, while Winsock's own type is unsigned and marks failure
  // with INVALID_SOCKET.
  return s == INVALID_SOCKET ? -1 : static_cast<Socket>(s);
}

Socket acceptTcp(Socket l) {
  SOCKET s = ::accept(raw(l), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<Socket>(s);
}

void closeSocket(Socket s) {
  ::closesocket(raw(s));
}

// > 0 when `s` is readable (or closed) within `ms` milliseconds.
int waitReadable(Socket s, int ms) {
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}

// Winsock calls are not cut short by signals, so there is never a reason to retry.
bool interrupted() {
  return false;
}
#else
// Makes a send to a closed connection return an error instead of raising SIGPIPE.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;

int raw(Socket s) {
  return static_cast<int>(s);
}

Socket openTcp() {
  // Close-on-exec keeps the socket out of child processes, whose copy would hold the port or
  // connection open after ours is closed.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

Socket acceptTcp(Socket l) {
  // An accepted socket does not inherit close-on-exec from its listener, so it is asked for again.
  return ::accept4(raw(l), nullptr, nullptr, SOCK_CLOEXEC);
}

void closeSocket(Socket s) {
  ::close(raw(s));
}

int waitReadable(Socket s, int ms) {
  pollfd p{raw(s), POLLIN, 0};
  // poll also reports hangups and errors, which the caller then learns from recv. Zero means the
  // time ran out, a negative value that poll itself failed.
  return ::poll(&p, 1, ms);
}

// Reads errno, so it must directly follow the failed call, before anything else can change it.
bool interrupted() {
  return errno == EINTR;
}
#endif

#ifndef _WIN32
// Leaves the port in the address at 0, so that bind picks an unused one and getsockname writes it
// back. Returns 0 when a step fails. The port is released again before the return, so nothing
// reserves it for the caller.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Makes a full connection and drops it at once, so the probed server sees a client that sends no
// request.
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A file that does not exist reads as "", which lets callers poll a log before the server has
// created it.
std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed certificate for 127.0.0.1 that is also its own trust anchor.
Status makeCertificate(const fs::path& certFile, const fs::path& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("certificate: cannot make a key");
  X509* x = X509_new();
  // Failures are gathered in `ok` instead of returning early, so that the certificate and the key
  // are freed at the single exit below.
  bool ok = x != nullptr;
  if (ok) {
    // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago, which tolerates a slightly slow clock, until 3600 * 24 * 365 =
    // 31,536,000 seconds from now, a year.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Clients match an IP address in a URL against the subject alternative name, and CA:TRUE lets
    // the certificate serve as its own anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext && X509_add_ext(x, ext, -1);
      // X509_add_ext stores a copy, so this one is freed each round; freeing null does nothing.
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every other change, since the signature covers all the fields set above.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b = BIO_new_file(certFile.c_str(), "w");
    ok = b && PEM_write_bio_X509(b, x);
    BIO_free(b);
    b = BIO_new_file(keyFile.c_str(), "w");
    // No cipher and no passphrase: nginx must be able to load the key without asking for one.
    ok = ok && b && PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(b);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return fail("certificate: cannot make a self-signed certificate");
  return {};
}

// Wraps a path as one nginx string, so that spaces and semicolons do not end it; a"b becomes
// "a\"b".
std::string nginxQuote(const fs::path& p) {
  std::string s = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}
#endif

}  // namespace

// Wrapped by a server's start(), so that a test can tell a machine without the program from a
// server that failed.
const Error ErrNotInstalled = Error::sentinel("server program not installed");

#ifndef _WIN32
int freeLoopbackPort() {
  return freePort();
}
bool loopbackListening(int port) {
  return canConnect(port);
}

// Asks politely first and gives the process 10 seconds to end. The pointer is null afterwards, so
// calling this again, or after a launch that started nothing, does nothing.
void stopProcess(std::unique_ptr<Child>& proc) {
  if (!proc) return;
  proc->signal(SIGTERM);
  (void)proc->wait(10s);
  proc.reset();  // kills it if it is still running
}
#endif

// ---- nginx ----

#ifndef _WIN32

static const char* kNginx = "/usr/sbin/nginx";

Result<std::unique_ptr<Nginx>> Nginx::start(const fs::path& root, Options opt) {
  if (::access(kNginx, X_OK) != 0) {
    return fail(Error::wrapped(
        fmt::format("{} not found: install nginx-light (scripts/bootstrap does)", kNginx),
        ErrNotInstalled));
  }
  std::unique_ptr<Nginx> n(new Nginx());
  // The port is picked free and then handed to nginx; another process may
  // take it in between, so try a few times.
  Error last("nginx: not started");
  // Every failure of launch is retried, not only a lost port. Each attempt gets a new folder and
  // new ports, and the error of the last one is returned.
  for (int attempt = 0; attempt < 5; attempt++) {
    auto st = n->launch(root, opt);
    if (st) return n;
    last = st.error();
    n->stop();
  }
  return fail(last);
}

Status Nginx::launch(const fs::path& root, const Options& opt) {
  dir_ = std::make_unique<TempDir>();
  const fs::path& d = dir_->path();
  port_ = freePort();
  tlsPort_ = opt.tls ? freePort() : 0;
  if (port_ == 0 || (opt.tls && tlsPort_ == 0)) return fail("nginx: no free port");
  fs::path cert = opt.certFile, key = opt.keyFile;
  // The key is replaced together with the certificate, so a caller who passes certFile must pass
  // the matching keyFile as well.
  if (opt.tls && cert.empty()) {
    cert = d / "cert.pem";
    key = d / "key.pem";
    VORN_TRY(makeCertificate(cert, key));
  }

  // Stays empty without TLS, and its placeholder in the configuration then adds nothing.
  std::string tls;
  if (opt.tls) {
    tls = fmt::format(
        "    listen 127.0.0.1:{} ssl http2;\n"
        "    ssl_certificate {};\n"
        "    ssl_certificate_key {};\n",
        tlsPort_, nginxQuote(cert), nginxQuote(key));
  }
  // The server's content: the folder, or as a cache the upstream's answers
  // under nginx's default key ($scheme$proxy_host$request_uri), so a query
  // string is part of what is cached and request headers are not.
  std::string serve = fmt::format("    root {};\n", nginxQuote(fs::absolute(root)));
  std::string cache, cacheStatus;
  // In front of an upstream the folder `root` is not served at all: the location block takes the
  // place of the root directive.
  if (!opt.cacheFrontOf.empty()) {
    cache = fmt::format(
        "  proxy_cache_path {} levels=1:2 keys_zone=front:4m inactive=1h use_temp_path=off;\n",
        nginxQuote(d / "cache"));
    // The leading space makes this a further field at the end of a log line, as in: 3 1 "GET /a
    // HTTP/1.1" 200 HTTP/1.1 MISS. Without a cache the line ends at the protocol.
    cacheStatus = " $upstream_cache_status";
    serve = fmt::format(
        "    location / {{\n"
        "      proxy_pass {};\n"
        "      proxy_cache front;\n"
        "      proxy_cache_valid 200 10m;\n"
        "    }}\n",
        opt.cacheFrontOf);
  }
  // With daemon and master_process off, nginx is one process, the child itself, so signals and
  // waits reach the server. Pid, lock, logs and temporary paths all lie in the scratch folder, so
  // no system folder has to be writable. The log starts with the connection's number and its
  // request count, which show whether a client reused connections. Doubled braces are literal ones
  // for fmt, and the numbered placeholders follow the order of the arguments.
  std::string conf = fmt::format(
      "daemon off;\n"
      "master_process off;\n"
      "pid {0};\n"
      "lock_file {1};\n"
      "error_log {2} warn;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  default_type application/octet-stream;\n"
      "  log_format vorn '$connection $connection_requests \"$request\" $status "
      "$server_protocol{12}';\n"
      "  access_log {3} vorn;\n"
      "  client_body_temp_path {4};\n"
      "  proxy_temp_path {5};\n"
      "  fastcgi_temp_path {6};\n"
      "  uwsgi_temp_path {7};\n"
      "  scgi_temp_path {8};\n"
      "  sendfile on;\n"
      "  keepalive_timeout 75s;\n"
      "  keepalive_requests 100000;\n"
      "{13}"
      "  server {{\n"
      "    listen 127.0.0.1:{9};\n"
      "{10}"
      "{11}"
      "{14}\n"
      "  }}\n"
      "}}\n",
      nginxQuote(d / "nginx.pid"), nginxQuote(d / "nginx.lock"), nginxQuote(d / "error.log"),
      nginxQuote(d / "access.log"), nginxQuote(d / "body"), nginxQuote(d / "proxy"),
      nginxQuote(d / "fastcgi"), nginxQuote(d / "uwsgi"), nginxQuote(d / "scgi"), port_, tls, serve,
      cacheStatus, cache, opt.serverConfig);
  writeFile(d / "nginx.conf", conf);

  // -e names the error log before the configuration is read, so complaints about the configuration
  // itself also land in the file quoted below.
  proc_ = std::make_unique<Child>(
      kNginx, std::vector<std::string>{"-p", d.string(), "-e", (d / "error.log").string(), "-c",
                                       (d / "nginx.conf").string()});
  if (!proc_->started()) return fail("nginx: cannot start");

  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    // Looks for an exit before trying the port, since a connect could also be answered by another
    // process that took the port.
    if (proc_->wait(0s)) {
      proc_.reset();
      return fail("nginx exited at start: " + readText(d / "error.log"));
    }
    // With TLS both listeners must answer before a test may use either URL.
    if (canConnect(port_) && (!opt.tls || canConnect(tlsPort_))) return {};
    std::this_thread::sleep_for(20ms);
  }
  return fail("nginx did not start listening: " + readText(d / "error.log"));
}

void Nginx::stop() {
  // nginx goes first, as it still writes to its logs in this folder.
  stopProcess(proc_);
  dir_.reset();
}

Nginx::~Nginx() {
  stop();
}

std::string Nginx::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}
std::string Nginx::tlsUrl() const {
  return fmt::format("https://127.0.0.1:{}", tlsPort_);
}
// Names the certificate that launch generates, so the file is there only after a TLS start without
// a certFile.
fs::path Nginx::caFile() const {
  return dir_->path() / "cert.pem";
}

// nginx logs a request after answering it, so a client can get here before its line does. The
// whole file is read again every 10 ms; after 5 seconds the lines found so far are returned, even
// if fewer than asked for.
std::vector<std::string> Nginx::accessLog(size_t atLeast) const {
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_->path() / "access.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(10ms);
  }
}
#endif

// ---- Stop flag ----

bool StopFlag::waitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  // True as soon as the flag is raised, or at once if it already was; false when `d` passes first.
  // The predicate absorbs spurious wakeups.
  return cv_.wait_for(lk, d, [&] { return stopped_.load(); });
}

void StopFlag::stop() {
  {
    // The lock is needed although the flag is atomic: without it the notification could fall
    // between a waiter's check and its sleep, and be missed.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// ---- cpp-httplib server ----

HttpServer::HttpServer() = default;

void HttpServer::start() {
  // Binds before the thread starts, so that a failure throws here in the caller and the port is
  // known when start returns.
  port_ = svr_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("httplib: cannot bind");
  thread_ = std::thread([this] {
    svr_.listen_after_bind();
    // Lets the wait below finish when the loop returns without ever having run.
    ended_ = true;
  });
  // httplib's stop() does nothing until the loop runs: a server stopped
  // sooner would wait in accept() for good.
  while (!svr_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  // Raised before the join, so that a handler waiting on the flag returns instead of holding the
  // server's threads.
  stop_.stop();
#ifdef _WIN32
  // On Windows the listen loop wakes every 10 ms from its select() and leaves
  // once the socket is gone; the socket is closed only after it left.
  socket_t s = svr_.takeSocket();
  if (thread_.joinable()) thread_.join();
  if (s != INVALID_SOCKET) httplib::detail::close_socket(s);
#else
  // Elsewhere the loop blocks in accept(), which closing the socket ends.
  svr_.stop();
  if (thread_.joinable()) thread_.join();
#endif
}

std::string HttpServer::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

// ---- Raw server ----

std::string RawConn::readHead() {
  for (;;) {
    // Bytes after the blank line stay in buf_ for the next call. "GET / HTTP/1.1" is 14 bytes, so
    // the blank line is found at 14 and the head returned is 18 bytes long, terminator included.
    // Buffered heads are handed out before the stop flag is looked at.
    if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      return head;
    }
    // Polls so that a stopping server ends handlers waiting here; shutting the
    // socket down does not wake a blocked recv everywhere.
    if (stop_.stopped()) return "";
    int ready = waitReadable(fd_, 50);
    if (ready == 0 || (ready < 0 && interrupted())) continue;
    if (ready < 0) return "";
    char tmp[4096];
    auto n = ::recv(raw(fd_), tmp, sizeof tmp, 0);
    if (n < 0 && interrupted()) continue;
    // A connection that ends in the middle of a head gives "", the same as one that sent nothing.
    if (n <= 0) return "";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool RawConn::write(std::string_view data) {
  while (!data.empty()) {
    // Winsock takes the length as an int, so one call offers at most 1,048,576 bytes; the loop
    // sends the rest and whatever a partial send left over.
    auto n = ::send(raw(fd_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)),
                    kNoSignal);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawServer::RawServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = openTcp();
  if (listenFd_ < 0) throw std::runtime_error("raw server: no socket");
#ifndef _WIN32
  // On Windows this option would let another socket take the port.
  int one = 1;
  ::setsockopt(raw(listenFd_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose, and getsockname reads the choice back. Once listen succeeds,
  // clients are queued even before the accept thread runs.
  if (::bind(raw(listenFd_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(raw(listenFd_), 64) != 0 ||
      ::getsockname(raw(listenFd_), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed by hand.
    closeSocket(listenFd_);
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void RawServer::acceptLoop() {
  while (!stop_.stopped()) {
    // Wakes at least every 50 ms to look at the stop flag, which bounds how long the destructor
    // waits for this thread.
    if (waitReadable(listenFd_, 50) <= 0) continue;
    Socket fd = acceptTcp(listenFd_);
    if (fd < 0) continue;
    accepted_++;
    std::lock_guard lk(mu_);
    // The descriptor stays listed and open until the destructor, so its number cannot be reused
    // while it may still be shut down there.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      RawConn c(fd, stop_);
      // When the handler returns, the connection is shut down, which the client sees as its end,
      // but it is not closed yet.
      handler_(c);
      ::shutdown(raw(fd), kShutBoth);
    });
  }
}

// The order matters: the accept thread is joined first so that fds_ and threads_ stop growing, the
// shutdown then frees blocked handlers, and sockets are closed only when no thread can use them.
RawServer::~RawServer() {
  stop_.stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lk(mu_);
    for (Socket fd : fds_) ::shutdown(raw(fd), kShutBoth);  // wakes handlers blocked in send
  }
  for (auto& t : threads_) t.join();
  for (Socket fd : fds_) closeSocket(fd);
  closeSocket(listenFd_);
}

std::string RawServer::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace vorn::testing
