// `vornctl install` and `vornctl status` as the operator runs them.
#include <gtest/gtest.h>

#include "tools/vornctl/cli_test_env.h"

namespace vorn::vornctl::test {
namespace {

using InstallCli = CliEnv;

TEST_F(InstallCli, InstallUpdateRepairSeedAndStatus) {
  Files v1 = gameV1();
  auto s1 = publishBuild(v1, "1", "game", "linux64", {"bin/game"});
  fs::path dir = tmp / "game";

  Outcome st = run({"status", "--dir", dir.string()});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "nothing is installed in " + dir.string() + "\n");

  placePlayerFiles(dir);
  Outcome r = run(installArgs(dir, {"--progress", "json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = Child::split(r.out);
  ASSERT_GE(lines.size(), 2u);
  std::vector<std::string> phases;
  nlohmann::ordered_json lastReport;
  std::vector<std::string> logged;  // the engine's log lines among the reports
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    auto p = nlohmann::ordered_json::parse(lines[i]);
    if (p.size() == 1 && p.contains("log")) {
      logged.push_back(p["log"]);
      continue;
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    ASSERT_EQ(keys, (std::vector<std::string>{"phase", "done", "total", "net", "netTotal"}))
        << lines[i];
    if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
    lastReport = p;
  }
  // Reports come every 200 ms, so a quick run may skip phases; those shown
  // come in order and the last report is the final one.
  const std::vector<std::string> order = {"check", "verify", "copy", "download", "apply", "done"};
  size_t at = 0;
  for (auto& ph : phases) {
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), ph);
    ASSERT_NE(it, order.end()) << ph << " out of order";
    at = static_cast<size_t>(it - order.begin());
  }
  EXPECT_EQ(phases.back(), "done");
  ASSERT_EQ(logged.size(), 1u) << r.out;
  EXPECT_TRUE(logged[0].starts_with("downloading ")) << logged[0];
  json res = lastJSON(r.out);
  EXPECT_EQ(res["build"], "1");
  EXPECT_EQ(res["version"], "v1");
  EXPECT_EQ(res["upToDate"], false);
  EXPECT_EQ(res["staged"], 5);
  EXPECT_EQ(res["removed"], 0);
  EXPECT_EQ(res["copied"], 0);
  EXPECT_EQ(res["downloaded"], s1.NewPackBytes);
  EXPECT_EQ(res["downloaded"], lastReport["net"]);
  EXPECT_TRUE(res["tookMs"].is_number_integer());
  EXPECT_EQ(install::test::readTree(dir), with(v1, playerFiles()));
  EXPECT_NE(fs::status(dir / "bin/game").permissions() & fs::perms::owner_exec, fs::perms::none);

  st = run({"status", "--dir", dir.string()});
  ASSERT_EQ(st.code, 0) << st.err;
  auto sj = json::parse(st.out);
  EXPECT_EQ(sj, json({{"product", "game"},
                      {"channel", "stable"},
                      {"platform", "linux64"},
                      {"build", "1"},
                      {"version", "v1"},
                      {"manifest", s1.Manifest.String()},
                      {"seq", 1},
                      {"files", 5},
                      {"manifestDecoded", true}}));

  // Version 2: one level changed in its middle, one dropped, one added.
  Files v2 = v1;
  v2["data/levels/l1.dat"].replace(60000, 11, "CHANGED BIT");
  v2.erase("data/levels/l2.dat");
  v2["data/levels/l3.dat"] = install::test::proseText(20000, 3);
  auto s2 = publishBuild(v2, "2", "game", "linux64", {"bin/game"});
  r = run(installArgs(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Child::split(r.out).size(), 1u) << r.out;  // no progress by default off a terminal
  res = lastJSON(r.out);
  EXPECT_EQ(res["build"], "2");
  EXPECT_EQ(res["staged"], 2);
  EXPECT_EQ(res["removed"], 1);
  EXPECT_EQ(res["downloaded"], newStoredBytes(manifestOf(s1), manifestOf(s2)));
  EXPECT_LT(res["downloaded"].get<int64_t>(), s1.NewPackBytes / 10);
  EXPECT_EQ(install::test::readTree(dir), with(v2, playerFiles()));

  // Damage that size and time do not show: only --repair finds it.
  fs::path pak = dir / "data/big.pak";
  auto mtime = fs::last_write_time(pak);
  {
    std::string data = install::test::slurp(pak);
    data[300000] ^= 0x55;
    vorn::testing::writeFile(pak, data);
    fs::last_write_time(pak, mtime);
  }
  r = run(installArgs(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastJSON(r.out)["upToDate"], true);
  EXPECT_NE(install::test::slurp(pak), v2["data/big.pak"]);
  r = run(installArgs(dir, {"--repair"}));
  ASSERT_EQ(r.code, 0) << r.err;
  res = lastJSON(r.out);
  EXPECT_EQ(res["upToDate"], false);
  EXPECT_EQ(res["staged"], 1);
  EXPECT_GT(res["downloaded"].get<int64_t>(), 0);
  EXPECT_LT(res["downloaded"].get<int64_t>(), 20000);  // a chunk or two, not the file
  EXPECT_EQ(install::test::readTree(dir), with(v2, playerFiles()));

  // A second folder seeded from the first needs nothing from the store.
  fs::path moved = tmp / "moved";
  r = run(installArgs(
      moved, {"--seed", (tmp / "nowhere").string(), "--seed", dir.string(), "--progress", "bar"}));
  ASSERT_EQ(r.code, 0) << r.err;
  res = lastJSON(r.out);
  EXPECT_EQ(res["downloaded"], 0);
  EXPECT_GT(res["copied"].get<int64_t>(), 0);
  EXPECT_EQ(install::test::readTree(moved), v2);
  // Off a terminal the bar is drawn as whole lines, the final one last.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("done     100% [########################]\n")) << r.err;

  // A state file that cannot be read is an error, not "nothing installed".
  vorn::testing::writeFile(install::stateDir(moved) / install::kStateFile, "{not json");
  st = run({"status", "--dir", moved.string()});
  EXPECT_EQ(st.code, 1);
  EXPECT_NE(st.err.find("vornctl: "), std::string::npos);
  EXPECT_EQ(st.out, "");
  // A lost manifest shows in the status.
  fs::remove(install::stateDir(dir) / install::kManifestFile);
  st = run({"status", "--dir", dir.string()});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(json::parse(st.out)["manifestDecoded"], false);
}

// A pack answer that breaks off is retried, and the retry's line reaches the
// output in every progress mode: as a JSON line beside the reports, or on
// standard error.
TEST_F(InstallCli, RetryLinesReachTheOutput) {
  Files v1 = gameV1();
  publishBuild(v1, "1", "game", "linux64", {"bin/game"});
  struct Case {
    std::string mode;
    bool json;  // the line comes on standard output as JSON
  };
  for (const Case& c : std::vector<Case>{{"json", true}, {"none", false}, {"bar", false}}) {
    SCOPED_TRACE(c.mode);
    vorn::testing::RawServer srv(storeServer(store, {.cutPackAnswers = 1}));
    fs::path dir = tmp / ("game-" + c.mode);
    auto args = installArgs(dir, {"--progress", c.mode});
    args[2] = srv.url();  // --source
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(install::test::readTree(dir), v1);

    std::vector<std::string> retries;
    if (c.json) {
      for (const std::string& line : Child::split(r.out)) {
        auto j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;  // every line stays JSON
        if (j.contains("log") && j["log"].get<std::string>().starts_with("retrying "))
          retries.push_back(j["log"]);
      }
    } else {
      for (const std::string& line : Child::split(r.err)) {
        if (line.starts_with("vornctl: retrying ")) retries.push_back(line.substr(9));
      }
    }
    ASSERT_EQ(retries.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(retries[0].starts_with("retrying game/packs/")) << retries[0];
  }
}

TEST_F(InstallCli, BadInputFailsClearlyAndTouchesNothing) {
  publishBuild(gameV1(), "1");
  fs::path dir = tmp / "game";
  placePlayerFiles(dir);
  // A folder that holds another platform's build.
  fs::path other = tmp / "other";
  publishBuild({{"x", "y"}}, "9", "game", "win64");
  ASSERT_EQ(run({"install", "--source", store.string(), "--dir", other.string(), "--product",
                 "game", "--channel", "stable", "--platform", "win64", "--keys", pubText})
                .code,
            0);
  std::string otherKey = manifest::PublicKeyText(manifest::PublicOf(*manifest::GenerateKey()));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  auto base = [&](std::vector<std::string> extra) { return installArgs(dir, std::move(extra)); };
  std::vector<std::string> noKeys = {
      "install", "--source",  store.string(), "--dir",      dir.string(), "--product",
      "game",    "--channel", "stable",       "--platform", "x"};
  std::vector<Case> cases = {
      {noKeys, 2, "--keys is required"},
      {base({"--progress", "fancy"}), 2, "option --progress: \"fancy\" is not bar, json or none"},
      {base({"--limit-mbs", "fast"}), 2, "option --limit-mbs: \"fast\" is not a number"},
      {base({"--limit-mbs=nan"}), 2, "is not a number"},
      {base({"--workers", "0"}), 2, "option --workers: want 1 to 256"},
      {base({"--repair=yes"}), 2, "option --repair takes no value"},
      {base({"extra"}), 2, "unexpected argument \"extra\""},
      {{"status"}, 2, "--dir is required"},
      {base({"--keys", otherKey}), 1, "channel: signature not valid for any trusted key"},
      {base({"--keys", "abc"}), 1, "public key \"abc\""},
      {base({"--channel", "nightly"}), 1, "nightly"},
      {base({"--source", (tmp / "no-store").string()}), 1, "no-store"},
      {installArgs(other), 1,
       fmt::format("{} holds game/win64, not game/linux64", fs::absolute(other).string())},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(install::test::readTree(dir), playerFiles());
}

}  // namespace
}  // namespace vorn::vornctl::test
