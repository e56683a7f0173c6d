// `vornctl doctor` against stores as publishers serve them: a real nginx
// configured well and in each of the ways that break players, servers that
// lie about ranges or caches, a TLS server without HTTP/2, and local store
// folders.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"
#include "store/store.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"
#include "tools/vornctl/cli_test_env.h"
#include "tools/vornctl/doctor.h"

namespace vorn::vornctl::test {
namespace {

using vorn::testing::Nginx;
using vorn::testing::RawServer;

// How a store is best served (the README's example): channel files never
// cached, manifests and packs cached for good.
const std::string kChannelRule = "location ~ ^/[^/]+/channels/ { expires -1; }\n";
// Joined from kChannelRule, which must stay defined above it: constants in one file are
// initialized in the order they are written. Tests put server-wide directives in front of this
// text to break one thing at a time.
const std::string kWellServed =
    kChannelRule +
    "location ~ ^/[^/]+/(manifests|packs)/ {\n"
    "  add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
    "}\n";

// Publishes build 1 of "game" for two platforms before each test. The tests go through the command
// line rather than calling the checker, so exit status and printed text are covered along with the
// findings.
class Doctor : public CliEnv {
 protected:
  void SetUp() override {
    CliEnv::SetUp();
    publishBuild(gameV1(), "1", "game", "linux64", {"bin/game"});
    // A second platform, so that more than one manifest and pack is checked.
    publishBuild({{"bin/game", "windows build\n"}, {"data/a.dat", "aaaa"}}, "1", "game", "win64");
  }

  // `extra` follows the source unchanged, so a test can pass any options, or none to get the
  // checks that need no product.
  Outcome doctor(const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"doctor", "--source", source};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  }
  // The keys belong here even where signatures are not the point: without them openChannel adds a
  // note, and the tests that compare the whole output would fail.
  std::vector<std::string> checkAll() {
    return {"--product", "game", "--channel", "stable", "--keys", pubText};
  }

  // The store's largest pack, as the doctor's range check picks it.
  fs::path largestPack() {
    fs::path best;
    // Starts at zero with a strict comparison, so an empty file is never picked, and a store
    // without packs gives an empty path.
    uintmax_t size = 0;
    for (auto& e : fs::recursive_directory_iterator(store / "game/packs")) {
      if (e.is_regular_file() && e.file_size() > size) {
        size = e.file_size();
        best = e.path();
      }
    }
    return best;
  }
};

TEST_F(Doctor, WellServedStoreHasNoFindings) {
  // Two servers over the same folder and rules, so a difference between the two outcomes can only
  // come from TLS.
  auto plain = Nginx::start(store, {.serverConfig = kWellServed});
  ASSERT_TRUE(plain) << plain.error().text();
  auto tls = Nginx::start(store, {.tls = true, .serverConfig = kWellServed});
  ASSERT_TRUE(tls) << tls.error().text();

  Outcome r = doctor((*plain)->url(), checkAll());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Compares the whole output, so an unexpected note or piece of advice fails the test too, not
  // only a problem.
  EXPECT_EQ(r.out, (*plain)->url() + ": no findings\n");

  // Over TLS, with its certificate trusted through --ca-file and HTTP/2 on.
  auto args = checkAll();
  // Added last on purpose: the final part of the test drops exactly these two arguments again.
  args.insert(args.end(), {"--ca-file", (*tls)->caFile().string()});
  r = doctor((*tls)->tlsUrl(), args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, (*tls)->tlsUrl() + ": no findings\n");

  // Trusting only the system's anchors, the private certificate is the fault.
  args.resize(args.size() - 2);
  r = doctor((*tls)->tlsUrl(), args);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("problem: TLS with " + (*tls)->tlsUrl() + " failed"), std::string::npos)
      << r.out;
}

// A TLS server without HTTP/2 works, but launchers would do better with it.
TEST_F(Doctor, HTTP1OverTLSIsAdvice) {
  auto ca = vorn::testing::TestCA::create(tmp.path(), "ca");
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->issue("server", "DNS:localhost");
  ASSERT_TRUE(cert) << cert.error().text();
  httplib::SSLServer srv(cert->certFile.string().c_str(), cert->keyFile.string().c_str());
  ASSERT_TRUE(srv.is_valid());
  ASSERT_TRUE(srv.set_mount_point("/", store.string()));
  // Gives the channel file the caching header it needs. Without it the missing header would be a
  // second piece of advice, and the exact comparison below would fail.
  srv.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with(".json")) res.set_header("Cache-Control", "no-cache");
  });
  // Bound before the thread starts, so that the port is known when the address is put together.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // No ASSERT may stand between here and the join: it would return early and destroy a thread that
  // can still be joined, which ends the whole test program.
  std::thread serve([&] { srv.listen_after_bind(); });
  std::string url = fmt::format("https://localhost:{}", port);

  Outcome r = doctor(url, {"--product", "game", "--channel", "stable", "--keys", pubText,
                           "--ca-file", ca->certFile().string()});
  // Stopped before the join, as the thread returns only when listening ends. The outcome is
  // compared afterwards, so a failed comparison cannot leave the thread running.
  srv.stop();
  serve.join();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("advice: {} offers only HTTP/1.1 over TLS\n"
                               "  fix: turn HTTP/2 on (nginx: \"http2\" on the listen line): "
                               "launchers then fetch many ranges over one connection\n"
                               "{}: 0 problems, 1 advice\n",
                               url, url));
}

// What cannot be checked is said, and a store that cannot be reached is a
// problem, not a clean bill.
TEST_F(Doctor, PartialChecksAndNoServer) {
  auto nginx = Nginx::start(store, {.serverConfig = kWellServed});
  ASSERT_TRUE(nginx) << nginx.error().text();
  // Only the address outlives the block below. The server is gone by the time the doctor asks,
  // which gives a real address with nothing behind it.
  std::string deadUrl;
  {
    RawServer dead([](vorn::testing::RawConn&) {});
    deadUrl = dead.url();
  }
  struct Case {
    std::string name, source;
    std::vector<std::string> args;
    int code;
    std::string found;
  };
  // Checks left out for want of an option are notes and keep status 0; a server that does not
  // answer is a problem and gives 1.
  const std::vector<Case> cases = {
      {"no product", (*nginx)->url(), {}, 0, "note: --product was not given"},
      {"no channel", (*nginx)->url(), {"--product", "game"}, 0, "note: --channel was not given"},
      {"no server",
       deadUrl,
       {"--product", "game", "--channel", "stable"},
       1,
       "problem: " + deadUrl + " cannot be reached: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = doctor(c.source, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
  }
}

// Each server configuration that breaks players gives its finding; the
// checks that still pass give none.
TEST_F(Doctor, MisconfiguredNginx) {
  // The page that the soft 404 case answers with. It lies at the top of the store, outside the
  // paths that the doctor asks for by name, so the other cases do not notice it.
  vorn::testing::writeFile(store / "index.html", "<html><body>Welcome</body></html>\n");
  struct Case {
    std::string name;
    std::string config;
    int code;
    std::vector<std::string> found;  // each in standard output
  };
  // nginx prefers a matching regular expression location to a plain prefix one. Cases that change
  // a folder through a prefix location therefore leave out the rule in kWellServed that would win
  // over it. Manifests or packs then go without caching headers, which gives no finding, since
  // objectCaching speaks up only when caching is forbidden.
  const std::vector<Case> cases = {
      {"ignores ranges",
       "max_ranges 0;\n" + kWellServed,
       1,
       {"problem: game/packs/", "ignored the byte range asked for", "fix: answer byte ranges"}},
      {"soft 404",
       "error_page 404 =200 /index.html;\n" + kWellServed,
       1,
       {"a missing file was answered 200 OK (text/html), not 404 Not Found",
        "fix: answer missing files with 404"}},
      {"gzip on packs",
       "location /game/packs/ { add_header Content-Encoding gzip; }\n" + kChannelRule,
       1,
       {"sent the pack encoded (gzip) although no encoding was asked for",
        "fix: turn compression off"}},
      {"channel cached for a day",
       "location /game/channels/ { expires 1d; }",
       1,
       {"game/channels/stable.json from ", "may be cached for 1 day (Cache-Control: max-age=86400)",
        "fix: serve channel files with \"Cache-Control: no-cache\""}},
      {"no caching headers on the channel", "", 0, {"advice: game/channels/stable.json from "}},
      {"packs kept by no cache",
       kChannelRule + "location /game/packs/ { expires -1; }\n",
       0,
       {"advice: game/packs/", "may not be kept by a cache (Cache-Control: no-cache)",
        "fix: serve manifests and packs with \"Cache-Control: public, max-age=31536000, "
        "immutable\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nginx = Nginx::start(store, {.serverConfig = c.config});
    ASSERT_TRUE(nginx) << nginx.error().text();
    Outcome r = doctor((*nginx)->url(), checkAll());
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const std::string& f : c.found) EXPECT_NE(r.out.find(f), std::string::npos) << r.out;
    // One fault, one finding: the rest of the store is sound.
    size_t findings = 0;
    // Each finding starts its own line with its kind, while fixes are indented and the closing
    // summary starts with the address, so only findings are counted.
    for (const std::string& line : Child::split(r.out)) {
      if (line.starts_with("problem: ") || line.starts_with("advice: ")) findings++;
    }
    // Also shows that repeats are held back: the store has several packs behind the same faulty
    // rule, yet the fault is told once.
    EXPECT_EQ(findings, 1u) << r.out;
  }
}

// The channel file and the manifests are read whole: each way their answer
// can be of no use is named with what the object is, and each is held to its
// own caching rule.
TEST_F(Doctor, WholeObjectsOverHTTP) {
  // Manifest names are hashes of their content, so the expected name is read from the published
  // channel instead of being written out here.
  auto ch = manifest::OpenChannel(*platform::readFile(channelFile()), keys);
  ASSERT_TRUE(ch) << ch.error().text();
  const std::string linuxManifest = store::ManifestPath("game", ch->Builds["linux64"].Manifest);
  const std::string channel = "game/channels/stable.json";
  const std::string kPacksRule =
      "location ~ ^/[^/]+/packs/ {\n"
      "  add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
      "}\n";
  const std::string kManifestsRule =
      "location ~ ^/[^/]+/manifests/ {\n"
      "  add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
      "}\n";
  // What a location for channels or manifests does instead of serving well.
  auto channels = [&](const std::string& rule) {
    // The header against caching stays in place beside the rule under test, so that a channel that
    // is still served does not also get the advice about missing caching headers.
    return "location ~ ^/[^/]+/channels/ { expires -1; " + rule + " }\n" + kManifestsRule +
           kPacksRule;
  };
  // Channels and packs are served well here, so what is found comes from the rule for manifests.
  auto manifests = [&](const std::string& rule) {
    return kChannelRule + "location ~ ^/[^/]+/manifests/ { " + rule + " }\n" + kPacksRule;
  };
  // The empty types block removes the mapping from file endings, so default_type applies to the
  // JSON files as well and the right bytes arrive labelled as a web page.
  const std::string page = "types { } default_type text/html;";
  struct Case {
    std::string name;
    std::string config;
    int code;
    std::vector<std::string> found;  // each in standard output; {} is the server's address
  };
  // A rule for manifests hits the files of both platforms; the expected text names the linux64
  // one. Refusals and wrong types are problems, while a manifest that no cache may keep is advice
  // and leaves status 0.
  const std::vector<Case> cases = {
      {"channel missing",
       channels("return 404;"),
       1,
       {"problem: channel game/stable does not exist on {}\n",
        "fix: publish the channel, or check --product and --channel"}},
      {"manifest missing",
       manifests("return 404;"),
       1,
       {"problem: " + linuxManifest + " (build 1 for linux64) does not exist on {}\n",
        "fix: upload the manifests folder before the channel file that names it"}},
      {"channel forbidden",
       channels("return 403;"),
       1,
       {"problem: GET " + channel + " from {}: 403 Forbidden\n",
        "fix: the channel file must be answered 200 OK to anyone who asks for it"}},
      {"manifest forbidden",
       manifests("return 403;"),
       1,
       {"problem: GET " + linuxManifest + " from {}: 403 Forbidden\n",
        "fix: the manifest must be answered 200 OK to anyone who asks for it"}},
      {"channel typed as a page",
       channels(page),
       1,
       {"problem: " + channel +
        " from {}: the server answered with a web page (text/html), not the channel file\n"}},
      {"manifest typed as a page",
       manifests(page),
       1,
       {"problem: " + linuxManifest +
        " from {}: the server answered with a web page (text/html), not the manifest\n"}},
      {"manifest kept by no cache",
       manifests("expires -1;"),
       0,
       {"advice: " + linuxManifest + " from {} may not be kept by a cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nginx = Nginx::start(store, {.serverConfig = c.config});
    ASSERT_TRUE(nginx) << nginx.error().text();
    std::string url = (*nginx)->url();
    Outcome r = doctor(url, checkAll());
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const std::string& f : c.found) {
      // The texts are built at run time, so fmt::runtime is needed to use them as format strings.
      // The port differs for each server, which is why the address is filled in only here.
      EXPECT_NE(r.out.find(fmt::format(fmt::runtime(f), url)), std::string::npos) << f << r.out;
    }
  }
}

// An upload cut short is found by asking for the last byte the build needs,
// over HTTP and in a store folder alike.
TEST_F(Doctor, TruncatedPack) {
  fs::path pack = largestPack();
  auto full = fs::file_size(pack);
  // Half the file stays, so the pack exists and can be read; only its length gives the damage
  // away.
  fs::resize_file(pack, full / 2);
  // generic_string gives forward slashes on every system, as in the store paths that the findings
  // print.
  std::string name = fs::relative(pack, store).generic_string();

  auto nginx = Nginx::start(store, {.serverConfig = kWellServed});
  ASSERT_TRUE(nginx) << nginx.error().text();
  // The two sources take different ways to the same text: over HTTP the length comes from the
  // server's answer, in the folder from the size of the file.
  for (const std::string& source : {(*nginx)->url(), store.string()}) {
    SCOPED_TRACE(source);
    Outcome r = doctor(source, checkAll());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The length needed equals the full size of the pack, because the build uses its last byte.
    EXPECT_NE(r.out.find(fmt::format("problem: {} on {} is shorter than its build needs: it must "
                                     "hold at least {} bytes but holds {}",
                                     name, source, full, full / 2)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("fix: upload the pack again in full"), std::string::npos) << r.out;
  }
}

// A manifest altered or a pack missing after upload: named, over HTTP and in
// a store folder alike.
TEST_F(Doctor, DamagedManifestAndMissingPack) {
  auto ch = manifest::OpenChannel(*platform::readFile(channelFile()), keys);
  ASSERT_TRUE(ch) << ch.error().text();
  const std::string linuxManifest = store::ManifestPath("game", ch->Builds["linux64"].Manifest);
  std::string winPack;
  {
    auto data =
        platform::readFile(store / store::ManifestPath("game", ch->Builds["win64"].Manifest));
    ASSERT_TRUE(data);
    auto m = manifest::Decode(*data, ch->Builds["win64"].Manifest);
    ASSERT_TRUE(m) << m.error().text();
    // The pack's name is known only from the decoded manifest, so it is looked up while the store
    // is still whole.
    winPack = store::PackPath("game", m->Packs.back());
  }
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string found;  // after "problem: "
  };
  const std::vector<Case> cases = {
      {"manifest altered",
       [&](const fs::path& root) {
         std::string text(asText(*platform::readFile(root / linuxManifest)));
         // Flips one bit in the middle and keeps the length, so the size says nothing and the
         // content itself has to be checked.
         text[text.size() / 2] ^= 0x20;
         vorn::testing::writeFile(root / linuxManifest, text);
       },
       linuxManifest + " on {} (build 1 for linux64): "},
      {"pack missing", [&](const fs::path& root) { fs::remove(root / winPack); },
       winPack + " does not exist on {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp / ("store-" + c.name);
    // Each case damages its own copy, so that one fault does not carry over into the next case.
    fs::copy(store, root, fs::copy_options::recursive);
    c.damage(root);
    auto nginx = Nginx::start(root, {.serverConfig = kWellServed});
    ASSERT_TRUE(nginx) << nginx.error().text();
    // The same damage is looked for through the server and in the folder behind it, and only the
    // address in the text may differ.
    for (const std::string& source : {(*nginx)->url(), root.string()}) {
      SCOPED_TRACE(source);
      Outcome r = doctor(source, checkAll());
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("problem: " + fmt::format(fmt::runtime(c.found), source)),
                std::string::npos)
          << r.out;
    }
  }
}

// Uses a server of the tests' own, because these answers contradict themselves in ways that a
// working nginx would not produce.
TEST_F(Doctor, ServersThatLie) {
  struct Case {
    std::string name;
    StoreFaults faults;
    std::string found;
  };
  // The shifted range must be caught by its Content-Range, and the age of 120 must be reported
  // although the doctor asked caches not to answer from their copy.
  const std::vector<Case> cases = {
      {"wrong Content-Range", {.shiftRange = 1}, "the server sent bytes "},
      {"channel from a cache", {.channelAge = "120"}, "came out of a cache 120 seconds old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(storeServer(store, c.faults));
    Outcome r = doctor(srv.url(), checkAll());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("problem: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
  }
  // The same server telling the truth has nothing to be told.
  RawServer honest(storeServer(store, {}));
  Outcome r = doctor(honest.url(), checkAll());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, honest.url() + ": no findings\n");
}

// Store folders: the products it holds, a missing channel, keys that did not
// sign it, and a check without keys that says what it left out.
TEST_F(Doctor, StoreFolderAndUsage) {
  // A second product makes the listing show more than one name; runDir sorts them, so "game, tool"
  // can be compared as fixed text.
  publishBuild({{"bin/game", "tool\n"}}, "1", "tool");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string found;
  };
  // A well-formed key that signed nothing in this store: it passes the parsing of --keys and fails
  // only when the signature is checked.
  auto otherKey = manifest::PublicKeyText(manifest::PublicOf(*manifest::GenerateKey()));
  // Leaving out the channel makes a folder run check every channel it finds, which an HTTP run
  // cannot do, as it has no way to list them.
  const std::vector<Case> cases = {
      {"products", {}, 0, "note: " + store.string() + " holds the products: game, tool\n"},
      {"every channel", {"--product", "game", "--keys", pubText}, 0, ": no findings\n"},
      {"no keys",
       {"--product", "game", "--channel", "stable"},
       0,
       "note: game/channels/stable.json: the signature was not checked against trusted keys"},
      {"other keys",
       {"--product", "game", "--channel", "stable", "--keys", otherKey},
       1,
       "problem: game/channels/stable.json on " + store.string() +
           ": channel: signature not valid for any trusted key"},
      {"missing channel",
       {"--product", "game", "--channel", "beta"},
       1,
       "problem: channel game/beta does not exist on " + store.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = doctor(store.string(), c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
  }

  // A trust file has nothing to do with a folder.
  Outcome ca = doctor(store.string(), {"--ca-file", (tmp / "ca.pem").string()});
  // Status 1 with the reason on standard error, unlike the usage errors below, which give 2.
  EXPECT_EQ(ca.code, 1) << ca.out;
  EXPECT_NE(ca.err.find("vornctl: --ca-file is for https:// stores"), std::string::npos) << ca.err;

  // Bad usage is status 2 and says why.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor"},
        {"doctor", "--source", store.string(), "--channel", "stable"},
        {"doctor", "--source", store.string(), "--keys", "not-a-key"},
        {"doctor", "--source", store.string(), "extra"}}) {
    Outcome r = run(args);
    // The last argument is printed on failure to tell the cases apart, as they have no names.
    EXPECT_EQ(r.code, 2) << args.back() << r.err;
    EXPECT_NE(r.err.find("usage: vornctl doctor"), std::string::npos) << r.err;
  }
}

TEST(ChannelCaching, SharedCacheLifetime) {
  // The same moment as the Date used in the cases, so the sums come out alike whether the header
  // or the time of the check counts.
  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<int64_t> seconds;
  };
  // Covers what the parser has to bear: names in any case, directives spread over two fields, a
  // quoted number, and a number that is none, which counts as stale. The order matters in
  // max-age=3600 with s-maxage=10, where the shared cache's own limit of 10 wins.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Last-Modified", "Sun, 06 Nov 1994 08:00:00 GMT"}}, std::nullopt},
      {{{"Cache-Control", "no-cache"}}, 0},
      {{{"Cache-Control", "public, max-age=86400, No-Store"}}, 0},
      {{{"Cache-Control", "private, max-age=3600"}}, 0},
      {{{"Cache-Control", "max-age=30"}}, 30},
      {{{"cache-control", "public"}, {"Cache-Control", "max-age=\"600\""}}, 600},
      {{{"Cache-Control", "max-age=3600, s-maxage=10"}}, 10},
      {{{"Cache-Control", "max-age=soon"}}, 0},
      // max-age wins over Expires.
      {{{"Cache-Control", "max-age=5"}, {"Expires", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 5},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Expires", "Mon, 07 Nov 1994 08:49:37 GMT"}},
       86400},
      // Without a Date the time of the check counts.
      {{{"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 3600},
      {{{"Expires", "0"}}, 0},
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Expires", "Sat, 01 Jan 1994 00:00:00 GMT"}},
       0},
  };
  for (const Case& c : cases) {
    net::Headers h;
    std::string trace;
    for (const auto& [k, v] : c.fields) {
      // Add keeps both fields when a name is repeated, which the case with two Cache-Control
      // fields depends on.
      h.Add(k, v);
      trace += k + ": " + v + "; ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(SharedCacheLifetime(h, now).Seconds, c.seconds);
  }
}

TEST(HTTPDate, Parses) {
  // 784111777 is the example date counted by hand: 9075 days and 31777 seconds.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // The wrong zone and the unknown month have the right length and fail on their content. The
  // older form with a full weekday and a two-digit year is 30 characters long and fails on its
  // length.
  for (std::string_view bad : {"0", "", "Sun, 06 Nov 1994 08:49:37 UTC",
                               "Sun, 06 Xyz 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorn::vornctl::test
