// Fixtures of the tests that run `vornctl install` as a separate process:
// builds published with the engine's test store, the player's own files,
// and the child process with its JSON output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/test_env.h"
#include "tests/support/child.h"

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

}  // namespace vorn::vornctl::test
