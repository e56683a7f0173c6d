// The install engine against real web servers that nobody on the project
// wrote, standing as publishers host stores: nginx, lighttpd and BusyBox's
// httpd serving the store folder, and nginx's cache in front of an nginx origin, as a CDN
// stands in front of a store. Through each: a fresh install, an update after
// the channel moved, and a repair, each byte-identical to what was published.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install/install.h"
#include "net/http.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tests/support/publish_build.h"
#include "tests/support/static_server.h"
#include "tests/support/support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Files;

constexpr const char* kProduct = "frost";
constexpr const char* kChannel = "stable";
constexpr const char* kPlatform = "linux64";

// One request as a server logged it: the request line, the status and, in
// front of a cache, the cache status ("HIT", "MISS", ...; "" elsewhere).
struct Logged {
  std::string request;
  int status = 0;
  std::string cache;
};

// Reads the fixtures' formats: nginx's `serial n "request" status proto
// [cache]` and the other static servers' `"request" status`.
Logged parseLine(const std::string& line) {
  Logged l;
  size_t open = line.find('"');
  size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (close == std::string::npos) return l;
  l.request = line.substr(open + 1, close - open - 1);
  std::vector<std::string> rest;
  std::string word;
  for (size_t i = close + 1; i <= line.size(); i++) {
    if (i == line.size() || line[i] == ' ') {
      if (!word.empty()) rest.push_back(word);
      word.clear();
    } else {
      word += line[i];
    }
  }
  if (!rest.empty()) l.status = std::atoi(rest[0].c_str());
  if (rest.size() >= 3) l.cache = rest[2];
  return l;
}

bool asks(const Logged& l, std::string_view folder) {
  return l.request.find(fmt::format("/{}/{}/", kProduct, folder)) != std::string::npos;
}

// A log reader: every line so far, waiting (a few seconds at most) until
// there are at least `atLeast`.
using LogFn = std::function<std::vector<std::string>(size_t atLeast)>;

// A store as players reach it: `url` is what they are given; the
// publisher's files land at `originUrl` (the same server unless a cache
// stands in front). `frontLog` is set only for a cache.
struct Hosting {
  std::string url, originUrl;
  LogFn log, originLog, frontLog;
  std::vector<std::shared_ptr<void>> servers;  // kept running while in use
};

struct Row {
  std::string name;
  std::function<Result<Hosting>(const fs::path& store)> start;
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

template <class Server>
LogFn logOf(std::shared_ptr<Server> s) {
  return [s](size_t atLeast) { return s->accessLog(atLeast); };
}

// A store served by one server alone: players and the publisher reach the same.
template <class Server>
Hosting alone(std::shared_ptr<Server> s) {
  Hosting h;
  h.url = h.originUrl = s->url();
  h.log = h.originLog = logOf(s);
  h.servers = {s};
  return h;
}

Result<Hosting> plainNginx(const fs::path& store) {
  return alone(std::shared_ptr<testing::Nginx>(VORN_TRY(testing::Nginx::start(store))));
}

template <testing::StaticServer::Kind kind>
Result<Hosting> plainStatic(const fs::path& store) {
  return alone(
      std::shared_ptr<testing::StaticServer>(VORN_TRY(testing::StaticServer::start(kind, store))));
}

Result<Hosting> cachedNginx(const fs::path& store) {
  std::shared_ptr<testing::Nginx> origin = VORN_TRY(testing::Nginx::start(store));
  std::shared_ptr<testing::Nginx> front =
      VORN_TRY(testing::Nginx::start(store, {.cacheFrontOf = origin->url()}));
  Hosting h;
  h.url = front->url();
  h.originUrl = origin->url();
  h.log = h.frontLog = logOf(front);
  h.originLog = logOf(origin);
  h.servers = {origin, front};
  return h;
}

// Counts the engine's requests, so that a test knows how many log lines to
// wait for.
class CountingSource final : public store::Source {
 public:
  explicit CountingSource(std::shared_ptr<store::Source> inner) : inner_(std::move(inner)) {}
  Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) override {
    requests++;
    return inner_->Open(ctx, name, limit);
  }
  Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off, int64_t n) override {
    requests++;
    if (off > 0) insidePacks++;
    return inner_->Range(ctx, name, off, n);
  }
  std::string String() const override { return inner_->String(); }
  std::atomic<size_t> requests{0};
  std::atomic<size_t> insidePacks{0};  // ranges that start past a pack's first byte

 private:
  std::shared_ptr<store::Source> inner_;
};

std::string slurp(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : std::string("<unreadable>");
}

// Every regular file below `dir` outside the engine's state folder.
Files readTree(const fs::path& dir) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".vorn-launcher") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[it->path().lexically_relative(dir).generic_string()] = slurp(it->path());
  }
  return out;
}

// Names of files whose content differs, for a readable failure.
std::string differences(const Files& got, const Files& want) {
  std::string out;
  for (auto& [path, data] : want) {
    auto it = got.find(path);
    if (it == got.end())
      out += " missing:" + path;
    else if (it->second != data)
      out += " differs:" + path;
  }
  for (auto& [path, data] : got)
    if (!want.contains(path)) out += " extra:" + path;
  return out.empty() ? " none" : out;
}

std::string prose(size_t n, int seed) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += fmt::format("line {} of part {}\n", i % 97, seed);
  s.resize(n);
  return s;
}

class Interop : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    store_ = tmp_ / "store";
    fs::create_directories(store_);
    key_ = *manifest::GenerateKey();
    auto h = GetParam().start(store_);
    if (!h && is(h.error(), testing::ErrNotInstalled)) GTEST_SKIP() << h.error().text();
    ASSERT_TRUE(h) << h.error().text();
    hosting_ = std::move(*h);
  }

  publish::Summary publish(const std::string& build, const Files& files) {
    publish::Options o;
    o.Store = store_;
    o.Key = key_;
    o.Product = kProduct;
    o.Channel = kChannel;
    o.Platform = kPlatform;
    o.Build = build;
    o.Version = build;
    o.Exe = "bin/game";
    // Small chunks and packs: a few MiB make hundreds of chunks in a dozen
    // packs, so requests start in the middle of packs.
    o.Params = chunker::Params{1024, 4096, 16384};
    o.PackTarget = 256 * 1024;
    fs::path src = tmp_ / ("src" + build);
    return testing::publishBuild(o, src, files, {"bin/game"});
  }

  // Waits until the origin serves the channel file as it now is in the
  // store folder: a publisher's upload has landed when its server says so,
  // and some servers go on serving a replaced file for a moment.
  void waitPublished() {
    std::string want = slurp(store_ / store::ChannelPath(kProduct, kChannel));
    std::string url = hosting_.originUrl + "/" + store::ChannelPath(kProduct, kChannel);
    net::Client client;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      (hosting_.originUrl == hosting_.url ? asked_ : askedOrigin_)++;
      auto r = client.Get(Context::background(), url);
      if (r && r->StatusCode == 200) {
        auto body = net::ReadAll(*r->Body);
        if (body && asText(*body) == want) return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the origin never served the new channel file";
  }

  struct Run {
    Result<install::Outcome> outcome;
    std::vector<std::string> log;  // the engine's log lines
    size_t requests = 0, insidePacks = 0;
  };

  Run update(const fs::path& dir, bool repair = false) {
    auto src = store::Open(hosting_.url, "");
    EXPECT_TRUE(src) << src.error().text();
    if (!src) return {fail(src.error()), {}, 0, 0};
    auto counting = std::make_shared<CountingSource>(*src);
    install::Options o;
    o.Dir = dir;
    o.Source = counting;
    o.Product = kProduct;
    o.Channel = kChannel;
    o.Platform = kPlatform;
    o.Keys = {manifest::PublicOf(key_)};
    o.Repair = repair;
    o.Workers = 8;
    // Many ranged requests at once, each a few dozen chunks.
    o.MaxSpan = 64 * 1024;
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    o.Log = [lines, mu](const std::string& l) {
      std::lock_guard lk(*mu);
      lines->push_back(l);
    };
    auto r = install::Update(Context::background(), o);
    asked_ += counting->requests;
    return {std::move(r), *lines, counting->requests.load(), counting->insidePacks.load()};
  }

  testing::TempDir tmp_;
  fs::path store_;
  manifest::PrivateKey key_;
  Hosting hosting_;
  // Requests sent so far to the server players reach, so that a test can
  // wait until its log holds all of them (lighttpd writes its log late).
  size_t asked_ = 0;
  size_t askedOrigin_ = 0;  // and, past a cache, sent to the origin directly
};

// The engine's log, for failure messages.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += "\n  " + l;
  return out;
}

TEST_P(Interop, InstallUpdateAndRepairAreByteIdentical) {
  Files v1 = {
      {"bin/game", "#!/bin/sh\necho frost\n"},
      {"data/big.pak", testing::patternBytes(3 << 20, 7)},
      {"data/text/readme.txt", prose(600 * 1024, 1)},
      {"data/levels/01.lvl", testing::patternBytes(200 * 1024, 8)},
      {"data/empty.cfg", ""},
  };
  publish("1", v1);
  ASSERT_NO_FATAL_FAILURE(waitPublished());

  fs::path game = tmp_ / "game";
  Run r = update(game);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text() << joined(r.log);
  EXPECT_EQ(r.outcome->Build, "1");
  EXPECT_GT(r.outcome->Downloaded, 0);
  for (auto& l : r.log) EXPECT_EQ(l.find("retrying"), std::string::npos) << l;
  Files got = readTree(game);
  EXPECT_TRUE(got == v1) << "differences:" << differences(got, v1);

  if (hosting_.frontLog) {
    // A second player installs the same build: manifest and packs come from
    // the cache, while the channel still reaches the origin.
    // The origin has had the publisher's checks and what the cache passed
    // on: one request for each answer that was not a HIT.
    auto originAsked = [&] {
      auto front = hosting_.frontLog(asked_);
      EXPECT_EQ(front.size(), asked_);
      size_t n = askedOrigin_;
      for (auto& line : front)
        if (parseLine(line).cache != "HIT") n++;
      return n;
    };
    size_t frontMark = asked_;
    size_t originMark = originAsked();
    ASSERT_EQ(hosting_.originLog(originMark).size(), originMark);
    Run again = update(tmp_ / "game2");
    ASSERT_TRUE(again.outcome) << again.outcome.error().text() << joined(again.log);
    EXPECT_EQ(readTree(tmp_ / "game2"), v1);
    auto front = hosting_.frontLog(asked_);
    ASSERT_EQ(front.size(), asked_);
    int channels = 0, objects = 0;
    for (size_t i = frontMark; i < front.size(); i++) {
      Logged l = parseLine(front[i]);
      if (asks(l, "channels")) {
        channels++;
        EXPECT_NE(l.cache, "HIT") << "the channel came from the cache: " << front[i];
      } else if (asks(l, "manifests") || asks(l, "packs")) {
        objects++;
        EXPECT_EQ(l.cache, "HIT") << front[i];
      }
    }
    EXPECT_EQ(channels, 1);
    EXPECT_GT(objects, 1);
    int atOrigin = 0;
    size_t originNow = originAsked();
    auto origin = hosting_.originLog(originNow);
    ASSERT_EQ(origin.size(), originNow);
    for (size_t i = originMark; i < origin.size(); i++) {
      Logged l = parseLine(origin[i]);
      if (asks(l, "channels")) atOrigin++;
      EXPECT_FALSE(asks(l, "manifests") || asks(l, "packs"))
          << "the cache passed on: " << origin[i];
    }
    EXPECT_EQ(atOrigin, 1) << "the channel read did not reach the origin";
  }

  // The channel moves to build 2: a few bytes changed in the middle of the
  // big file, a file dropped, one added, text grown.
  Files v2 = v1;
  v2["data/big.pak"].replace(1500000, 16, "sixteen new byte");
  v2.erase("data/levels/01.lvl");
  v2["data/levels/02.lvl"] = testing::patternBytes(150 * 1024, 9);
  v2["data/text/readme.txt"] += prose(20 * 1024, 2);
  auto s2 = publish("2", v2);
  ASSERT_NO_FATAL_FAILURE(waitPublished());

  r = update(game);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text() << joined(r.log);
  ASSERT_EQ(r.outcome->Build, "2")
      << "the update stayed on build " << r.outcome->Build
      << (hosting_.frontLog ? ": the channel was answered from the cache" : "");
  EXPECT_FALSE(r.outcome->UpToDate);
  // Only what changed came over the network: far less than the build.
  EXPECT_GT(r.outcome->Downloaded, 0);
  EXPECT_LT(r.outcome->Downloaded, s2.Stored / 2);
  for (auto& l : r.log) EXPECT_EQ(l.find("retrying"), std::string::npos) << l;
  got = readTree(game);
  EXPECT_TRUE(got == v2) << "differences:" << differences(got, v2);

  // Damage: bytes overwritten in the middle of the big file (size kept),
  // a file deleted. A repair fetches their chunks as ranges from inside
  // packs.
  {
    std::string big = v2["data/big.pak"];
    big.replace(2200000, 100, std::string(100, 'x'));
    testing::writeFile(game / "data/big.pak", big);
    fs::remove(game / "data/levels/02.lvl");
  }
  size_t mark = hosting_.log(asked_).size();
  ASSERT_EQ(mark, asked_);
  r = update(game, true);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text() << joined(r.log);
  EXPECT_EQ(r.outcome->Build, "2");
  EXPECT_GT(r.outcome->Downloaded, 0);
  for (auto& l : r.log) EXPECT_EQ(l.find("retrying"), std::string::npos) << l;
  got = readTree(game);
  EXPECT_TRUE(got == v2) << "differences:" << differences(got, v2);

  // The repair's pack reads were byte ranges that the server answered as
  // such, at least one of them from inside a pack.
  EXPECT_GE(r.insidePacks, 1u);
  auto lines = hosting_.log(asked_);
  ASSERT_EQ(lines.size(), asked_);
  int ranged = 0;
  for (size_t i = mark; i < lines.size(); i++) {
    Logged l = parseLine(lines[i]);
    if (!asks(l, "packs")) continue;
    EXPECT_EQ(l.status, 206) << lines[i];
    ranged++;
  }
  EXPECT_GE(ranged, 1);
}

// What the cache in front is: request headers that ask for a fresh answer
// do not get one, a new query string does. So a channel read gets through
// such a cache only by its URL.
TEST(CacheFront, OnlyANewURLGetsPastIt) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "frost/channels/stable.json", "{\"seq\":1}");
  auto h = cachedNginx(tmp.path());
  if (!h && is(h.error(), testing::ErrNotInstalled)) GTEST_SKIP() << h.error().text();
  ASSERT_TRUE(h) << h.error().text();
  net::Client client;
  auto get = [&](const std::string& query, std::vector<net::Headers::Field> headers) {
    net::Request req;
    req.URL = h->url + "/frost/channels/stable.json" + query;
    for (auto& f : headers) req.Header.Add(f.name, f.value);
    auto r = client.Do(Context::background(), req);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return std::string();
    EXPECT_EQ(r->StatusCode, 200);
    auto body = net::ReadAll(*r->Body);
    return body ? std::string(asText(*body)) : std::string();
  };
  ASSERT_EQ(get("", {}), "{\"seq\":1}");
  // Replaced at the origin, as a publisher replaces it.
  testing::writeFile(tmp / "frost/channels/stable.tmp", "{\"seq\":2}");
  fs::rename(tmp / "frost/channels/stable.tmp", tmp / "frost/channels/stable.json");

  struct Case {
    std::string query;
    std::vector<net::Headers::Field> headers;
    std::string want, cache;
  } cases[] = {
      {"", {}, "{\"seq\":1}", "HIT"},
      {"", {{"Cache-Control", "no-cache"}}, "{\"seq\":1}", "HIT"},
      {"", {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}, "{\"seq\":1}", "HIT"},
      {"", {{"Cache-Control", "no-store, max-age=0"}}, "{\"seq\":1}", "HIT"},
      {"?fresh=1", {}, "{\"seq\":2}", "MISS"},
      {"?fresh=2", {{"Cache-Control", "no-cache"}}, "{\"seq\":2}", "MISS"},
  };
  size_t n = 1;  // the first read above
  ASSERT_EQ(h->frontLog(n).size(), n);
  for (auto& c : cases) {
    std::string what = c.query;
    for (auto& f : c.headers) what += " " + f.name + ": " + f.value;
    EXPECT_EQ(get(c.query, c.headers), c.want) << what;
    auto lines = h->frontLog(++n);
    ASSERT_EQ(lines.size(), n);
    EXPECT_EQ(parseLine(lines.back()).cache, c.cache) << what << ": " << lines.back();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Interop,
    ::testing::Values(Row{"nginx", plainNginx},
                      Row{"lighttpd", plainStatic<testing::StaticServer::Kind::Lighttpd>},
                      Row{"busybox_httpd", plainStatic<testing::StaticServer::Kind::BusyBox>},
                      Row{"nginx_cache_in_front_of_nginx", cachedNginx}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
