#include "launcher/accounts/session.h"

#include "base/json.h"
#include "launcher/dirs.h"
#include "platform/platform.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

SessionPlace sessionPlace(const Brand& b) {
  SessionPlace p;
  // No folder: no place to keep a session (the entry stops before that).
  auto dir = configDir(b);
  if (!dir) return p;
  p.file = *dir / "session.bin";
  p.keyFile = *dir / "session.key";
  return p;
}

namespace {

platform::KeyPlace keyPlace(const SessionPlace& p) {
  return platform::KeyPlace{p.keyFile, p.secretService, p.keyUsed, p.serviceTimeout, p.service};
}

}  // namespace

std::optional<StoredSession> loadSession(const SessionPlace& p) {
  auto sealed = platform::readFile(p.file);
  if (!sealed) return std::nullopt;
  auto plain = platform::unprotectData(*sealed, kSessionEntropy, keyPlace(p));
  if (!plain) return std::nullopt;
  auto v = json::parse(asText(*plain));
  std::fill(plain->begin(), plain->end(), 0);
  if (!v || !v->is_object()) return std::nullopt;
  StoredSession s;
  if (!json::field(*v, "refresh", s.Refresh)) return std::nullopt;
  if (const auto* a = json::member(*v, "account"); a && !readAccount(*a, s.Account)) {
    return std::nullopt;
  }
  if (s.Refresh.empty()) return std::nullopt;
  return s;
}

Status saveSession(const SessionPlace& p, const std::optional<StoredSession>& s) {
  if (!s) return platform::removeAll(p.file);
  json::Ordered o;
  o["refresh"] = s->Refresh;
  o["account"] = toJson(s->Account);
  std::string text = json::compact(o);
  auto sealed = platform::protectData(asBytes(text), kSessionEntropy, keyPlace(p));
  std::fill(text.begin(), text.end(), '\0');
  if (!sealed) return fail(sealed.error());
  // The folder is made owner-only when missing; a failure here shows in the
  // write below.
  fs::path dir = p.file.parent_path();
  if (!fs::exists(dir)) {
    if (platform::mkdirAll(dir)) (void)platform::chmod(dir, 0700);
  }
  // Atomic, so that a crash mid-write never costs the player the sign-in. A
  // temporary file left by a crash may carry other permission bits: it goes
  // first, so the new one is made owner-only.
  fs::path tmp = p.file;
  tmp += ".tmp";
  (void)platform::removeAll(tmp);  // a failure shows in the write below
  return platform::writeFileAtomic(p.file, *sealed, 0600);
}

}  // namespace vorn::launcher
