// Test fixtures of the install engine: builds published into a temporary
// store with the project's own publisher, and a source wrapper that counts
// and steers requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/install.h"
#include "install/state.h"
#include "manifest/channel.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tests/support/publish_build.h"
#include "tests/support/support.h"

namespace vorn::install::test {

using namespace std::chrono_literals;
using vorn::testing::Files;

// Small chunks, so that a few hundred KiB make dozens of them.
inline constexpr chunker::Params kSmall{1024, 4096, 16384};

inline std::string randomText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text compresses, so its chunks are stored as Zstandard frames.
inline std::string proseText(size_t n, int seed) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += fmt::format("line {} of part {}\n", i % 89, seed);
  s.resize(n);
  return s;
}

inline std::string slurp(const fs::path& p) {
  auto b = platform::readFile(p);
  return b ? std::string(asText(*b)) : std::string("<unreadable>");
}

// Every regular file below `dir` outside the state folder.
inline Files readTree(const fs::path& dir) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == kStateDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[it->path().lexically_relative(dir).generic_string()] = slurp(it->path());
  }
  return out;
}

inline void setMTime(const fs::path& p, int64_t ns) {
  // The platform's call: the standard one keeps only whole seconds on Windows.
  ASSERT_TRUE(platform::setModTime(p, ns));
}

// Counts what the engine asks of a store and can fail or cancel on cue.
class CountingSource final : public store::Source {
 public:
  explicit CountingSource(std::shared_ptr<store::Source> inner) : inner_(std::move(inner)) {}

  vorn::Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) override {
    gets++;
    return inner_->Open(ctx, name, limit);
  }
  vorn::Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off,
                             int64_t n) override {
    {
      std::lock_guard lk(mu);
      ranges.push_back({std::string(name), off, n});
    }
    if (beforeRange) VORN_TRY(beforeRange(ranges.size()));
    auto s = VORN_TRY(inner_->Range(ctx, name, off, n));
    return Stream(std::make_unique<counted>(std::move(s), bytes));
  }
  std::string String() const override { return inner_->String(); }

  struct range {
    std::string name;
    int64_t off, n;
  };
  std::mutex mu;
  std::vector<range> ranges;
  std::atomic<int> gets{0};
  std::atomic<int64_t> bytes{0};
  // Called with the number of the request (from 1) before it is passed on.
  std::function<Status(size_t)> beforeRange;

 private:
  struct counted final : ReadCloser {
    counted(Stream s, std::atomic<int64_t>& n) : s_(std::move(s)), n_(n) {}
    vorn::Result<size_t> read(std::span<uint8_t> buf) override {
      auto n = VORN_TRY(s_->read(buf));
      n_ += static_cast<int64_t>(n);
      return n;
    }
    void close() override { s_->close(); }
    Stream s_;
    std::atomic<int64_t>& n_;
  };
  std::shared_ptr<store::Source> inner_;
};

// Progress reports as they came.
struct Recorder {
  std::mutex mu;
  std::vector<Progress> seen;
  std::function<void(const Progress&)> fn() {
    return [this](const Progress& p) {
      std::lock_guard lk(mu);
      seen.push_back(p);
    };
  }
  std::vector<std::string> phases() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& p : seen) {
      std::string name(PhaseName(p.Phase));
      if (out.empty() || out.back() != name) out.push_back(std::move(name));
    }
    return out;
  }
  Progress last() {
    std::lock_guard lk(mu);
    return seen.empty() ? Progress{} : seen.back();
  }
};

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    store = tmp / "store";
    key = *manifest::GenerateKey();
    keys = {manifest::PublicOf(key)};
  }

  // Publishes `files` (plus the launch program when missing) as the next
  // build of product/channel for `platform`. Paths in `exec` are executable.
  publish::Summary publishBuild(Files files, std::string build, std::string product = "game",
                                std::string platform = "linux64", std::set<std::string> exec = {},
                                std::string channel = "stable") {
    fs::path src = tmp / fmt::format("src-{}-{}-{}", product, platform, serial++);
    files.try_emplace("bin/game", "#!/bin/sh\necho game\n");
    publish::Options o;
    o.Store = store;
    o.Key = key;
    o.Product = product;
    o.Channel = channel;
    o.Platform = platform;
    o.Build = build;
    o.Version = "v" + build;
    o.Exe = "bin/game";
    o.Params = kSmall;
    return vorn::testing::publishBuild(o, src, files, exec);
  }

  manifest::Manifest manifestOf(const publish::Summary& s, const std::string& product = "game") {
    return vorn::testing::manifestOf(store, product, s);
  }

  fs::path channelFile(const std::string& product = "game", const std::string& channel = "stable") {
    return store / store::ChannelPath(product, channel);
  }

  // Signs the channel again with a higher sequence number and nothing else
  // changed, as a publisher's re-release of the same build would.
  void bumpChannel(const std::string& product = "game") {
    auto ch = manifest::OpenChannel(*platform::readFile(channelFile(product)), keys);
    ASSERT_TRUE(ch) << ch.error().text();
    ch->Seq++;
    auto signed_ = ch->Sign(key);
    ASSERT_TRUE(signed_);
    ASSERT_TRUE(platform::writeFileAtomic(channelFile(product), *signed_));
  }

  std::shared_ptr<store::Source> dirSource() {
    return std::make_shared<store::Dir>(store.string());
  }

  Options options(const fs::path& dir, std::shared_ptr<store::Source> src = nullptr) {
    Options o;
    o.Dir = dir;
    o.Source = src ? std::move(src) : dirSource();
    o.Product = "game";
    o.Channel = "stable";
    o.Platform = "linux64";
    o.Keys = keys;
    o.RetryBase = 1ms;
    return o;
  }

  // Sum of the stored sizes of chunks that `to` has and `from` lacks.
  static int64_t newStoredBytes(const manifest::Manifest& from, const manifest::Manifest& to) {
    std::set<manifest::Hash> have;
    for (auto& c : from.Chunks) have.insert(c.Hash);
    std::set<manifest::Hash> counted;
    int64_t n = 0;
    for (auto& c : to.Chunks) {
      if (!have.contains(c.Hash) && counted.insert(c.Hash).second) n += c.CSize;
    }
    return n;
  }

  vorn::testing::TempDir tmp;
  fs::path store;
  manifest::PrivateKey key;
  std::vector<manifest::PublicKey> keys;
  int serial = 0;
};

}  // namespace vorn::install::test
