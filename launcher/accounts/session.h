// The stored session: the refresh token and the account, kept in
// "session.bin" in the configuration folder, protected for the current user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/accounts/account.h"
#include "launcher/brand.h"
#include "platform/platform.h"

namespace vorn::launcher {

struct StoredSession {
  std::string Refresh;
  AccountInfo Account;
  bool operator==(const StoredSession&) const = default;
};

// The entropy text of the session's protection: 21 ASCII bytes naming the
// product. A block protected with another text does not open.
inline constexpr std::string_view kSessionEntropy = "vorn-launcher-session";
static_assert(kSessionEntropy.size() == 21);

// Where the session and, on systems without their own protection, the
// sealing key's file lie.
struct SessionPlace {
  std::filesystem::path file;     // session.bin
  std::filesystem::path keyFile;  // used only where no secret service answers
  // Told where the sealing key came from; never the key.
  std::function<void(std::string_view)> keyUsed = {};
  bool secretService = true;  // false: the key file only (tests)
  // The longest one call to the secret service may take before it counts
  // as absent, and a stand-in for the service (tests); as in KeyPlace.
  std::chrono::milliseconds serviceTimeout{5000};
  platform::SecretService service = {};
};
SessionPlace sessionPlace(const Brand& b);

// The session, or none: a missing, foreign, broken or unreadable file, and
// one with an empty refresh token, give none. A broken file is left alone.
std::optional<StoredSession> loadSession(const SessionPlace& p);

// Writes the session (atomically, owner-only); none deletes the file.
Status saveSession(const SessionPlace& p, const std::optional<StoredSession>& s);

}  // namespace vorn::launcher
