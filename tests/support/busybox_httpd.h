// BusyBox's httpd serving a folder on a loopback port (POSIX only): the
// smallest of the static servers publishers run, with one connection per
// request and its own idea of content types.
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

// `busybox httpd` in the foreground as a child process, configured as
// shipped: ranges answered, no compression, every connection closed after
// its answer, and files of unknown extensions (packs, manifests) typed
// text/html. Fails with ErrNotInstalled where BusyBox is not.
class BusyboxHttpd {
 public:
  static Result<std::unique_ptr<BusyboxHttpd>> start(const fs::path& root);
  ~BusyboxHttpd();
  BusyboxHttpd(const BusyboxHttpd&) = delete;
  BusyboxHttpd& operator=(const BusyboxHttpd&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT

  // One line per answered request, in the order of the answers:
  // "GET path" status (BusyBox logs no method; only GET is served). Waits
  // (up to 20 s) for at least `atLeast` lines.
  std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  BusyboxHttpd() = default;
  Status launch(const fs::path& root);
  void stop();
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};

}  // namespace vorn::testing

#endif
