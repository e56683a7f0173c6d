#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/posix/os_error.h"
#include "platform/posix/tcp_table.h"

namespace vorn::platform {

namespace posix {

TcpEnd tcpEndV4(const uint8_t (&a)[4], uint16_t port) {
  TcpEnd e;
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, a, 4);
  e.port = port;
  return e;
}

namespace {

std::optional<uint32_t> hexNumber(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexValue(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit
// word as the kernel held it in memory, the port as a number.
std::optional<TcpEnd> parseEnd(std::string_view s, std::endian order) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = s.substr(0, colon);
  auto port = hexNumber(s.substr(colon + 1));
  if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  uint8_t bytes[16];
  size_t words = hex.size() / 8;
  for (size_t w = 0; w < words; w++) {
    auto v = hexNumber(hex.substr(w * 8, 8));
    if (!v) return std::nullopt;
    for (int i = 0; i < 4; i++) {
      int shift = order == std::endian::little ? 8 * i : 8 * (3 - i);
      bytes[w * 4 + i] = static_cast<uint8_t>(*v >> shift);
    }
  }
  if (words == 1) {
    uint8_t v4[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    return tcpEndV4(v4, static_cast<uint16_t>(*port));
  }
  TcpEnd e;
  std::memcpy(e.addr.data(), bytes, 16);
  e.port = static_cast<uint16_t>(*port);
  return e;
}

std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<TcpOwner> findTcpSocket(std::string_view table, const TcpEnd& local,
                                      const TcpEnd& remote, std::endian order) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  //  uid timeout inode ...", one socket a line after a line of titles.
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    std::string_view field[10];
    size_t n = 0;
    while (n < 10) {
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string_view::npos) break;
      line.remove_prefix(at);
      size_t end = line.find_first_of(" \t");
      field[n++] = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    if (n < 10) continue;
    auto l = parseEnd(field[1], order);
    if (!l || *l != local) continue;
    auto r = parseEnd(field[2], order);
    if (!r || *r != remote) continue;
    auto uid = decimal(field[7]);
    auto inode = decimal(field[9]);
    auto state = hexNumber(field[3]);
    if (!uid || !inode || !state || *uid > 0xffffffffu || *state > 0xff) return std::nullopt;
    return TcpOwner{static_cast<uint32_t>(*uid), *inode, static_cast<uint8_t>(*state)};
  }
  return std::nullopt;
}

}  // namespace posix

namespace {

Error socketError(std::string_view op, int e) {
  return Error(std::string(op) + ": " + posix::reason(e));
}

std::optional<posix::TcpEnd> endOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    uint8_t a[4];
    std::memcpy(a, &in.sin_addr, 4);
    return posix::tcpEndV4(a, ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    posix::TcpEnd e;
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const posix::TcpEnd& e) {
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.addr.data(), one, 16) == 0) return true;
  return std::memcmp(e.addr.data(), mapped, 12) == 0 && e.addr[12] == 127;
}

std::string addrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int portOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return 0;
}

Status bothEnds(SocketHandle s, sockaddr_storage& local, sockaddr_storage& peer) {
  int fd = static_cast<int>(s);
  socklen_t n = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    return fail(socketError("getsockname", errno));
  }
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) {
    return fail(socketError("getpeername", errno));
  }
  return {};
}

// A file of /proc, whose size stat() does not tell.
Result<std::string> readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(posix::osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (n < 0) return fail(posix::osError("read", path, e));
    return out;
  }
}

}  // namespace

Result<SocketEnds> socketEnds(SocketHandle s) {
  sockaddr_storage local{}, peer{};
  VORN_TRY(bothEnds(s, local, peer));
  return SocketEnds{addrText(local), addrText(peer), portOf(local), portOf(peer)};
}

namespace {

bool isMapped(const posix::TcpEnd& e) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), mapped, 12) == 0;
}

// The socket whose own end is `local` and whose other end is `remote`, asked
// of the kernel by its four values (sock_diag, as ss(8) asks): one lookup in
// its table of connections, whatever their number. None when there is no
// such socket; an error when the kernel does not answer such questions.
Result<std::optional<posix::TcpOwner>> askKernel(const posix::TcpEnd& local,
                                                 const posix::TcpEnd& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(socketError("sock_diag", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  req.nlh.nlmsg_seq = 1;
  // IPv4 ends (mapped or not) are asked as IPv4: the kernel finds sockets of
  // both families by them.
  bool v4 = isMapped(local) && isMapped(remote);
  req.r.sdiag_family = v4 ? AF_INET : AF_INET6;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(local.port);
  req.r.id.idiag_dport = htons(remote.port);
  if (v4) {
    std::memcpy(req.r.id.idiag_src, local.addr.data() + 12, 4);
    std::memcpy(req.r.id.idiag_dst, remote.addr.data() + 12, 4);
  } else {
    std::memcpy(req.r.id.idiag_src, local.addr.data(), 16);
    std::memcpy(req.r.id.idiag_dst, remote.addr.data(), 16);
  }
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(socketError("sock_diag send", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(socketError("sock_diag receive", errno));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) return std::optional<posix::TcpOwner>();
        return fail(socketError("sock_diag", err));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return std::optional<posix::TcpOwner>(
            posix::TcpOwner{m->idiag_uid, m->idiag_inode, m->idiag_state});
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<posix::TcpOwner>();
    }
  }
}

// The same from the text tables of /proc: every socket of the system read
// and searched, for a kernel that answers no sock_diag questions.
Result<std::optional<posix::TcpOwner>> readTables(const posix::TcpEnd& local,
                                                  const posix::TcpEnd& remote) {
  // An IPv4 end (or one mapped into IPv6) may belong to a socket of either
  // family: IPv4 sockets are listed in tcp, IPv6 ones (both families) in
  // tcp6, addresses mapped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!isMapped(local) && std::string_view(table) == "/proc/net/tcp") continue;
    auto text = readProcFile(table);
    if (!text) {
      // A system without IPv6 has no tcp6 table.
      if (is(text.error(), ErrNotExist)) continue;
      return fail(text.error());
    }
    if (auto owner = posix::findTcpSocket(*text, local, remote)) return owner;
  }
  return std::optional<posix::TcpOwner>();
}

}  // namespace

Result<bool> loopbackPeerIsThisUser(SocketHandle s) {
  sockaddr_storage local{}, peer{};
  VORN_TRY(bothEnds(s, local, peer));
  auto ours = endOf(local);
  auto theirs = endOf(peer);
  if (!ours || !theirs || !isLoopback(*theirs)) return false;
  // The peer's socket has our ends the other way round.
  auto owner = askKernel(*theirs, *ours);
  // A kernel without the answers (or one that cannot find even this
  // socket's own end) is read the slow way.
  if (!owner || (!*owner && !askKernel(*ours, *theirs).value_or(std::nullopt))) {
    owner = readTables(*theirs, *ours);
    if (!owner) return fail(owner.error());
  }
  return *owner && posix::liveConnection(**owner) &&
         (*owner)->uid == static_cast<uint32_t>(::geteuid());
}

Result<bool> waitSocket(SocketHandle s, bool write, std::chrono::milliseconds wait) {
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = write ? POLLOUT : POLLIN;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;  // ready, or an error or hang-up that the next call reports
    if (n == 0) return false;
    if (errno != EINTR) return fail(socketError("poll", errno));
  }
}

Result<size_t> readSocket(SocketHandle s, std::span<char> buf, bool peek) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(s), buf.data(), buf.size(), peek ? MSG_PEEK : 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(socketError("recv", errno));
  }
}

Result<size_t> writeSocket(SocketHandle s, std::span<const char> data) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(socketError("send", errno));
  }
}

void shutdownSocket(SocketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void endSending(SocketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_WR);
}

void closeSocket(SocketHandle s) {
  ::close(static_cast<int>(s));
}

}  // namespace vorn::platform
