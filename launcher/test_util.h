// A scratch folder for one test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vorn::launcher {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("vorn-launcher-test-{}-{}", stamp, seq++);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The platform's removal: it also copes with read-only files and long
    // paths, where the standard one can fail or hang on Windows.
    (void)platform::removeAll(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::launcher
