// Seams of the engine for its tests and for test builds of the tools. Not
// part of what the engine offers its users, so kept out of Options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "platform/platform.h"

namespace vorn::install {

struct Hooks {
  // Free bytes of the game folder's volume; freeSpaceOfFolder when unset.
  // Tests replace it to probe the space check.
  std::function<vorn::Result<int64_t>(const fs::path&)> DiskFree;
  // Called with the manifest path of each rebuilt file just before it
  // replaces the installed one, so a test can hold a run in mid-swap.
  std::function<void(const std::string&)> BeforeSwap;
  // Called with the step ("stage", "swap", "stamp", "remove") and the
  // manifest path of each file as a worker takes it up, so that a test can
  // stop a run at any point of the per-file work.
  std::function<void(std::string_view, const std::string&)> EachFile;
  // Called once the verify phase has decided what to stage, before anything
  // is copied, so that a test can change a source behind the engine's back.
  std::function<void()> AfterVerify;
  // True: the copy phase reads, hashes and writes every chunk itself instead
  // of moving verified ranges inside the system.
  bool PlainCopy = false;
  // Told of every range the copy phase moved without reading it, and how.
  std::function<void(platform::CopyWay, int64_t bytes)> Copied;
  // Flushes the file system of the staging folder, given a handle on that
  // folder: the flushes while staged files are written and the one before
  // the swap. platform::syncFiles when unset.
  std::function<Status(const platform::File&)> Flush;
  // Bytes written between the flushes while staged files are written;
  // 32 MiB when zero or below.
  int64_t FlushEvery = 0;
};

// Update with hooks in place.
vorn::Result<Outcome> Update(const Context& ctx, const Options& o, const Hooks& hooks);

}  // namespace vorn::install
