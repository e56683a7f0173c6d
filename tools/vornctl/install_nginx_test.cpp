// `vornctl install` from a store served by a real nginx: a fresh install,
// then an update that fetches only the changed chunks; over HTTPS, which
// certificates --ca-file makes trusted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/support.h"
#include "tests/support/tls.h"
#include "tools/vornctl/cli_test_env.h"

namespace vorn::vornctl::test {
namespace {

using InstallNginx = CliEnv;

TEST_F(InstallNginx, InstallThenSmallUpdate) {
  Files v1 = gameV1();
  auto s1 = publishBuild(v1, "1", "game", "linux64", {"bin/game"});
  auto nginx = vorn::testing::Nginx::start(store);
  ASSERT_TRUE(nginx) << nginx.error().text();
  std::string url = (*nginx)->url();
  auto args = [&](const fs::path& dir) {
    auto a = installArgs(dir);
    a[2] = url;  // --source
    return a;
  };

  fs::path dir = tmp / "game";
  placePlayerFiles(dir);
  Outcome r = run(args(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  auto res = lastJSON(r.out);
  EXPECT_EQ(res["downloaded"], s1.NewPackBytes);
  EXPECT_EQ(install::test::readTree(dir), with(v1, playerFiles()));

  // A few bytes change in the middle of the big incompressible file.
  Files v2 = v1;
  v2["data/big.pak"].replace(300000, 16, "sixteen new byte");
  auto s2 = publishBuild(v2, "2", "game", "linux64", {"bin/game"});
  int64_t changed = newStoredBytes(manifestOf(s1), manifestOf(s2));
  ASSERT_GT(changed, 0);
  ASSERT_LT(changed, 40000);  // a chunk or two of 600 KB

  size_t before = (*nginx)->accessLog(1).size();
  r = run(args(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  res = lastJSON(r.out);
  EXPECT_EQ(res["build"], "2");
  EXPECT_EQ(res["staged"], 1);
  EXPECT_GE(res["downloaded"].get<int64_t>(), changed);
  EXPECT_LE(res["downloaded"].get<double>(), 1.1 * static_cast<double>(changed));
  EXPECT_GT(res["copied"].get<int64_t>(), 500000);  // the rest of the file came from disk
  EXPECT_EQ(install::test::readTree(dir), with(v2, playerFiles()));

  // The update asked for the channel, the manifest and only the new pack.
  auto log = (*nginx)->accessLog(before + 3);
  std::string newPack = store::PackPath("game", manifestOf(s2).Packs.back());
  int packRequests = 0;
  for (size_t i = before; i < log.size(); i++) {
    if (log[i].find("/packs/") == std::string::npos) continue;
    packRequests++;
    EXPECT_NE(log[i].find(newPack), std::string::npos) << log[i];
  }
  EXPECT_GE(packRequests, 1);
}

// The server's certificate comes from a private CA. Trusted through
// --ca-file it installs, also from an http:// address that redirects there; a CA file of another
// CA, a name the certificate does not carry and the system's trust anchors alone are all refused.
TEST_F(InstallNginx, CaFileDecidesWhichServerIsTrusted) {
  Files v1 = gameV1();
  publishBuild(v1, "1", "game", "linux64", {"bin/game"});
  auto ca = vorn::testing::TestCA::create(tmp.path(), "private-ca");
  ASSERT_TRUE(ca) << ca.error().text();
  auto other = vorn::testing::TestCA::create(tmp.path(), "other-ca");
  ASSERT_TRUE(other) << other.error().text();
  // A host name, not an address: Schannel, the TLS of the Windows build,
  // matches DNS names only.
  auto cert = ca->issue("server", "DNS:localhost");
  ASSERT_TRUE(cert) << cert.error().text();
  auto nginx = vorn::testing::Nginx::start(
      store, {.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  ASSERT_TRUE(nginx) << nginx.error().text();
  const int port = (*nginx)->tlsPort();
  const std::string byAddress = fmt::format("https://127.0.0.1:{}", port);
  const std::string byName = fmt::format("https://localhost:{}", port);
  // A plain http:// address that sends every request on to the https:// one.
  vorn::testing::RawServer redirect([&byName](vorn::testing::RawConn& c) {
    for (std::string head = c.readHead(); !head.empty(); head = c.readHead()) {
      auto from = head.find(' ') + 1;
      std::string path = head.substr(from, head.find(' ', from) - from);
      if (!c.write(fmt::format("HTTP/1.1 301 Moved Permanently\r\nLocation: {}{}\r\n"
                               "Content-Length: 0\r\n\r\n",
                               byName, path)))
        return;
    }
  });

  struct Case {
    std::string name, url;
    std::vector<std::string> extra;
    int code;
    std::string error;  // in standard error when refused
  };
  const std::vector<Case> cases = {
      {"trusted", byName, {"--ca-file", ca->certFile().string()}, 0, ""},
      {"another CA", byName, {"--ca-file", other->certFile().string()}, 1, ": tls: "},
      {"wrong host name", byAddress, {"--ca-file", ca->certFile().string()}, 1, ": tls: "},
      {"system anchors only", byName, {}, 1, ": tls: "},
      {"missing CA file",
       byName,
       {"--ca-file", (tmp / "none.pem").string()},
       1,
       "--ca-file: open "},
      // The trust file holds for every https hop, also after a redirect.
      {"http redirected to https", redirect.url(), {"--ca-file", ca->certFile().string()}, 0, ""},
      {"http redirected, system anchors only", redirect.url(), {}, 1, ": tls: "},
      {"local folder",
       store.string(),
       {"--ca-file", ca->certFile().string()},
       1,
       "--ca-file is for https:// stores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = tmp / ("game-" + c.name);
    auto args = installArgs(dir, c.extra);
    args[2] = c.url;  // --source
    Outcome r = run(args);
    ASSERT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(install::test::readTree(dir), v1);
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir / "bin/game"));
    }
  }
}

}  // namespace
}  // namespace vorn::vornctl::test
