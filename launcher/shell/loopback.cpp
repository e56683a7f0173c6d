#include "launcher/shell/loopback.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "launcher/log.h"

namespace vorn::launcher::shell {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set by refuse and closeAfter on the thread that answers the request.
thread_local bool tCloseAsked = false;

bool isLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

std::chrono::milliseconds asMillis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// httplib's view of one connection: reads come first from the bytes taken
// while waiting for the headers, then from the socket.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(platform::SocketHandle sock, platform::SocketEnds ends,
             std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : sock_(sock),
        ends_(std::move(ends)),
        readTimeout_(readTimeout),
        writeTimeout_(writeTimeout) {}

  // Takes bytes until the buffer holds a whole request line and headers;
  // false when the peer ends, errs, is too slow (`deadline`) or sends more
  // than `max` bytes without ending its headers.
  bool awaitHeaders(Clock::time_point deadline, size_t max) {
    for (;;) {
      std::string_view have(buf_.data() + pos_, buf_.size() - pos_);
      if (have.find("\r\n\r\n") != std::string_view::npos) return true;
      if (have.size() >= max) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto ready = platform::waitSocket(sock_, false, std::max(left, std::chrono::milliseconds(0)));
      if (!ready) open_ = false;
      if (!ready || !*ready) return false;
      size_t room = max - have.size();
      compact();
      size_t was = buf_.size();
      buf_.resize(was + room);
      auto n = platform::readSocket(sock_, {buf_.data() + was, buf_.size() - was});
      buf_.resize(was + (n ? *n : 0));
      if (!n || *n == 0) {
        open_ = false;
        return false;
      }
    }
  }

  // False once the peer has ended, or the socket has failed, while headers
  // were awaited.
  bool open() const { return open_; }

  bool is_readable() const override {
    if (pos_ < buf_.size()) return true;
    auto r = platform::waitSocket(sock_, false, readTimeout_);
    return r && *r;
  }

  bool is_writable() const override {
    auto r = platform::waitSocket(sock_, true, writeTimeout_);
    return r && *r && alive();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    auto n = platform::readSocket(sock_, {ptr, size});
    return n ? static_cast<ssize_t>(*n) : -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    auto n = platform::writeSocket(sock_, {ptr, size});
    return n ? static_cast<ssize_t>(*n) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.peerAddr;
    port = ends_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.localAddr;
    port = ends_.localPort;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  // Whether the peer is still there: a connection it has ended reads as its
  // end (an event stream's page that is gone).
  bool alive() const {
    if (pos_ < buf_.size()) return true;
    auto r = platform::waitSocket(sock_, false, std::chrono::milliseconds(0));
    if (!r) return false;
    if (!*r) return true;
    char c;
    auto n = platform::readSocket(sock_, {&c, 1}, true);
    return n && *n > 0;
  }

  void compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  platform::SocketHandle sock_;
  platform::SocketEnds ends_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::string buf_;
  size_t pos_ = 0;
  bool open_ = true;
};

}  // namespace

struct LoopbackServer::Conn {
  platform::SocketHandle sock;
  std::list<Conn*>::iterator at;
  bool listed = false;
};

LoopbackServer::LoopbackServer(std::string name, Limits limits)
    : name_(std::move(name)), limits_(limits) {
  // No address reuse: no other socket may share this port.
  set_socket_options([](socket_t) {});
}

int LoopbackServer::bindLoopback() {
  int port = bind_to_any_port("127.0.0.1");
  // httplib listens with a backlog of 5: a burst of connections (a flood,
  // or a page's own at start) would have the rest dropped and retried a
  // second later. Listening again on the socket only changes its backlog.
  if (port > 0) (void)::listen(svr_sock_, 128);
  return port;
}

void LoopbackServer::refuse(const httplib::Request& req, httplib::Response& res, int status,
                            std::string_view why) {
  closeAfter(req);
  res.status = status;
  res.set_content(std::string(why) + "\n", "text/plain; charset=utf-8");
}

void LoopbackServer::closeAfter(const httplib::Request& req) {
  tCloseAsked = true;
  // The request object is httplib's own, not const there; only its handlers
  // see it as const. Its "Connection: close" goes into the answer.
  auto& r = const_cast<httplib::Request&>(req);
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
}

LoopbackServer::Counts LoopbackServer::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

void LoopbackServer::endWaiting() {
  std::lock_guard lk(mu_);
  ending_ = true;
  for (Conn* c : waiting_) {
    c->listed = false;
    platform::shutdownSocket(c->sock);
  }
  waiting_.clear();
}

void LoopbackServer::listWaiting(Conn& c) {
  std::lock_guard lk(mu_);
  if (ending_) {
    platform::shutdownSocket(c.sock);
    return;
  }
  if (waiting_.size() >= limits_.maxWaiting) {
    // The connection waiting longest makes room: a page's own request sends
    // its headers at once and never waits long, so it is seldom the one.
    Conn* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->listed = false;
    platform::shutdownSocket(oldest->sock);
    counts_.slow++;
  }
  c.at = waiting_.insert(waiting_.end(), &c);
  c.listed = true;
}

void LoopbackServer::unlistWaiting(Conn& c) {
  std::lock_guard lk(mu_);
  if (c.listed) waiting_.erase(c.at);
  c.listed = false;
}

namespace {

// Closing a socket with bytes still unread makes the system reset the
// connection, and a reset that overtakes the last answer (Windows) loses it
// for the peer: a refusal sent before a body was read would never arrive.
// So the answer's end goes first, then what the peer still sends is read and
// dropped, a little and briefly, before the close.
void lingeringClose(platform::SocketHandle h) {
  platform::endSending(h);
  constexpr size_t kMaxDrop = 64 << 10;
  const auto until = Clock::now() + 100ms;
  std::array<char, 4096> buf;
  for (size_t dropped = 0; dropped < kMaxDrop;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) break;
    auto ready = platform::waitSocket(h, false, left);
    if (!ready || !*ready) break;
    auto n = platform::readSocket(h, buf);
    if (!n || *n == 0) break;
    dropped += *n;
  }
}

}  // namespace

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  auto h = static_cast<platform::SocketHandle>(sock);
  struct Closer {
    platform::SocketHandle h;
    bool answered = false;
    ~Closer() {
      if (answered) lingeringClose(h);
      platform::shutdownSocket(h);
      platform::closeSocket(h);
    }
  } closer{h};
  if (svr_sock_ == INVALID_SOCKET) return false;
  {
    std::lock_guard lk(mu_);
    counts_.connections++;
  }

  // Who is there, before a byte is read.
  auto ends = platform::socketEnds(h);
  Result<bool> same = false;
  if (ends && isLoopback(ends->peerAddr)) {
    same = peerCheck ? peerCheck(h) : platform::loopbackPeerIsThisUser(h);
  }
  if (!ends || !same || !*same) {
    bool tell = false;
    {
      std::lock_guard lk(mu_);
      counts_.otherUser++;
      tell = !toldOtherUser_;
      toldOtherUser_ = true;
    }
    // Once per run: a flood of them must not fill the log.
    if (tell) {
      std::string why = !ends   ? ends.error().text()
                        : !same ? same.error().text()
                                : "another user's program, or not on this machine";
      logf("{}: refused a connection from port {} ({}); later ones go unlogged", name_,
           ends ? ends->peerPort : 0, why);
    }
    return false;
  }

  closer.answered = true;
  ConnStream strm(h, *ends, asMillis(read_timeout_sec_, read_timeout_usec_),
                  asMillis(write_timeout_sec_, write_timeout_usec_));
  Conn c{h, {}, false};
  bool ret = false;
  for (size_t n = 0; n < keep_alive_max_count_ && svr_sock_ != INVALID_SOCKET; n++) {
    // A request whose headers are already here (a browser sends them at
    // once) never waits, so it is never the one pushed out.
    auto deadline = Clock::now() + limits_.headerTime;
    bool whole = strm.awaitHeaders(Clock::now(), limits_.maxHeaderBytes);
    if (!whole && strm.open()) {
      listWaiting(c);
      whole = strm.awaitHeaders(deadline, limits_.maxHeaderBytes);
      unlistWaiting(c);
    }
    if (!whole) {
      // Too slow or too long (one pushed out is counted where it is; one
      // that ended by itself is no slow one).
      if (strm.open()) {
        std::lock_guard lk(mu_);
        counts_.slow++;
      }
      break;
    }
    tCloseAsked = false;
    bool closed = false;
    ret = process_request(strm, n + 1 == keep_alive_max_count_, closed, nullptr);
    bool asked = tCloseAsked;
    tCloseAsked = false;
    if (!ret || closed || asked) break;
  }
  return ret;
}

}  // namespace vorn::launcher::shell
