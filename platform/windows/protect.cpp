#include "platform/platform.h"
#include "platform/windows/win.h"

#include <dpapi.h>

namespace vorn::platform {

namespace {

// Both directions take the same arguments: no description, the entropy text
// (it must match on the way back), no prompt, never any user interface.
Result<Bytes> dpapi(std::span<const uint8_t> in, std::string_view entropy, bool protect) {
  const char* op = protect ? "protect data" : "unprotect data";
  // The system would accept an empty block on one side and refuse it on the
  // other; refuse it here, before the call, in both.
  if (in.empty()) return fail(win::sysError(op, ERROR_INVALID_DATA));
  DATA_BLOB src{static_cast<DWORD>(in.size()), const_cast<BYTE*>(in.data())};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()),
                reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  BOOL ok = protect ? ::CryptProtectData(&src, nullptr, entropy.empty() ? nullptr : &ent, nullptr,
                                         nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : ::CryptUnprotectData(&src, nullptr, entropy.empty() ? nullptr : &ent, nullptr,
                                           nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    DWORD e = ::GetLastError();
    if (out.pbData) ::LocalFree(out.pbData);
    return fail(win::sysError(op, e));
  }
  Bytes result(out.pbData, out.pbData + out.cbData);
  // The plain text of an unprotected block must not linger in freed memory.
  if (!protect) ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

}  // namespace

// The system keeps the user's keys itself: no key place is needed.
Result<Bytes> protectData(std::span<const uint8_t> plain, std::string_view entropy,
                          const KeyPlace&) {
  return dpapi(plain, entropy, true);
}

Result<Bytes> unprotectData(std::span<const uint8_t> sealed, std::string_view entropy,
                            const KeyPlace&) {
  return dpapi(sealed, entropy, false);
}

}  // namespace vorn::platform
