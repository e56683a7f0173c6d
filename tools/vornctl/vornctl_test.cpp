// The command line, run as a separate process the way publishers use it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/channel.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "tests/support/child.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

using Outcome = vorn::testing::Ran;

// Runs the real vornctl binary as a child process and judges it by exit code, standard output,
// standard error and the files it leaves. SetUp locates the binary and makes a scratch folder; run
// starts one command, put and text write and read files, and publishFirst builds the store that
// the inspect and failure tests start from. Keys, stores and installs in these tests lie below
// dir, which TearDown deletes, so no test depends on another.
class VornctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VORN_BIN_DIR");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to run with
    // an empty exe.
    ASSERT_NE(bin, nullptr) << "VORN_BIN_DIR must name the folder of vornctl";
    exe = fs::path(bin) / "vornctl";
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A name of this run's own: another run of the same test (another build
    // tree, another user) may be working at the same time.
    dir = fs::temp_directory_path() / (std::string("vorn-vornctl-") + info->name() + "-" +
                                       std::to_string(std::random_device{}()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome run(const std::vector<std::string>& args) { return vorn::testing::runProgram(exe, args); }

  // A file that cannot be read comes back as an empty string, not as an error, so a comparison
  // with non-empty content is what exposes a missing file.
  static std::string text(const fs::path& p) {
    auto b = platform::readFile(p);
    std::string t = b ? std::string(asText(*b)) : std::string();
#ifdef _WIN32
    // Standard streams are text streams there: each line ends in CR LF.
    for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
#endif
    return t;
  }

  // Creates missing parent folders, so callers can name nested paths directly. The assertion is
  // fatal but only returns from put; the calling test carries on and is still marked as failed.
  void put(const fs::path& p, std::string_view content, unsigned perms = 0644) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::writeFileAtomic(p, asBytes(content), perms));
  }

  // A key and a small build, published once.
  std::string publishFirst() {
    // This helper returns a string, and GoogleTest's fatal ASSERT macros need a void function, so
    // its own checks are EXPECTs and a failure shows up in the caller as an unusable hash.
    Outcome k = run({"keygen", (dir / "key").string()});
    EXPECT_EQ(k.code, 0) << k.err;
    put(dir / "src/game.bin", std::string(5000, 'x'), 0755);
    put(dir / "src/data/a.txt", "alpha\n");
    // The call mixes "--name value" with "--name=value", repeats --arg with values that begin with
    // a dash, and puts options after the source folder, so a good run shows that the parser
    // accepts all of these.
    Outcome p = run({"publish",
                     "--store",
                     (dir / "store").string(),
                     "--key=" + (dir / "key").string(),
                     "--product",
                     "game",
                     "--channel=beta",
                     "--platform",
                     "linux64",
                     "--build",
                     "7",
                     "--version",
                     "0.7",
                     "--exe",
                     "game.bin",
                     "--arg",
                     "-w",
                     "--arg=--x",
                     (dir / "src").string(),
                     "--notes",
                     "hello",
                     "--chunk-min",
                     "1024",
                     "--chunk-avg=4096",
                     "--chunk-max",
                     "16384",
                     "--level",
                     "5"});
    EXPECT_EQ(p.code, 0) << p.err;
    std::smatch m;
    // Pins what the input decides: two files, 5000 + 6 = 5006 bytes, one new pack, and sequence 1
    // because the store is new. Chunk counts and packed sizes depend on chunking and compression,
    // so any number will do there.
    std::regex summary(
        "^published game/beta linux64 build 7: files=2 bytes=5006 chunks=\\d+ new_chunks=\\d+ "
        "new_packs=1 new_pack_bytes=\\d+ stored=\\d+ manifest=([0-9a-f]{64}) seq=1\n$");
    EXPECT_TRUE(std::regex_match(p.out, m, summary)) << p.out;
    // The manifest hash is the only capture group. Without a match the result is empty, which is
    // why PublishThenInspect checks for 64 characters before building a path from it.
    return m.size() > 1 ? m[1].str() : "";
  }

  fs::path exe, dir;
};

TEST_F(VornctlTest, KeygenWritesAnOwnerOnlyKeyOnce) {
  fs::path key = dir / "key";
  Outcome r = run({"keygen", key.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // An ed25519 public key is 32 bytes, which takes 43 characters of unpadded base64url; the
  // newline makes 44.
  ASSERT_EQ(r.out.size(), 44u) << r.out;
  auto pub = manifest::ParsePublicKey(r.out);
  ASSERT_TRUE(pub) << r.out;
  std::string content = text(key);
  EXPECT_EQ(content.size(), 87u);  // 86 characters of base64url and a newline
  auto priv = base64UrlDecode(trim(content));
  ASSERT_TRUE(priv);
  // Ties the two outputs together: the public key derived from the file must be the one that was
  // printed.
  EXPECT_EQ(manifest::PublicOf(*priv), *pub);
#ifndef _WIN32  // Windows keeps access in the folder's ACL, not in mode bits
  // The mask keeps just the owner, group and other bits, so this demands exactly 0600; a single
  // extra read bit for the group fails it.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A second keygen on the same path must refuse, print no key and leave the file as it was, since
  // overwriting it would lose the private key.
  Outcome again = run({"keygen", key.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(text(key), content);
}

TEST_F(VornctlTest, PublishThenInspect) {
  std::string hash = publishFirst();
  ASSERT_EQ(hash.size(), 64u);
  fs::path vbm = dir / "store/game/manifests" / (hash + ".vbm");
  fs::path channel = dir / "store/game/channels/beta.json";

  Outcome m = run({"inspect", "manifest", vbm.string(), "--hash", hash});
  ASSERT_EQ(m.code, 0) << m.err;
  auto j = nlohmann::json::parse(m.out);
  EXPECT_EQ(j["format"], 1);
  EXPECT_EQ(j["product"], "game");
  EXPECT_EQ(j["platform"], "linux64");
  EXPECT_EQ(j["build"], "7");
  EXPECT_EQ(j["version"], "0.7");
  // The json library turns a braced list of name and value pairs into an object; the flat list of
  // strings used for the launch arguments below becomes an array, so argument order is checked
  // too.
  EXPECT_EQ(j["chunker"], nlohmann::json({{"min", 1024}, {"avg", 4096}, {"max", 16384}}));
  EXPECT_EQ(j["launch"]["exe"], "game.bin");
  EXPECT_EQ(j["launch"]["args"], nlohmann::json({"-w", "--x"}));
  EXPECT_EQ(j["files"], 2);
  EXPECT_EQ(j["packs"], 1);
  EXPECT_EQ(j["size"], 5006);
  EXPECT_EQ(j["hash"], hash);
  EXPECT_TRUE(j["created"].is_string());

  // Without --hash any well-formed manifest decodes.
  EXPECT_EQ(run({"inspect", "manifest", vbm.string()}).code, 0);

  std::string wrong = hash;
  // Changes one digit yet keeps 64 valid hex characters, for example "a3..." to "03..." and
  // "03..." to "13...". The command therefore gets as far as comparing hashes; a malformed value
  // would be a usage error with exit code 2.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Outcome bad = run({"inspect", "manifest", vbm.string(), "--hash=" + wrong});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("manifest: hash mismatch"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");

  // A real file of the wrong kind: the channel JSON must be rejected by the manifest decoder with
  // exit code 1.
  Outcome notManifest = run({"inspect", "manifest", channel.string()});
  EXPECT_EQ(notManifest.code, 1);
  EXPECT_NE(notManifest.err.find("manifest: "), std::string::npos) << notManifest.err;

  // publishFirst does not hand back the public key, so it is derived again from the private key
  // file.
  auto key = base64UrlDecode(trim(text(dir / "key")));
  ASSERT_TRUE(key);
  std::string pubText = manifest::PublicKeyText(manifest::PublicOf(*key));
  auto other = *manifest::GenerateKey();
  std::string otherText = manifest::PublicKeyText(manifest::PublicOf(other));

  // Any trusted key of the list may have signed it.
  Outcome c = run({"inspect", "channel", channel.string(), "--keys", otherText + ", " + pubText});
  ASSERT_EQ(c.code, 0) << c.err;
  auto cj = nlohmann::json::parse(c.out);
  EXPECT_EQ(cj["seq"], 1);
  EXPECT_EQ(cj["name"], "beta");
  EXPECT_EQ(cj["builds"]["linux64"]["manifest"], hash);
  EXPECT_EQ(cj["builds"]["linux64"]["notes"], "hello");
  EXPECT_EQ(cj["builds"]["linux64"]["size"], 5006);

  struct Case {
    std::string keys, error;
  };
  // A list holding only a separator and blanks counts as given but empty and exits 1, whereas
  // leaving out --keys altogether is a usage error that exits 2, as BadSyntaxExitsTwoWithUsage
  // checks.
  for (const Case& k : {Case{otherText, "channel: signature not valid for any trusted key"},
                        Case{" , ", "no public key given"},
                        Case{"abc", "public key \"abc\": not a base64url ed25519 key"}}) {
    Outcome r = run({"inspect", "channel", channel.string(), "--keys", k.keys});
    EXPECT_EQ(r.code, 1) << k.keys;
    EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
  }
}

TEST_F(VornctlTest, PublishFailuresExitOne) {
  publishFirst();
  // A complete publish of build 8 except for --exe and the source folder, which each case appends.
  std::vector<std::string> base = {"publish",
                                   "--store",
                                   (dir / "store").string(),
                                   "--key",
                                   (dir / "key").string(),
                                   "--product",
                                   "game",
                                   "--channel",
                                   "beta",
                                   "--platform",
                                   "linux64",
                                   "--build",
                                   "8",
                                   "--version",
                                   "0.8"};
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
#ifndef _WIN32  // links need privileges on Windows
  // The target is relative to the link's own folder, so it resolves to the existing data/a.txt;
  // the refusal is about the link itself, not about a dangling target.
  fs::create_symlink("a.txt", dir / "src/data/link");
#endif
  fs::create_directories(dir / "src2");
  // A second source folder without a link, so that the other cases reach their own error and not
  // the symbolic link one.
  put(dir / "src2/game.bin", "x");
  // 3000 lies between the powers of two 2048 and 4096, so it breaks the rule for the average. The
  // last case passes --key a second time after the one in base and relies on the later value being
  // used.
  std::vector<Case> cases = {
#ifndef _WIN32
      {{"--exe", "game.bin", (dir / "src").string()}, "\"data/link\" is a symbolic link"},
#endif
      {{"--exe", "nope.bin", (dir / "src2").string()}, "launch program \"nope.bin\""},
      {{"--exe", "game.bin", "--chunk-avg", "3000", (dir / "src2").string()},
       "chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two"},
      {{"--exe", "game.bin", "--key", (dir / "missing-key").string(), (dir / "src2").string()},
       "missing-key"},
  };
  Bytes before = *platform::readFile(dir / "store/game/channels/beta.json");
  for (const Case& c : cases) {
    auto args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Compared byte for byte once all the cases have run: a failed publish must not touch the
  // channel that clients read, so it still announces build 7.
  EXPECT_EQ(*platform::readFile(dir / "store/game/channels/beta.json"), before);
}

TEST_F(VornctlTest, BadSyntaxExitsTwoWithUsage) {
  std::string src = dir.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Every required option is present with a placeholder value, and only SOURCE_DIR is left out.
  // The test creates no such store or key, so the expected errors must come from checking the
  // arguments before any file is opened.
  std::vector<std::string> full = {"publish", "--store",   "s", "--key",      "k", "--product",
                                   "p",       "--channel", "c", "--platform", "x", "--build",
                                   "b",       "--version", "v", "--exe",      "e"};
  // Works on a copy of full, so what one case appends never reaches the next.
  auto with = [&](std::vector<std::string> extra) {
    auto a = full;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"keygen"}, "want one KEYFILE"},
      {{"keygen", "a", "b"}, "want one KEYFILE"},
      {{"keygen", "--force", "a"}, "unknown option --force"},
      {{"publish", src}, "--store is required"},
      {with({}), "want one SOURCE_DIR"},
      {with({"--level", "abc", src}), "option --level: \"abc\" is not an integer"},
      {with({"--chunk-max=4k", src}), "option --chunk-max"},
      {with({"--bogus", "1", src}), "unknown option --bogus"},
      {with({"-x", src}), "unknown option -x"},
      {with({src, "--notes"}), "option --notes needs a value"},
      {{"inspect", "manifest"}, "want manifest FILE or channel FILE"},
      {{"inspect", "pack", "f"}, "cannot inspect \"pack\""},
      {{"inspect", "channel", "f"}, "--keys is required"},
      {{"inspect", "manifest", "f", "--keys", "k"}, "--keys is for channels"},
      {{"inspect", "manifest", "f", "--hash", "abc"}, "hash: want 64 hex chars, got 3"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << shown << r.err;
    // On a syntax error the usage text goes to standard error and standard output stays empty, so
    // a script reading the output never mistakes it for a result. With --help, below, the usage
    // goes to standard output.
    EXPECT_NE(r.err.find("usage: vornctl"), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }

  for (std::string cmd : {"keygen", "publish", "inspect", "install", "status"}) {
    // Help must win over missing arguments: publish without --store is an error elsewhere in this
    // test, but with --help it exits 0.
    Outcome r = run({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find("usage: vornctl " + cmd), std::string::npos) << r.out;
  }
  Outcome top = run({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_NE(top.out.find("publish"), std::string::npos);
}

// Every path the tool is given lies below a folder named in letters beyond
// ASCII and beyond any one code page: the key, the store, the build folder,
// the game folder and a seed folder.
TEST_F(VornctlTest, PublishAndInstallBelowANonAsciiFolder) {
  fs::path base = dir / platform::pathFromUtf8("Spiele-\u00c6r\u00f8-\u6e38\u620f");
  fs::path key = base / "publisher.key", store = base / "store", src = base / "build";
  fs::path game = base / "game", second = base / "second";
  // Relative path to content. The same map writes the build folder and later checks both installs,
  // and one file name is itself beyond ASCII.
  std::map<std::string, std::string> files = {
      {"bin/game.exe", std::string(70000, 'g')},
      {"data/caf\u00e9.txt", "caf\u00e9\n"},
  };
  for (auto& [rel, content] : files) put(src / platform::pathFromUtf8(rel), content);

  Outcome k = run({"keygen", key.string()});
  ASSERT_EQ(k.code, 0) << k.err;
  // keygen ends its output with a newline, which must not become part of the --keys argument.
  std::string pub(trim(k.out));
  Outcome p = run({"publish", "--store", store.string(), "--key", key.string(), "--product", "game",
                   "--channel", "stable", "--platform", "win64", "--build", "1", "--version", "1.0",
                   "--exe", "bin/game.exe", src.string()});
  ASSERT_EQ(p.code, 0) << p.err;
  Outcome c =
      run({"inspect", "channel", (store / "game/channels/stable.json").string(), "--keys", pub});
  EXPECT_EQ(c.code, 0) << c.err;

  // Both installs share these arguments and differ only in the target folder and the extras. The
  // platform is named outright, so the win64 build is installed whatever system the test runs on.
  auto install = [&](const fs::path& into, std::vector<std::string> extra) {
    std::vector<std::string> a = {"install",     "--source",   store.string(), "--dir",
                                  into.string(), "--product",  "game",         "--channel",
                                  "stable",      "--platform", "win64",        "--keys",
                                  pub,           "--progress", "none"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  };
  Outcome i = install(game, {});
  ASSERT_EQ(i.code, 0) << i.err;
  for (auto& [rel, content] : files) {
    EXPECT_EQ(text(game / platform::pathFromUtf8(rel)), content) << rel;
  }
  Outcome st = run({"status", "--dir", game.string()});
  ASSERT_EQ(st.code, 0) << st.err;
  // The fallback "" differs from "1", so a status without a build field fails the check.
  EXPECT_EQ(nlohmann::json::parse(st.out, nullptr, false).value("build", ""), "1") << st.out;

  // A second folder fed from the first: every byte copied, none read from the store.
  Outcome s = install(second, {"--seed", game.string()});
  ASSERT_EQ(s.code, 0) << s.err;
  // Takes the last line of the output as the JSON result. For "a\n{}\n" the trailing newline is
  // cut first, then the text after the last remaining newline is "{}". With a single line rfind
  // finds nothing, and npos + 1 wraps to 0, which keeps the whole line.
  auto lines = s.out.substr(0, s.out.find_last_not_of('\n') + 1);
  auto result = nlohmann::json::parse(lines.substr(lines.rfind('\n') + 1), nullptr, false);
  // The fallbacks are chosen to fail: a missing "downloaded" reads as -1, not 0, and a missing
  // "copied" reads as 0, which is not above 0.
  EXPECT_EQ(result.value("downloaded", int64_t{-1}), 0) << s.out;
  EXPECT_GT(result.value("copied", int64_t{0}), 0) << s.out;
  for (auto& [rel, content] : files) {
    EXPECT_EQ(text(second / platform::pathFromUtf8(rel)), content) << rel;
  }
}

}  // namespace
