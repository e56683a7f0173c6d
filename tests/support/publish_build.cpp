#include "tests/support/publish_build.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "store/store.h"
#include "tests/support/support.h"

namespace vorn::testing {

publish::Summary publishBuild(publish::Options o, const fs::path& src, const Files& files,
                              const std::set<std::string>& exec) {
  for (auto& [path, data] : files) {
    writeFile(src / path, data);
    fs::permissions(src / path, exec.contains(path) ? fs::perms(0755) : fs::perms(0644));
  }
  o.Source = src;
  auto s = publish::Publish(o);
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

}  // namespace vorn::testing
