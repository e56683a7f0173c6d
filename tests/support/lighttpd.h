// A real lighttpd serving a folder on a loopback port (POSIX only): a second
// static server beside nginx, as publishers host stores on either.
#pragma once

#ifndef _WIN32

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/child.h"
#include "tests/support/support.h"

namespace vorn::testing {

// lighttpd in the foreground as a child process with its own configuration
// and logs: byte ranges on, no compression module, every store object typed
// application/octet-stream or application/json, never a page. Its stat cache
// is left as shipped, so a file replaced in the folder may be served as it
// was for about a second. Fails with ErrNotInstalled where lighttpd is not.
class Lighttpd {
 public:
  static Result<std::unique_ptr<Lighttpd>> start(const fs::path& root);
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  // Lines of the access log, each: "request line" status. lighttpd writes
  // its log every few seconds, so this waits (up to 20 s) for at least
  // `atLeast` lines.
  std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  Lighttpd() = default;
  Status launch(const fs::path& root);
  void stop();
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};

}  // namespace vorn::testing

#endif
