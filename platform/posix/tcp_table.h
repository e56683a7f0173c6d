// Reading Linux's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6),
// apart from the files, so that tests can hand it the text of any machine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::platform::posix {

// One end of a TCP connection: an IPv6 address (an IPv4 one mapped into it,
// ::ffff:a.b.c.d) in network order, and a port.
struct TcpEnd {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const TcpEnd&) const = default;
};

// An IPv4 address given as its four bytes in network order, mapped.
TcpEnd tcpEndV4(const uint8_t (&a)[4], uint16_t port);

// Who holds a socket of the table.
struct TcpOwner {
  uint32_t uid = 0;    // the user that made it
  uint64_t inode = 0;  // 0: no live socket holds it (closed by its program, TIME_WAIT)
  uint8_t state = 0;   // the kernel's TCP state: 1 established, 10 listening, ...
};

// Whether `o` is a connection a live program holds open towards us:
// established, or closing from its own side only, and owned.
inline bool liveConnection(const TcpOwner& o) {
  return o.inode != 0 && (o.state == 1 || o.state == 4 || o.state == 5);
}

// The socket of `table` (the text of /proc/net/tcp or tcp6; lines of either
// kind are read, IPv4 ones as mapped addresses) whose own end is `local` and
// whose other end is `remote`. The kernel prints each 32-bit word of an
// address as the number it is in memory, so the text depends on the machine's
// byte order: `order` is that of the machine that wrote it.
std::optional<TcpOwner> findTcpSocket(std::string_view table, const TcpEnd& local,
                                      const TcpEnd& remote,
                                      std::endian order = std::endian::native);

}  // namespace vorn::platform::posix
