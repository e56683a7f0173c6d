// Loopback attacks for tests (POSIX): a raw TCP connection for requests no
// HTTP client sends (a body never sent, headers sent a byte at a time), and
// programs run as another local user.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child.h"

namespace vorn::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; ok() tells whether it did.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `data`; false when the connection takes no more.
  bool send(std::string_view data);
  // Sends up to `n` bytes in pieces, a short pause after each, and stops at
  // the first the connection refuses; the bytes it took.
  size_t sendUntilRefused(size_t n);
  // Reads until the other end ends the connection, at most `limit`: what
  // came, and whether it ended (a reset counts as an end).
  std::pair<std::string, bool> readToEnd(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// Runs `exe` with `args` as the user nobody (uid and gid 65534, no
// supplementary groups) through setpriv: the other local user of the
// tests. None, with `why`, where this machine cannot switch users (the test
// does not run as root, or setpriv is missing).
std::optional<Ran> runAsNobody(const std::filesystem::path& exe,
                               const std::vector<std::string>& args, std::string& why);

}  // namespace vorn::testing

#endif
