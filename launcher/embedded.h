// The read-only file tree carried inside the executable (the page, its fonts,
// images and the brand), built from the "frontend" folder at compile time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::launcher {

// A read-only map from "/"-separated paths to file bytes.
class FileTree {
 public:
  struct Entry {
    const char* path;  // nullptr ends a table
    std::string_view data;
  };

  FileTree() = default;
  // Views bytes with static storage, as the generated sources hold them.
  static FileTree fromStatic(const Entry* entries);
  // Owns its bytes (trees made at run time, in tests).
  static FileTree fromMap(std::map<std::string, std::string> files);

  // The bytes of the file at `path`. A missing file fails with
  // "open PATH: file does not exist", wrapping platform::ErrNotExist.
  Result<std::string_view> readFile(std::string_view path) const;

  // The tree below the folder `dir`, with paths relative to it. A folder that
  // holds no file fails like a missing file.
  Result<FileTree> sub(std::string_view dir) const;

  // This tree with `files` placed below the folder `dir` ("" for the root):
  // each replaces the file of the same path, the others stay.
  FileTree overlay(std::string_view dir, std::map<std::string, std::string> files) const;

  // All paths, sorted.
  std::vector<std::string> paths() const;

 private:
  // Every owned map whose bytes files_ views (an overlay adds one).
  std::vector<std::shared_ptr<const std::map<std::string, std::string>>> owned_;
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The page tree of this build, rooted at "frontend".
const FileTree& embeddedFiles();

}  // namespace vorn::launcher
