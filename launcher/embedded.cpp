/*
 * Keeps a sorted map from paths to views of file bytes, so copying a tree or cutting out a folder
 * copies paths and views but no file contents. Bytes made at run time live in shared maps, and
 * each derived tree takes along the owners of its source, which keeps its views valid after the
 * source is gone.
 */
#include "launcher/embedded.h"

#include "platform/platform.h"

namespace vorn::launcher {

namespace {

Error notExist(std::string_view path) {
  return Error::wrapped("open " + std::string(path) + ": file does not exist",
                        platform::ErrNotExist);
}

}  // namespace

FileTree FileTree::fromStatic(const Entry* entries) {
  FileTree t;
  // A null table gives an empty tree; of two entries with the same path the first stays.
  for (const Entry* e = entries; e && e->path; ++e) t.files_.emplace(e->path, e->data);
  return t;
}

FileTree FileTree::fromMap(std::map<std::string, std::string> files) {
  FileTree t;
  // Moved to its final place before any view is taken, since views into `files` would dangle after
  // the return.
  auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  for (const auto& [path, data] : *owned) t.files_.emplace(path, data);
  t.owned_.push_back(std::move(owned));
  return t;
}

FileTree FileTree::overlay(std::string_view dir, std::map<std::string, std::string> files) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // "brand" and "brand/" both become "brand/"; "" stays empty and means the root.
  if (!prefix.empty()) prefix += '/';
  auto owned = std::make_shared<std::map<std::string, std::string>>();
  for (auto& [path, data] : files) owned->emplace(prefix + path, std::move(data));
  FileTree t = *this;
  for (const auto& [path, data] : *owned) t.files_.insert_or_assign(path, std::string_view(data));
  t.owned_.push_back(std::move(owned));
  return t;
}

Result<std::string_view> FileTree::readFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return fail(notExist(path));
  return it->second;
}

Result<FileTree> FileTree::sub(std::string_view dir) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The root is returned even when the tree is empty, without the error below.
  if (prefix.empty()) return *this;
  prefix += '/';
  FileTree t;
  t.owned_ = owned_;
  // Paths with the same prefix are neighbours in the sorted map, so the first mismatch ends the
  // search. The slash keeps "brand" from matching "brand2/x".
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    t.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (t.files_.empty()) return fail(notExist(dir));
  return t;
}

std::vector<std::string> FileTree::paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, _] : files_) out.push_back(path);
  return out;
}

}  // namespace vorn::launcher
