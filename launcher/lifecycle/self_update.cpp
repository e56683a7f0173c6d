#include <charconv>
#include <vector>

#include "install/install.h"
#include "launcher/lifecycle/lifecycle.h"
#include "launcher/log.h"
#include "store/store.h"

namespace vorn::launcher {

using namespace std::chrono_literals;

namespace {

std::vector<std::string_view> versionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

// A decimal integer with an optional sign and digits only; anything else,
// and a missing part, counts as 0.
int64_t partValue(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto a = versionParts(candidate);
  auto b = versionParts(current);
  for (size_t i = 0; i < a.size() || i < b.size(); i++) {
    std::string_view ap = i < a.size() ? a[i] : std::string_view();
    while (ap.starts_with('v')) ap.remove_prefix(1);
    int64_t x = partValue(ap);
    int64_t y = i < b.size() ? partValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

Status replaceExecutable(const fs::path& fresh, const fs::path& exe, const CopyFn& copy) {
  // The new program is written beside the old one and flushed before any
  // name changes, so a crash or a full disk never leaves a broken launcher
  // under the launcher's name.
  fs::path tmp = platform::pathFromUtf8(exe.string() + ".new");
  fs::path old = platform::pathFromUtf8(exe.string() + ".old");
  auto drop = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  if (auto st = copy(fresh, tmp); !st) {
    drop();
    return st;
  }
  auto synced = [&]() -> Status {
    auto f = VORN_TRY(platform::File::open(tmp, platform::OpenMode::ReadWrite));
    VORN_TRY(f.sync());
    return f.close();
  }();
  if (!synced) {
    drop();
    return synced;
  }
  // A program that cannot start would break the launcher at its next start.
  if (auto st = platform::chmod(tmp, 0755); !st) {
    drop();
    return st;
  }
  // A running program's file may be renamed, not overwritten.
  if (auto st = platform::replaceFile(exe, old); !st) {
    drop();
    return st;
  }
  if (auto st = platform::replaceFile(tmp, exe); !st) {
    (void)platform::replaceFile(old, exe);  // nothing better to do; the first failure is told
    drop();
    return st;
  }
  // Both names are in place; should this fail, a crash can bring back the
  // old program, still whole.
  (void)platform::syncDir(exe.parent_path());
  return {};
}

std::string launcherPlatform(platform::System system) {
  return system == platform::System::Windows ? "win64" : "linux64";
}

void selfUpdate(const SelfUpdateInputs& in) {
  const Brand& brand = in.brand;
  if (brand.Launcher.Product.empty() || in.version == "dev") return;
  if (!in.life.sleep(in.delay)) return;
  auto [ctx, cancel] = withTimeout(in.life, 600s);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};

  const std::string location = in.storeLocation ? in.storeLocation() : brand.Source;
  auto src = in.openStore ? in.openStore(location) : store::Open(location, "");
  if (!src) return;
  const std::string plat = launcherPlatform(platform::runningSystem());
  auto target =
      install::Resolve(ctx, **src, brand.Launcher.Product, brand.Launcher.Channel, 0, plat, in.keys,
                       install::Retry{[](const std::string& l) { logf("{}", l); }});
  if (!target) return;
  const std::string version = target->Entry.Version;
  if (!newerVersion(version, in.version)) return;

  if (in.updateDir.empty()) return;
  install::Options o;
  o.Dir = in.updateDir;
  o.Source = *src;
  o.Product = brand.Launcher.Product;
  o.Channel = brand.Launcher.Channel;
  o.Platform = plat;
  o.Keys = in.keys;
  o.Workers = 4;
  if (!install::Update(ctx, o)) return;

  if (!in.executable) return;
  CopyFn copy = in.copy ? in.copy : CopyFn(copyFile);
  if (!replaceExecutable(o.Dir / launcherBuildExe(brand), *in.executable, copy)) return;
  logf("launcher {} downloaded, waiting for a restart", version);
  if (in.waiting) in.waiting(version);
}

}  // namespace vorn::launcher
