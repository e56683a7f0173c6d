#include "launcher/remove.h"

#include <algorithm>
#include <string>
#include <vector>

#include "install/state.h"

namespace vorn::launcher {

namespace fs = std::filesystem;

void removeInstall(const fs::path& dirIn) {
  // A trailing separator would make every folder below look one longer.
  fs::path dir = dirIn;
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();

  auto loaded = install::LoadState(dir);
  if (!loaded || !loaded->manifest) return;  // no record of what we installed

  const size_t rootLen = dir.native().size();
  std::vector<fs::path> folders;
  for (const auto& f : loaded->manifest->Files) {
    fs::path p = dir / platform::pathFromUtf8(f.Path).make_preferred();
    std::error_code ec;
    fs::remove(p, ec);
    for (fs::path d = p.parent_path(); d.native().size() > rootLen; d = d.parent_path()) {
      folders.push_back(d);
    }
  }

  std::error_code ec;
  fs::remove_all(install::stateDir(dir), ec);

  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& d : folders) {
    // fs::remove deletes a folder only when it is empty.
    fs::remove(d, ec);
  }
  fs::remove(dir, ec);
}

}  // namespace vorn::launcher
