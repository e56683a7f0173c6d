/*
 * Runs removeInstall on a real folder tree and compares what is left with the exact set of paths
 * expected. install() fakes an installed build, put() adds files the build does not list, and
 * tree() takes the snapshot. A test installs first, then adds or damages files, then removes.
 * Comparing whole sets catches both a file wrongly deleted and a folder wrongly left.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "install/state.h"
#include "launcher/remove.h"
#include "manifest/manifest.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

class RemoveInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so that tests do not share files; an aborted run may have left
    // the folder behind, so it is cleared first.
    root = fs::temp_directory_path() /
           (std::string("vorn-remove-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dir = root / "game";
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(root); }

  void put(const std::string& rel, const std::string& content = "x") {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // Installs `files` as a build: the files on disk and the state folder with
  // the encoded manifest that lists them.
  void install(const std::vector<std::string>& files) {
    manifest::Manifest m;
    m.Product = "game";
    m.Platform = "linux64";
    m.Chunker = chunker::kDefaultParams;
    // removeInstall reads only each entry's path, so the other members hold plain values and the
    // files stay empty.
    for (const auto& f : files) {
      put(f, "");
      m.Files.push_back(manifest::File{f, 0, false, {}});
    }
    auto enc = m.Encode();
    ASSERT_TRUE(enc) << enc.error().text();
    install::State st;
    st.Product = "game";
    st.Manifest = enc->hash;
    ASSERT_TRUE(install::saveState(dir, st, std::span<const uint8_t>(enc->data)));
  }

  // Every path below root, relative to it.
  std::set<std::string> tree() {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      out.insert(fs::relative(e.path(), root).generic_string());
    }
    return out;
  }

  fs::path root, dir;
};

const std::vector<std::string> kBuild = {"bin/game", "data/a/b.bin", "data/c.txt", "readme.txt"};

}  // namespace

TEST_F(RemoveInstall, WithoutAReadableManifestNothingIsDeleted) {
  for (int variant = 0; variant < 3; variant++) {
    SCOPED_TRACE(variant);
    fs::remove_all(dir);
    install(kBuild);
    // The build's files stay on disk in all three variants; only the record of them is gone or
    // unusable.
    if (variant == 0) fs::remove_all(dir / ".vorn-launcher");               // never installed
    if (variant == 1) fs::remove(dir / ".vorn-launcher" / "manifest.vbm");  // manifest lost
    if (variant == 2) std::ofstream(dir / ".vorn-launcher" / "manifest.vbm") << "damaged";
    auto before = tree();
    launcher::removeInstall(dir);
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(RemoveInstall, PlayerFilesAndTheirFoldersSurvive) {
  install(kBuild);
  put("data/saves/slot1.sav", "progress");
  put("screenshot.png", "picture");
  launcher::removeInstall(dir);
  // bin and data/a became empty and went; data stays for the saves, and game for data and the
  // screenshot.
  EXPECT_EQ(tree(), (std::set<std::string>{"game", "game/data", "game/data/saves",
                                           "game/data/saves/slot1.sav", "game/screenshot.png"}));
}

TEST_F(RemoveInstall, AFolderHoldingOnlyTheBuildGoesEntirely) {
  install(kBuild);
  fs::remove(dir / "data/a/b.bin");  // already deleted by the player: its folder still goes
  // The trailing slash exercises the trimming at the start of removeInstall.
  launcher::removeInstall(dir.string() + "/");
  EXPECT_EQ(tree(), std::set<std::string>{});
}

TEST_F(RemoveInstall, AFileThatCannotBeDeletedKeepsItsFolders) {
  install(kBuild);
  // A non-empty folder where a listed file should be cannot be removed.
  fs::remove(dir / "data/c.txt");
  put("data/c.txt/inner", "kept");
  launcher::removeInstall(dir);
  // Removing the folder at data/c.txt fails quietly, so data and game are not empty and stay,
  // while the rest of the build goes.
  EXPECT_EQ(tree(), (std::set<std::string>{"game", "game/data", "game/data/c.txt",
                                           "game/data/c.txt/inner"}));
}
