// Removing a game installation: only what the launcher installed goes.
#pragma once

#include <filesystem>

namespace vorn::launcher {

// Deletes the files that the folder's stored manifest lists, then the state
// folder, then every folder that became empty, and `dir` itself if nothing is
// left. Files the build does not list (saved games, screenshots) survive with
// their folders. Without a readable stored manifest nothing is deleted. Every
// failure is ignored: a file in use simply stays.
void removeInstall(const std::filesystem::path& dir);

}  // namespace vorn::launcher
