// Systems without the native window: the launcher uses the browser shell.
#include "launcher/shell/native.h"

namespace vorn::launcher::shell {

namespace {
const char* kNone = "shell: this build has no native window";
}

namespace testing {
void setNativeProbe(std::filesystem::path) {}
}  // namespace testing

Status nativeAvailable() {
  return fail(kNone);
}

Native::Native(NativeOptions o) : opts_(std::move(o)) {}

Native::~Native() = default;

Status Native::run(const RunOptions&) {
  return fail(kNone);
}

}  // namespace vorn::launcher::shell
