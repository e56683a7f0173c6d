#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"

using namespace vorn;
namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vorn-platform-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PlatformTest, MissingFileIsNotExist) {
  auto r = platform::readFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::ErrNotExist));
  EXPECT_NE(r.error().text().find("nope"), std::string::npos);
  EXPECT_TRUE(is(platform::stat(dir / "nope").error(), platform::ErrNotExist));
}

TEST_F(PlatformTest, AtomicWriteReplacesAndLeavesNoTemp) {
  auto p = dir / "state.json";
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("first")));
  ASSERT_TRUE(platform::writeFileAtomic(p, asBytes("second")));
  EXPECT_EQ(asText(*platform::readFile(p)), "second");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  // A folder in the way: the write fails and the temp file is gone.
  fs::create_directory(dir / "busy");
  EXPECT_FALSE(platform::writeFileAtomic(dir / "busy", asBytes("x")));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

TEST_F(PlatformTest, PositionalReadsAndWrites) {
  auto f = platform::File::open(dir / "f", platform::OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAt(asBytes("world"), 6));
  ASSERT_TRUE(f->writeAt(asBytes("hello "), 0));
  EXPECT_EQ(*f->size(), 11);
  Bytes buf(5);
  EXPECT_EQ(*f->readAt(buf, 6), 5u);
  EXPECT_EQ(asText(buf), "world");
  EXPECT_EQ(*f->readAt(buf, 11), 0u);
  ASSERT_TRUE(f->truncate(5));
  EXPECT_EQ(asText(*platform::readFile(dir / "f")), "hello");
}
