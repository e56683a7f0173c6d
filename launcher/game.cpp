/*
 * Builds the command line the game is started with and tells whether a program of the build is
 * running. gameCommand splits the player's text with splitLaunchOptions and returns start options
 * without starting anything. gameExeNames reduces the manifest's programs to bare file names, the
 * form processRunning compares with the names the platform lists. Nothing here keeps state between
 * calls.
 */
#include "launcher/game.h"

#include "base/text.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::vector<std::string> splitLaunchOptions(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false;  // a part has begun, perhaps as an empty pair of quotes
  char quote = 0;      // the open quote, or 0
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A backslash that ends the text has nothing to escape and is kept. A backslash does not
    // escape another one either, so \\server keeps both.
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      // Inside single quotes everything is as written; inside double quotes
      // only a double quote or a backslash before one is kept by a backslash.
      bool escapes =
          quote == 0 ? (next == '"' || next == '\'' || isSpace(next)) : quote == '"' && next == '"';
      if (escapes) {
        cur += next;
        inArg = true;
        i++;
        continue;
      }
    }
    if (quote != 0) {
      // A closing quote ends the grouping, not the argument: a"b c"d gives the one argument "ab
      // cd".
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inArg = true;
    } else if (isSpace(c)) {
      // In a run of blanks only the first can end an argument, as inArg is false for the rest.
      if (inArg) out.push_back(std::move(cur));
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) out.push_back(std::move(cur));
  return out;
}

platform::StartOptions gameCommand(const fs::path& gameDir, const manifest::Manifest& m,
                                   std::string_view launchArgs, std::string_view channel,
                                   std::string_view build, std::string_view ticket) {
  platform::StartOptions o;
  // On Windows make_preferred turns the manifest's forward slashes into backslashes; elsewhere
  // "bin/game.exe" stays as it is.
  o.program = gameDir / platform::pathFromUtf8(m.Launch.Exe).make_preferred();
  o.workDir = gameDir;
  o.nullStdio = true;
  o.args = m.Launch.Args;
  for (auto& a : splitLaunchOptions(launchArgs)) o.args.push_back(std::move(a));
  o.args.push_back("-vorn-channel=" + std::string(channel));
  o.args.push_back("-vorn-build=" + std::string(build));
  if (!ticket.empty()) o.args.push_back("-vorn-ticket=" + std::string(ticket));
  return o;
}

std::vector<std::string> gameExeNames(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& f : m.Files) {
    if (!platform::isProgram(f.Path, f.Exec)) continue;
    // "bin/Server.exe" gives "Server.exe"; a path without a slash is already a file name.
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
