/*
 * Speaks to a loopback server over a bare POSIX socket and runs programs under another uid. The
 * constructor leaves fd_ either connected or at -1, and sending and reading are meant for a
 * connection whose ok() is true. send blocks until all is taken, while sendUntilRefused and
 * readToEnd poll first so that a silent peer cannot hold the test.
 */
#ifndef _WIN32

#include "tests/support/raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vorn::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may belong to something else by
    // then.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t RawConnection::sendUntilRefused(size_t n) {
  std::string piece(64 << 10, '[');
  size_t sent = 0;
  while (sent < n) {
    // With n = 100,000 the first piece is at most 65,536 bytes and, if that is taken whole, the
    // second is 34,464.
    size_t want = std::min(piece.size(), n - sent);
    pollfd p{fd_, POLLOUT, 0};
    // Send buffers that stay full for a second count as a refusal.
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t got = ::send(fd_, piece.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    sent += static_cast<size_t>(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sent;
}

std::pair<std::string, bool> RawConnection::readToEnd(std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round, so a peer that trickles bytes cannot stretch the limit: of 2,000 ms,
    // data arriving after 1,500 leaves 500 for the next poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {got, false};
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {got, false};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

std::optional<Ran> runAsNobody(const std::filesystem::path& exe,
                               const std::vector<std::string>& args, std::string& why) {
  if (::geteuid() != 0) {
    why = "switching to another user needs root";
    return std::nullopt;
  }
  std::filesystem::path setpriv;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(p, X_OK) == 0) setpriv = p;
  }
  if (setpriv.empty()) {
    why = "setpriv (util-linux) is not installed";
    return std::nullopt;
  }
  // The "--" ends setpriv's own options, so that a dash in the program's arguments is not read as
  // one of them.
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(setpriv, all);
}

}  // namespace vorn::testing

#endif
