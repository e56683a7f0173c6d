// Winsock's headers come before <windows.h>, which would otherwise bring in
// the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vorn::platform {

namespace {

// Winsock codes share the numbering of system errors, so they need no translation.
Error socketError(std::string_view op, int e) {
  return win::sysError(op, static_cast<DWORD>(e));
}

// Fills both addresses or fails; a socket that is not connected fails at getpeername.
Status bothEnds(SocketHandle s, sockaddr_storage& local, sockaddr_storage& peer) {
  auto sock = static_cast<SOCKET>(s);
  int n = sizeof local;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    return fail(socketError("getsockname", ::WSAGetLastError()));
  }
  // The first call replaced n with the length it stored, 16 for IPv4, so the full capacity is set
  // again.
  n = sizeof peer;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &n) != 0) {
    return fail(socketError("getpeername", ::WSAGetLastError()));
  }
  return {};
}

std::string addrText(const sockaddr_storage& sa) {
  // Large enough for either family with its terminator. It starts empty, so another family yields
  // an empty string.
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    auto in = reinterpret_cast<const sockaddr_in&>(sa).sin_addr;
    ::inet_ntop(AF_INET, &in, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    auto in6 = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    ::inet_ntop(AF_INET6, &in6, buf, sizeof buf);
  }
  return buf;
}

int portOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return 0;
}

// An end as 16 bytes (IPv4 mapped into IPv6) and a port, in host order.
struct End {
  uint8_t addr[16] = {};
  uint16_t port = 0;
  bool operator==(const End& o) const {
    return port == o.port && std::memcmp(addr, o.addr, 16) == 0;
  }
};

End v4End(const void* addr4, uint16_t port) {
  End e;
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr + 12, addr4, 4);
  e.port = port;
  return e;
}

// Whatever is not AF_INET is read as IPv6, so the caller must have ruled out other families first.
End endOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return v4End(&in.sin_addr, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  End e;
  std::memcpy(e.addr, &in6.sin6_addr, 16);
  e.port = ntohs(in6.sin6_port);
  return e;
}

bool isLoopback(const End& e) {
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.addr, one, 16) == 0) return true;
  return std::memcmp(e.addr, mapped, 12) == 0 && e.addr[12] == 127;
}

// The system's table of TCP connections of one family with their owning
// processes.
Result<std::vector<uint8_t>> tcpTable(ULONG family) {
  std::vector<uint8_t> buf(16 << 10);
  for (int tries = 0; tries < 8; tries++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    // The buffer is usually longer than the table; readers must go by dwNumEntries, not by its
    // size.
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail(win::sysError("GetExtendedTcpTable", r));
    // The table grows between the two calls now and then.
    buf.resize(size + (size / 4) + 1024);
  }
  return fail("GetExtendedTcpTable: the table keeps growing");
}

// The process that owns the socket whose own end is `local` and whose
// other end is `remote`; 0 when there is none.
Result<DWORD> owningProcess(const End& local, const End& remote) {
  {
    // A failure here fails the search, while a failure to read the IPv6 table below counts as no
    // match.
    auto buf = VORN_TRY(tcpTable(AF_INET));
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& row = t->table[i];
      // Addresses in network order; ports in network order in the low 16 bits.
      End l = v4End(&row.dwLocalAddr, ntohs(static_cast<u_short>(row.dwLocalPort)));
      End r = v4End(&row.dwRemoteAddr, ntohs(static_cast<u_short>(row.dwRemotePort)));
      // Both ends must match: many connections can share one local address and port, as those
      // accepted by one server do.
      if (l == local && r == remote) return row.dwOwningPid;
    }
  }
  auto buf = tcpTable(AF_INET6);
  if (!buf) return DWORD(0);  // a system without IPv6
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    const auto& row = t->table[i];
    End l, r;
    // These addresses are 16 bytes already and are compared as they stand; only the ports need
    // converting.
    std::memcpy(l.addr, row.ucLocalAddr, 16);
    std::memcpy(r.addr, row.ucRemoteAddr, 16);
    l.port = ntohs(static_cast<u_short>(row.dwLocalPort));
    r.port = ntohs(static_cast<u_short>(row.dwRemotePort));
    if (l == local && r == remote) return row.dwOwningPid;
  }
  return DWORD(0);
}

// The user of a process's token, as a SID in `buf`.
bool tokenUser(HANDLE process, std::vector<uint8_t>& buf) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  win::Handle t(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The call above has no buffer and is expected to fail; it is made for the size alone. A size
  // still at zero is the real failure.
  if (size == 0) return false;
  buf.resize(size);
  // The TOKEN_USER at the start of buf points to a SID inside buf, so buf must stay alive and
  // unresized while the SID is used.
  return ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) != 0;
}

}  // namespace

Result<SocketEnds> socketEnds(SocketHandle s) {
  sockaddr_storage local{}, peer{};
  VORN_TRY(bothEnds(s, local, peer));
  return SocketEnds{addrText(local), addrText(peer), portOf(local), portOf(peer)};
}

// True only when the peer is on loopback and its process is this one or runs as the same user.
// Doubtful cases, such as no owner found or a token that cannot be read, give false; failing to
// read the socket's ends or the IPv4 table gives an error.
Result<bool> loopbackPeerIsThisUser(SocketHandle s) {
  sockaddr_storage local{}, peer{};
  VORN_TRY(bothEnds(s, local, peer));
  if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    // Checked before endOf, which would read any other family as IPv6.
    return false;
  }
  End ours = endOf(local), theirs = endOf(peer);
  if (!isLoopback(theirs)) return false;
  // The peer's socket has our ends the other way round.
  DWORD pid = VORN_TRY(owningProcess(theirs, ours));
  if (pid == 0) return false;
  // Both ends can lie in this process; no token needs to be opened then.
  if (pid == ::GetCurrentProcessId()) return true;
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Another user's process is not ours to ask.
  if (!process.valid()) return false;
  std::vector<uint8_t> them, us;
  if (!tokenUser(process.get(), them) || !tokenUser(::GetCurrentProcess(), us)) return false;
  auto* a = reinterpret_cast<TOKEN_USER*>(them.data());
  auto* b = reinterpret_cast<TOKEN_USER*>(us.data());
  // The SIDs lie in separate buffers, so their contents are compared, not the pointers.
  return ::EqualSid(a->User.Sid, b->User.Sid) != 0;
}

Result<bool> waitSocket(SocketHandle s, bool write, std::chrono::milliseconds wait) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  // WSAPoll takes a negative timeout as "wait forever"; a deadline already passed, say -5 ms,
  // becomes 0 and returns at once.
  int n = ::WSAPoll(&p, 1, static_cast<INT>(std::max<int64_t>(0, wait.count())));
  if (n > 0) return true;  // ready, or an error or hang-up that the next call reports
  if (n == 0) return false;
  return fail(socketError("WSAPoll", ::WSAGetLastError()));
}

Result<size_t> readSocket(SocketHandle s, std::span<char> buf, bool peek) {
  // recv takes an int length, so a larger buffer is filled only in part: at most 1 << 30 bytes per
  // call.
  int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  int n = ::recv(static_cast<SOCKET>(s), buf.data(), want, peek ? MSG_PEEK : 0);
  if (n == SOCKET_ERROR) return fail(socketError("recv", ::WSAGetLastError()));
  // For a non-empty buffer, 0 means the peer has finished sending. Peeked bytes stay queued and
  // the next read returns them again.
  return static_cast<size_t>(n);
}

Result<size_t> writeSocket(SocketHandle s, std::span<const char> data) {
  int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  int n = ::send(static_cast<SOCKET>(s), data.data(), want, 0);
  if (n == SOCKET_ERROR) return fail(socketError("send", ::WSAGetLastError()));
  // May be less than data.size(), through the cap above or a non-blocking socket; the caller sends
  // the rest.
  return static_cast<size_t>(n);
}

// Ends both directions but keeps the handle, which still has to go to closeSocket.
void shutdownSocket(SocketHandle s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

// The peer reads what was already sent and then sees the end; this side can still receive its
// answer.
void endSending(SocketHandle s) {
  ::shutdown(static_cast<SOCKET>(s), SD_SEND);
}

// The handle value is invalid afterwards, and the system may reuse it for another socket.
void closeSocket(SocketHandle s) {
  ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace vorn::platform
