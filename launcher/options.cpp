/*
 * Turns the program's arguments into options to run with, or into a text and an exit status to end
 * with. One table drives both sides: parseOptions looks names up in it and stores values through
 * its member pointers, and optionsHelp prints it row by row. readCommandLine joins the two, adding
 * the help text to a parse error.
 */
#include "launcher/options.h"

#include <fmt/format.h>

#include "launcher/log.h"

namespace vorn::launcher {

namespace {

struct OptionDef {
  std::string_view name;
  bool isSwitch;
  std::string_view help;
  // A row sets the pointer that fits isSwitch, `flag` for a switch and `text` otherwise;
  // parseOptions follows it without a null test.
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  std::string_view valueName = "TEXT";  // a text option's value in the help
};

// The row order is the order of the help text.
const OptionDef kOptions[] = {
    {"source", false, "store URL or directory (testing; overrides the brand and settings)",
     &Options::source, nullptr},
    {"uninstall", true, "remove the launcher (and optionally the game)", nullptr,
     &Options::uninstall},
    {"portable", true, "run from here, do not install the launcher", nullptr, &Options::portable},
    {"profile", false, "keep settings, caches and the default game folder here (tests)",
     &Options::profile, nullptr},
    {"api", false, "account backend URL (testing; overrides the brand)", &Options::api, nullptr},
    {"shell", false,
     "window to run: native, browser or headless (default: native where a display is)",
     &Options::shell, nullptr, "NAME"},
    {"no-open", true, "browser shell: open no window, print the page's address", nullptr,
     &Options::noOpen},
    {"brand", false, "run with this brand folder instead of the built-in brand", &Options::brandDir,
     nullptr, "DIR"},
};

bool knownShell(std::string_view name) {
  for (auto s : kShellNames) {
    if (s == name) return true;
  }
  return false;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

Result<CommandLine> parseOptions(std::span<const std::string> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option ("-" alone neither)
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad option syntax: {}", arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may contain more of them: "source=a=b" gives "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      // Returns at once: later arguments are not read and the shell name is not checked, but an
      // error further left has already won.
      if (name == "h" || name == "help") {
        cl.help = true;
        return cl;
      }
      return fail(fmt::format("option provided but not defined: -{}", name));
    }
    if (def->isSwitch) {
      bool on = true;
      if (value) {
        if (*value == "true") {
          on = true;
        } else if (*value == "false") {
          on = false;
        } else {
          return fail(fmt::format("invalid value {} for switch -{}: use true or false",
                                  quote(*value), name));
        }
      }
      // A repeated option overwrites the earlier one, so "-portable -portable=false" ends up off.
      cl.options.*(def->flag) = on;
      continue;
    }
    // Tests for a missing value, not an empty one: "-source=" stores an empty string and leaves
    // the next argument alone.
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("option needs an argument: -{}", name));
      value = args[++i];
    }
    cl.options.*(def->text) = std::string(*value);
  }
  // Checked after the loop, so the last -shell counts; an empty name passes as not chosen.
  if (!cl.options.shell.empty() && !knownShell(cl.options.shell)) {
    return fail(fmt::format("invalid value {} for -shell: use native, browser or headless",
                            quote(cl.options.shell)));
  }
  return cl;
}

std::string optionsHelp() {
  std::string out = "Usage: vorn-launcher [options]\n\nOptions:\n";
  for (const auto& o : kOptions) {
    std::string head =
        o.isSwitch ? fmt::format("-{}", o.name) : fmt::format("-{} {}", o.name, o.valueName);
    // Pads to 16 columns: "-source TEXT" has 12 characters and gets 4 blanks. A longer head is not
    // cut but shifts its help text.
    out += fmt::format("  {:<16}{}\n", head, o.help);
  }
  return out;
}

Start readCommandLine(std::span<const std::string> args) {
  Start s;
  auto cl = parseOptions(args);
  if (!cl) {
    s.status = kExitUsage;
    s.err = cl.error().text() + "\n" + optionsHelp();
    return s;
  }
  if (cl->help) {
    s.status = kExitOK;
    s.out = optionsHelp();
    return s;
  }
  Options o = cl->options;
  // Applied after parsing, so a profile wins even over "-portable=false".
  if (!o.profile.empty()) o.portable = true;
  s.run = std::move(o);
  return s;
}

std::string failureLine(const Error& err, const platform::LocalTime& now) {
  return logLine(now, err.text());
}

}  // namespace vorn::launcher
