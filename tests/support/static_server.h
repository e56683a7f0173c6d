// A real static web server other than nginx serving a folder on a loopback
// port (POSIX only), as publishers host stores on any of them: lighttpd, or
// BusyBox's httpd, the smallest of them.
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

// The server in the foreground as a child process with its own
// configuration and logs. Fails with ErrNotInstalled where the server's
// program is not installed.
class StaticServer {
 public:
  enum class Kind {
    // lighttpd: byte ranges on, no compression module, every store object
    // typed application/octet-stream or application/json, never a page. Its
    // stat cache is left as shipped, so a file replaced in the folder may be
    // served as it was for about a second.
    Lighttpd,
    // `busybox httpd`, configured as shipped: ranges answered, no
    // compression, every connection closed after its answer (one connection
    // per request), and files of unknown extensions (packs, manifests) typed
    // text/html.
    BusyBox,
  };

  static Result<std::unique_ptr<StaticServer>> start(Kind kind, const fs::path& root);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  // Lines of the access log, each: "request line" status. lighttpd writes
  // its log every few seconds; BusyBox logs no method (only GET is served),
  // so its lines read "GET path" status, in the order of the answers. Waits
  // (up to 20 s) for at least `atLeast` lines.
  std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  explicit StaticServer(Kind kind) : kind_(kind) {}
  Status launch(const fs::path& root);
  // What the server said about a failed start.
  std::string startErrors() const;
  void stop();
  Kind kind_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};

}  // namespace vorn::testing

#endif
