/*
 * Makes test stores with the real publisher and reads the results back. publishBuild writes a file
 * tree to disk and publishes it, and the summary it returns is what manifestOf needs to find that
 * build's manifest in the store. installSmallGame chains a publish with an engine update from the
 * same store.
 */
#include "tests/support/publish_build.h"

#include <gtest/gtest.h>

#include "install/install.h"
#include "platform/platform.h"
#include "store/store.h"
#include "tests/support/support.h"

namespace vorn::testing {

publish::Summary publishBuild(publish::Options o, const fs::path& src, const Files& files,
                              const std::set<std::string>& exec) {
  for (auto& [path, data] : files) {
    writeFile(src / path, data);
    // Both modes are set explicitly, so the umask has no say and a file rewritten in the same
    // folder can lose its executable bit again.
    fs::permissions(src / path, exec.contains(path) ? fs::perms(0755) : fs::perms(0644));
  }
  o.Source = src;
  auto s = publish::Publish(o);
  // The message is evaluated only when the check fails, so error() is not asked of a success.
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : publish::Summary{};
}

manifest::Manifest manifestOf(const fs::path& store, std::string_view product,
                              const publish::Summary& s) {
  auto raw = platform::readFile(store / store::ManifestPath(product, s.Manifest));
  EXPECT_TRUE(raw) << raw.error().text();
  if (!raw) return {};
  auto m = manifest::Decode(*raw, s.Manifest);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : manifest::Manifest{};
}

void installSmallGame(const fs::path& root, const fs::path& game) {
  fs::path store = root / "store";
  auto key = *manifest::GenerateKey();
  publish::Options o;
  o.Store = store;
  o.Key = key;
  o.Product = "frost";
  o.Channel = "stable";
  o.Platform = "linux64";
  o.Build = "1";
  o.Version = "1";
  o.Exe = "bin/game";
  o.Params = chunker::Params{1024, 4096, 16384};
  publishBuild(o, root / "src", {{"bin/game", "game"}, {"data/a.pak", std::string(5000, 'a')}});
  install::Options io;
  io.Dir = game;
  io.Source = std::make_shared<store::Dir>(store.string());
  io.Product = "frost";
  io.Channel = "stable";
  io.Platform = "linux64";
  // The engine gets the public half of the very key the build was published with.
  io.Keys = {manifest::PublicOf(key)};
  auto r = install::Update(Context::background(), io);
  // ASSERT_TRUE leaves only this function; the calling test goes on.
  ASSERT_TRUE(r) << r.error().text();
}

}  // namespace vorn::testing
