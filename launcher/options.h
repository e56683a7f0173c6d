// The launcher's command line: its options, their syntax and the exit
// statuses of the start.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace vorn::launcher {

inline constexpr int kExitOK = 0;       // normal end, help
inline constexpr int kExitFailure = 1;  // brand, page tree or shell failed
inline constexpr int kExitUsage = 2;    // an undefined option or a malformed value

struct Options {
  std::string source = {};    // store URL or directory, above the brand and settings
  bool uninstall = false;     // remove the launcher
  bool portable = false;      // never install the launcher
  std::string profile = {};   // folder for settings, caches and the default game folder
  std::string api = {};       // account service, replacing the brand's
  std::string shell = {};     // "native", "browser" or "headless"; empty: the best that runs here
  bool noOpen = false;        // the browser shell opens no window and prints the address
  std::string brandDir = {};  // a publisher's brand folder over the built-in brand

  bool operator==(const Options&) const = default;
};

// The shells the option "shell" may name.
inline constexpr std::string_view kShellNames[] = {"native", "browser", "headless"};

struct CommandLine {
  Options options;
  bool help = false;  // -h or -help: print the option list and end
};

// Parses the arguments after the program path. An option has one or two
// leading dashes; a text option takes its value after "=" or as the next
// argument; a switch stands alone or takes "=true" / "=false". Parsing stops
// at the first argument that is not an option and after a bare "--"; what
// follows is ignored. Errors are the parser's message for the user; a shell
// name other than kShellNames is one.
Result<CommandLine> parseOptions(std::span<const std::string> args);

// The list of options with their help texts.
std::string optionsHelp();

// What the entry does with its command line: go on with `run`, or end with
// `status` after writing `out` to the standard output and `err` to the
// standard error stream. A profile switches portable on.
struct Start {
  std::optional<Options> run;
  int status = kExitOK;
  std::string out;
  std::string err;
};
Start readCommandLine(std::span<const std::string> args);

// The line written to the standard error stream before ending with
// kExitFailure: local date and time, a blank and the error's text.
std::string failureLine(const Error& err, const platform::LocalTime& now);

}  // namespace vorn::launcher
