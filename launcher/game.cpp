#include "launcher/game.h"

#include "base/text.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

platform::StartOptions gameCommand(const fs::path& gameDir, const manifest::Manifest& m,
                                   std::string_view launchArgs, std::string_view channel,
                                   std::string_view build, std::string_view ticket) {
  platform::StartOptions o;
  o.program = gameDir / platform::pathFromUtf8(m.Launch.Exe).make_preferred();
  o.workDir = gameDir;
  o.nullStdio = true;
  o.args = m.Launch.Args;
  for (size_t i = 0; i < launchArgs.size();) {
    while (i < launchArgs.size() && isSpace(launchArgs[i])) i++;
    size_t start = i;
    while (i < launchArgs.size() && !isSpace(launchArgs[i])) i++;
    if (i > start) o.args.emplace_back(launchArgs.substr(start, i - start));
  }
  o.args.push_back("-vorn-channel=" + std::string(channel));
  o.args.push_back("-vorn-build=" + std::string(build));
  if (!ticket.empty()) o.args.push_back("-vorn-ticket=" + std::string(ticket));
  return o;
}

std::vector<std::string> gameExeNames(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Files) {
    if (!platform::isProgram(f.Path, f.Exec)) continue;
    auto slash = f.Path.rfind('/');
    out.push_back(slash == std::string::npos ? f.Path : f.Path.substr(slash + 1));
  }
  return out;
}

bool processRunning(const std::vector<std::string>& names) {
  if (names.empty()) return false;
  auto running = platform::processNames();
  if (!running) return false;
  std::vector<std::string> wanted;
  wanted.reserve(names.size());
  for (const auto& n : names) wanted.push_back(toLower(n));
  for (const auto& r : *running) {
    std::string lr = toLower(r);
    for (const auto& w : wanted) {
      if (lr == w) return true;
    }
  }
  return false;
}

}  // namespace vorn::launcher
