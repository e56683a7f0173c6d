// Fixtures of the tests that run `vornctl install` as a separate process:
// builds published with the engine's test store, the player's own files,
// and the child process with its JSON output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "install/test_env.h"
#include "platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/support.h"

namespace vorn::vornctl::test {

namespace fs = std::filesystem;
using install::test::Files;
using nlohmann::json;
using Outcome = vorn::testing::Ran;
using vorn::testing::Child;

class CliEnv : public install::test::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    const char* bin = std::getenv("VORN_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VORN_BIN_DIR must name the folder of vornctl";
    exe = (fs::path(bin) / "vornctl").string();
    hooked = (fs::path(bin) / "vornctl_hooked").string();
    pubText = manifest::PublicKeyText(keys[0]);
  }

  // A small game: incompressible data, text that compresses, a program.
  static Files gameV1() {
    return {{"bin/game", install::test::randomText(40000, 1)},
            {"data/big.pak", install::test::randomText(600000, 2)},
            {"data/levels/l1.dat", install::test::proseText(120000, 1)},
            {"data/levels/l2.dat", install::test::proseText(50000, 2)},
            {"config/settings.ini", "volume = 80\n"}};
  }

  // The player's own files, unknown to every build: in the game folder, in a
  // folder of their own and in a folder the build uses.
  static Files playerFiles() {
    return {{"notes.txt", "my notes\n"},
            {"saves/slot1.sav", install::test::randomText(3000, 9)},
            {"data/user.cfg", "fov = 90\n"}};
  }
  static void placePlayerFiles(const fs::path& dir) {
    for (auto& [p, c] : playerFiles()) vorn::testing::writeFile(dir / p, c);
  }
  static Files with(Files a, const Files& b) {
    a.insert(b.begin(), b.end());
    return a;
  }

  std::vector<std::string> installArgs(const fs::path& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"install",   "--source", store.string(), "--dir",  dir.string(),
                                  "--product", "game",     "--channel",    "stable", "--platform",
                                  "linux64",   "--keys",   pubText};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  Outcome run(const std::vector<std::string>& args, const std::string& program = "") {
    Outcome r = vorn::testing::runProgram(program.empty() ? exe : program, args);
    EXPECT_NE(r.code, -1) << "not started or still running: " << r.err;
    return r;
  }

  // The last line of standard output as JSON.
  static json lastJSON(const std::string& out) {
    auto lines = Child::split(out);
    if (lines.empty()) return json();
    return json::parse(lines.back(), nullptr, false);
  }

  // A progress line of the download phase showing at least `part` of the
  // compressed bytes received.
  static std::function<bool(const std::string&)> downloadedPart(double part,
                                                                int64_t* netTotal = nullptr) {
    return [part, netTotal](const std::string& line) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("phase", "") != "download") return false;
      int64_t total = j.value("netTotal", int64_t{0});
      if (total <= 0 || j.value("net", int64_t{0}) < static_cast<int64_t>(part * total))
        return false;
      if (netTotal) *netTotal = total;
      return true;
    };
  }

  std::string exe, hooked, pubText;
};

// Faults of a store server that nobody could configure well: one that sends
// other bytes than the range asked for, serves the channel out of a cache,
// or breaks off its first answers to pack requests.
struct StoreFaults {
  int64_t shiftRange = 0;    // added to both ends of every Content-Range
  std::string channelAge{};  // an Age header for channel files
  int cutPackAnswers = 0;    // this many pack answers end halfway
};

// Serves the store folder `root` over HTTP/1.1, byte ranges included, with
// `faults`. Channel files are marked "Cache-Control: no-cache".
inline vorn::testing::RawServer::Handler storeServer(fs::path root, StoreFaults faults) {
  auto cuts = std::make_shared<std::atomic<int>>(faults.cutPackAnswers);
  return [root, faults, cuts](vorn::testing::RawConn& c) {
    for (;;) {
      std::string head = c.readHead();
      if (head.empty()) return;
      auto from = head.find(' ') + 2;  // past the leading "/"
      std::string path = head.substr(from, head.find(' ', from) - from);
      path = path.substr(0, path.find('?'));  // a channel read's fresh query
      std::string range;
      for (const std::string& line : Child::split(head)) {
        if (asciiLower(line).starts_with("range: bytes=")) range = line.substr(13);
      }
      auto file = platform::readFile(root / platform::pathFromUtf8(path));
      if (!file) {
        if (!c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      std::string data(asText(*file));
      std::string head2 = "HTTP/1.1 200 OK\r\n";
      std::string body = data;
      if (path.ends_with(".json")) {
        head2 += "Cache-Control: no-cache\r\n";
        if (!faults.channelAge.empty()) head2 += "Age: " + faults.channelAge + "\r\n";
      }
      if (!range.empty()) {
        int64_t a = std::stoll(range.substr(0, range.find('-')));
        int64_t b = std::min<int64_t>(std::stoll(range.substr(range.find('-') + 1)),
                                      static_cast<int64_t>(data.size()) - 1);
        body = data.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        head2 = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                            a + faults.shiftRange, b + faults.shiftRange, data.size());
      }
      head2 += fmt::format("Content-Length: {}\r\n\r\n", body.size());
      if (path.ends_with(".pack") && cuts->fetch_sub(1) > 0) {
        (void)c.write(head2 + body.substr(0, body.size() / 2));
        return;  // the connection closes in mid-body
      }
      if (!c.write(head2 + body)) return;
    }
  };
}

}  // namespace vorn::vornctl::test
