// Builds published into a test store with the project's own publisher, so
// that engine, tool and launcher tests install what publishers really make.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "publish/publish.h"

namespace vorn::testing {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // manifest path -> content

// Writes `files` into the folder `src` (paths in `exec` executable, the rest
// not), then publishes that folder with `o`, whose Source is set to `src`. A
// failed publish is a test failure and returns an empty summary.
publish::Summary publishBuild(publish::Options o, const fs::path& src, const Files& files,
                              const std::set<std::string>& exec = {});

// The manifest of a published build, read back from the store and decoded;
// a test failure and an empty manifest when that fails.
manifest::Manifest manifestOf(const fs::path& store, std::string_view product,
                              const publish::Summary& s);

// A small game ("bin/game" and a 5,000-byte pack) published from `root`/src
// into `root`/store as product "frost" on channel "stable" for linux64, then
// installed by the engine into `game`. A failure is a test failure.
void installSmallGame(const fs::path& root, const fs::path& game);

}  // namespace vorn::testing
