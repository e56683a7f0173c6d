// No secret store of the desktop is used yet: protecting data is refused
// rather than faked, so that no caller keeps a secret in the clear believing
// it sealed.
#include "platform/platform.h"

namespace vorn::platform {

Result<Bytes> protectData(std::span<const uint8_t>, std::string_view) {
  return fail(wrap(ErrNotSupported, "protect data: "));
}

Result<Bytes> unprotectData(std::span<const uint8_t>, std::string_view) {
  return fail(wrap(ErrNotSupported, "unprotect data: "));
}

}  // namespace vorn::platform
