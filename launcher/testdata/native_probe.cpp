// Linked into the launcher's test program only: its native window reports
// what its page shows to the file that VORN_NATIVE_PROBE names, for tests and
// benchmarks that look at the window from outside. The launcher itself reads
// no such variable.
#include <cstdlib>

#include "launcher/shell/native.h"

namespace {

const bool kProbeSet = [] {
  if (const char* p = std::getenv("VORN_NATIVE_PROBE"); p && *p) {
    vorn::launcher::shell::testing::setNativeProbe(p);
  }
  return true;
}();

}  // namespace
