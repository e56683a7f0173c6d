// vornctl: the publisher's and operator's tool. Exit status 0 on success, 1
// when the work fails, 2 on bad command-line syntax.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "install/hooks.h"
#include "install/install.h"
#include "install/progress.h"
#include "install/state.h"
#include "manifest/channel.h"
#include "manifest/manifest.h"
#include "net/http.h"
#include "platform/platform.h"
#include "publish/publish.h"
#include "store/store.h"
#include "tools/vornctl/doctor.h"
#include "tools/vornctl/install_ui.h"

namespace vorn::vornctl {
namespace {

namespace fs = std::filesystem;

// The usage texts are printed as an argument of "{}", never as a format string, so braces in them
// need no escaping. The command list is kept by hand beside the dispatch in run: a command added
// there needs its line here.
constexpr std::string_view kUsage = R"(usage: vornctl <command> [options] [arguments]

Commands:
  keygen KEYFILE              create a signing key and print its public key
  publish [options] DIR       publish a build folder into a store
  publish-launcher [options] PROGRAM
                              publish the launcher program as a brand's launcher
  inspect manifest FILE       check an encoded manifest and summarise it
  inspect channel FILE        verify a channel file and print it
  install [options]           install or update a game folder from a store
  status --dir DIR            show what a game folder holds
  doctor --source STORE [options]
                              check a store as players' launchers will see it

Run 'vornctl <command> --help' for the options of a command.
)";

constexpr std::string_view kKeygenUsage = R"(usage: vornctl keygen KEYFILE

Creates a new Ed25519 signing key in KEYFILE (readable by its owner only) and
prints its public key, the text launchers trust. An existing KEYFILE is never
replaced.
)";

// The defaults quoted here are plain text. The values in force come from publish::kDefaultLevel
// and chunker::kDefaultParams in publishCmd, so a change there has to be repeated here.
constexpr std::string_view kPublishUsage =
    R"(usage: vornctl publish --store DIR --key KEYFILE --product P --channel C
                       --platform X --build B --version V --exe PATH
                       [--arg A]... [--notes TEXT] [--level N]
                       [--chunk-min N] [--chunk-avg N] [--chunk-max N] SOURCE_DIR

Cuts every file of SOURCE_DIR into chunks, stores the chunks the store does not
hold yet in new packs of about 64 MiB, writes the build's manifest and then the
signed channel file naming it for the platform. A chunk is stored compressed
unless compression does not make it smaller.

  --store DIR       local store folder (created when missing)
  --key KEYFILE     private key made by 'vornctl keygen'
  --product P       product identifier, the store folder of the game
  --channel C       channel name, such as stable or beta
  --platform X      platform identifier, such as win64
  --build B         build identifier
  --version V       version shown to players
  --exe PATH        program to start: a file of SOURCE_DIR, "/"-separated
  --arg A           argument placed ahead of all others; repeat for more
  --notes TEXT      release notes
  --level N         Zstandard level of the chunks (default 3)
  --chunk-min N     smallest chunk in bytes (default 262144)
  --chunk-avg N     usual chunk size, a power of two (default 1048576)
  --chunk-max N     largest chunk in bytes (default 4194304)
)";

constexpr std::string_view kInspectUsage = R"(usage: vornctl inspect manifest FILE [--hash HEX]
       vornctl inspect channel FILE --keys KEYS

manifest: decodes and validates an encoded manifest (and checks its SHA-256
          against HEX when given), then prints a summary as JSON.
channel:  verifies a channel file under KEYS (public keys, comma-separated)
          and prints the channel as JSON.
)";

// The default of 8 workers is written again as a number in installCmd; the two must be changed
// together.
constexpr std::string_view kInstallUsage =
    R"(usage: vornctl install --source LOC --dir DIR --product P --channel C
                       --platform X --keys KEYS [--workers N] [--limit-mbs F]
                       [--repair] [--seed DIR]... [--progress bar|json|none]
                       [--ca-file PEM]

Brings DIR to the build that channel C of product P offers for platform X,
reusing what DIR (and any seed folder) already holds and downloading only
the rest. Interrupted (Ctrl-C), it stops with status 130 and keeps its staged
work; the next run continues from there. Files of DIR that the build does not
list are never touched.

  --source LOC      store: an http(s):// URL or a local folder
  --dir DIR         game folder (created when missing)
  --product P       product identifier
  --channel C       channel name
  --platform X      platform identifier
  --keys KEYS       trusted public keys, comma-separated
  --workers N       download requests in flight (default 8)
  --limit-mbs F     download limit in MiB/s (default 0: none)
  --repair          hash every file instead of trusting size and time
  --seed DIR        another game folder to take chunks from; repeat for more
  --progress MODE   bar: a progress bar on standard error (the default on a
                    terminal); json: one JSON line per report on standard
                    output; none (the default otherwise)
  --ca-file PEM     trust only the CA certificates of this PEM file for an
                    https:// store (or an http:// one that redirects to
                    https://), instead of the system's: for a store whose
                    certificate comes from a private CA

On success the last line of standard output is the run's result as JSON.
)";

constexpr std::string_view kStatusUsage = R"(usage: vornctl status --dir DIR

Prints the install state of a game folder as JSON, or says that nothing is
installed there.
)";

// One option a command accepts.
struct OptionDef {
  // Written without the leading dashes, which parse strips before it compares names.
  std::string_view name;
  bool repeat = false;
  bool flag = false;  // takes no value
};

// The outcome of parse. It owns copies of all its strings, so it does not depend on the argument
// list once parsing is over.
struct Args {
  // A name present here has at least one value, because parse adds one right after any clear; get
  // relies on that when it takes the last. The std::less<> comparator lets find take a string_view
  // without building a string.
  std::map<std::string, std::vector<std::string>, std::less<>> opts;
  std::vector<std::string> pos;
  bool help = false;

  // Gives the last value, or null when the option was not given. An option given with an empty
  // value, or a flag, yields a pointer to an empty string, so test the pointer and not the text.
  // The pointer leads into opts and lasts only as long as this object.
  const std::string* get(std::string_view name) const {
    auto it = opts.find(name);
    return it == opts.end() ? nullptr : &it->second.back();
  }
};

// GNU-style long options: "--name value" or "--name=value", in any order with
// the arguments; "--" ends the options. Flags take no value.
Result<Args> parse(std::span<const std::string> argv, std::span<const OptionDef> specs) {
  Args a;
  bool optionsDone = false;
  for (size_t i = 0; i < argv.size(); i++) {
    std::string_view arg = argv[i];
    // A lone "-" counts as an argument, not an option. After "--" everything does, so a folder
    // named "-old" can be given as "-- -old".
    if (optionsDone || arg == "-" || !arg.starts_with("-")) {
      a.pos.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after a request for help, so a bad option elsewhere on the line still
      // fails, and the commands report that failure before they look at this field.
      a.help = true;
      continue;
    }
    // Apart from -h there are no short options, so "-x" is refused here rather than taken as an
    // argument.
    if (!arg.starts_with("--")) return fail(fmt::format("unknown option {}", arg));
    std::string_view name = arg.substr(2);
    // Stays empty for "--name", which must then take the next argument, but holds an empty text
    // for "--name=", which must not.
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--arg=a=b" gives the name "arg" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* spec = nullptr;
    for (const OptionDef& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (!spec) return fail(fmt::format("unknown option --{}", name));
    if (spec->flag) {
      if (value) return fail(fmt::format("option --{} takes no value", name));
      // The empty value gives the flag an entry in opts, which is how a caller sees it: get is
      // then not null.
      value = "";
    } else if (!value) {
      if (i + 1 >= argv.size()) return fail(fmt::format("option --{} needs a value", name));
      // The next argument is taken whatever it looks like: "--arg --fast" gives arg the value
      // "--fast". Advancing i keeps the loop from reading it a second time as an option.
      value = argv[++i];
    }
    auto& values = a.opts[std::string(name)];
    if (!spec->repeat) values.clear();  // the last one counts
    values.emplace_back(*value);
  }
  return a;
}

// Gives def when the option is absent. Range checks are left to the callers, which know what the
// number is for.
Result<int64_t> number(const Args& a, std::string_view name, int64_t def) {
  const std::string* v = a.get(name);
  if (!v) return def;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be used up: "8x" stops at the x and is refused, as are an empty text and a
  // number too large for 64 bits. A leading minus is accepted, a leading plus or space is not.
  if (ec != std::errc() || end != v->data() + v->size()) {
    return fail(fmt::format("option --{}: {} is not an integer", name, quote(*v)));
  }
  return n;
}

// Writes to standard error and returns the status for bad syntax, so a command can end with
// "return usageError(...)". An empty command name gives "vornctl: text", for errors found before a
// command is known.
int usageError(std::string_view command, std::string_view text, std::string_view usage) {
  fmt::print(stderr, "vornctl{}{}: {}\n{}", command.empty() ? "" : " ", command, text, usage);
  return 2;
}

// Help that was asked for is a success, so it goes to standard output with status 0, unlike the
// same text after an error.
int help(std::string_view usage) {
  fmt::print("{}", usage);
  return 0;
}

// For work that failed after the command line was accepted, so the usage text is left out and the
// status is 1 instead of 2.
int failed(const Error& e) {
  fmt::print(stderr, "vornctl: {}\n", e.text());
  return 1;
}

int keygen(std::span<const std::string> argv) {
  auto a = parse(argv, {});
  if (!a) return usageError("keygen", a.error().text(), kKeygenUsage);
  if (a->help) return help(kKeygenUsage);
  if (a->pos.size() != 1) return usageError("keygen", "want one KEYFILE", kKeygenUsage);
  auto key = manifest::GenerateKey();
  if (!key) return failed(key.error());
  // The key is written before its public half is printed, so a failed write ends the command
  // without showing a public key whose private key was not kept.
  if (auto st = publish::WriteNewKey(platform::pathFromUtf8(a->pos[0]), *key); !st)
    return failed(st.error());
  fmt::print("{}\n", manifest::PublicKeyText(manifest::PublicOf(*key)));
  return 0;
}

// Checks the command line first, then reads the key, then publishes. A syntax mistake therefore
// ends with status 2 before publish::Publish is called.
int publishCmd(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {
      {"store"}, {"key"},       {"product"},   {"channel"},   {"platform"},
      {"build"}, {"version"},   {"exe"},       {"arg", true}, {"notes"},
      {"level"}, {"chunk-min"}, {"chunk-avg"}, {"chunk-max"},
  };
  auto a = parse(argv, specs);
  if (!a) return usageError("publish", a.error().text(), kPublishUsage);
  if (a->help) return help(kPublishUsage);
  for (std::string_view req :
       {"store", "key", "product", "channel", "platform", "build", "version", "exe"}) {
    // Tests only that the option was given: "--store=" passes here with an empty value.
    if (!a->get(req))
      return usageError("publish", fmt::format("--{} is required", req), kPublishUsage);
  }
  if (a->pos.size() != 1) return usageError("publish", "want one SOURCE_DIR", kPublishUsage);

  publish::Options o;
  auto level = number(*a, "level", publish::kDefaultLevel);
  auto min = number(*a, "chunk-min", chunker::kDefaultParams.Min);
  auto avg = number(*a, "chunk-avg", chunker::kDefaultParams.Avg);
  auto max = number(*a, "chunk-max", chunker::kDefaultParams.Max);
  // All four numbers are parsed before any is looked at; the first bad one in this order is the
  // one reported.
  for (auto* r : {&level, &min, &avg, &max}) {
    if (!*r) return usageError("publish", r->error().text(), kPublishUsage);
  }
  // number yields 64 bits but o.Level is filled through a cast to int. Without this check a level
  // such as 5000000000 would silently turn into another number.
  if (*level < INT32_MIN || *level > INT32_MAX) {
    return usageError("publish", "option --level: out of range", kPublishUsage);
  }
  o.Store = platform::pathFromUtf8(*a->get("store"));
  o.Product = *a->get("product");
  o.Channel = *a->get("channel");
  o.Platform = *a->get("platform");
  o.Build = *a->get("build");
  o.Version = *a->get("version");
  o.Exe = *a->get("exe");
  // Reads the whole list, since get would give only the last value: "--arg a --arg b" passes on
  // both, in that order.
  if (auto it = a->opts.find("arg"); it != a->opts.end()) o.Args = it->second;
  if (auto* n = a->get("notes")) o.Notes = *n;
  o.Level = static_cast<int>(*level);
  o.Params = {*min, *avg, *max};
  o.Source = platform::pathFromUtf8(a->pos[0]);

  auto key = publish::ReadKey(platform::pathFromUtf8(*a->get("key")));
  if (!key) return failed(key.error());
  o.Key = std::move(*key);

  auto s = publish::Publish(o);
  if (!s) return failed(s.error());
  // Warnings go to standard error, which leaves the one result line alone on standard output for
  // scripts to read.
  for (const auto& w : s->Warnings) fmt::print(stderr, "vornctl: warning: {}\n", w);
  fmt::print(
      "published {}/{} {} build {}: files={} bytes={} chunks={} new_chunks={} new_packs={} "
      "new_pack_bytes={} stored={} manifest={} seq={}\n",
      o.Product, o.Channel, o.Platform, o.Build, s->Files, s->Bytes, s->Chunks, s->NewChunks,
      s->NewPacks, s->NewPackBytes, s->Stored, s->Manifest.String(), s->Seq);
  return 0;
}

constexpr std::string_view kPublishLauncherUsage =
    R"(usage: vornctl publish-launcher --store DIR --key KEYFILE --brand BRAND
                                --platform X --version V [--build B] [--notes TEXT]
                                PROGRAM

Publishes the launcher program PROGRAM as the brand's launcher: the product and
channel of the brand's "launcher" record, the program placed at its "exe" path.
Launchers on a platform other than win64 look for that path without ".exe",
so there it is dropped. Launchers of the brand that run an older version
install this build at their next start.

  --store DIR       local store folder (created when missing)
  --key KEYFILE     private key made by 'vornctl keygen'
  --brand BRAND     the brand file (brand.json) or the brand folder holding it
  --platform X      platform identifier: win64, linux64
  --version V       the launcher's version text, as the program reports it
  --build B         build identifier (default: the version)
  --notes TEXT      release notes
)";

// The brand's "launcher" record (keys in any letter case, as launchers read).
struct LauncherRecord {
  std::string product, channel, exe;
};

// Takes either the brand file itself or the folder that holds brand.json. It fails unless all
// three texts are present and not empty, so the caller can use them without further checks.
Result<LauncherRecord> readLauncherRecord(const fs::path& brand) {
  fs::path file = brand;
  // When stat fails the path is kept as given, and the read below then reports the trouble.
  if (auto fi = platform::stat(brand); fi && fi->isDir) file = brand / "brand.json";
  auto data = VORN_TRY(platform::readFile(file));
  auto j = json::parse(asText(data));
  if (!j) return fail(wrap(j.error(), "brand: "));
  const json::Json* rec = json::member(*j, "launcher");
  if (!rec) return fail("brand: no \"launcher\" record");
  LauncherRecord r;
  // Pairs each key with the field it fills, so one loop body reads and checks all three.
  for (auto [key, out] : {std::pair{"product", &r.product}, std::pair{"channel", &r.channel},
                          std::pair{"exe", &r.exe}}) {
    if (auto st = json::field(*rec, key, *out); !st) return fail(wrap(st.error(), "brand: "));
    // The strings of r start out empty, so this also catches a key that left its string unset.
    if (out->empty()) return fail(fmt::format("brand: the launcher's \"{}\" is empty", key));
  }
  return r;
}

// Builds a scratch folder holding nothing but the program, at the path the brand's record names,
// and publishes that folder through the same publish::Publish as a game build. Product and channel
// come from the brand file and cannot be given as options.
int publishLauncherCmd(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {
      {"store"}, {"key"}, {"brand"}, {"platform"}, {"version"}, {"build"}, {"notes"},
  };
  auto a = parse(argv, specs);
  if (!a) return usageError("publish-launcher", a.error().text(), kPublishLauncherUsage);
  if (a->help) return help(kPublishLauncherUsage);
  for (std::string_view req : {"store", "key", "brand", "platform", "version"}) {
    if (!a->get(req)) {
      return usageError("publish-launcher", fmt::format("--{} is required", req),
                        kPublishLauncherUsage);
    }
  }
  if (a->pos.size() != 1) {
    return usageError("publish-launcher", "want one PROGRAM", kPublishLauncherUsage);
  }
  auto rec = readLauncherRecord(platform::pathFromUtf8(*a->get("brand")));
  if (!rec) return failed(rec.error());
  std::string platformKey = *a->get("platform");
  std::string exe = rec->exe;
  // Lower case is used only for the comparison: "bin/Launcher.EXE" for linux64 becomes
  // "bin/Launcher", with its other letters kept. For win64 the path stays as the record has it.
  if (platformKey != "win64" && asciiLower(exe).ends_with(".exe")) exe.resize(exe.size() - 4);

  // The build is the program alone, at the path the launcher looks for.
  fs::path program = platform::pathFromUtf8(a->pos[0]);
  // Read before the scratch folder is made, so a wrong PROGRAM path fails without creating
  // anything.
  auto bytes = platform::readFile(program);
  if (!bytes) return failed(bytes.error());
  // The host name and the clock's tick count keep runs that share a temporary folder apart.
  fs::path stage = platform::tempDir() /
                   fmt::format("vornctl-launcher-{}-{}", platform::hostName(),
                               std::chrono::steady_clock::now().time_since_epoch().count());
  // Declared before the folder is created, so every return below removes it, including one after a
  // half-finished staging. It must also stay in scope until Publish has returned, since the folder
  // is what Publish reads.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { (void)platform::removeAll(dir); }  // a scratch folder; its leftovers harm nothing
  } cleanup{stage};
  fs::path at = stage / platform::pathFromUtf8(exe);
  // The record's path may have folders in it, such as "bin/launcher", so the parent has to exist
  // before the write.
  if (auto st = platform::mkdirAll(at.parent_path()); !st) return failed(st.error());
  // Mode 0755 makes the staged copy executable whatever the mode of PROGRAM was, since only its
  // bytes were read.
  if (auto st = platform::writeFileAtomic(at, *bytes, 0755); !st) return failed(st.error());

  publish::Options o;
  o.Store = platform::pathFromUtf8(*a->get("store"));
  o.Product = rec->product;
  o.Channel = rec->channel;
  o.Platform = platformKey;
  o.Version = *a->get("version");
  o.Build = a->get("build") ? *a->get("build") : o.Version;
  o.Exe = exe;
  if (auto* n = a->get("notes")) o.Notes = *n;
  o.Source = stage;
  auto key = publish::ReadKey(platform::pathFromUtf8(*a->get("key")));
  if (!key) return failed(key.error());
  o.Key = std::move(*key);
  auto s = publish::Publish(o);
  if (!s) return failed(s.error());
  fmt::print("published the launcher {} as {}/{} {} build {}: {} at {}\n", o.Version, o.Product,
             o.Channel, o.Platform, o.Build, fmtBytes(s->Bytes), exe);
  return 0;
}

// Expects inspect to have checked that there are two arguments, the second being the file. A
// malformed --hash is a syntax error with status 2; a file that cannot be read or decoded gives
// status 1.
int inspectManifest(const Args& a) {
  manifest::Hash want;
  if (const std::string* h = a.get("hash")) {
    auto parsed = manifest::Hash::Parse(*h);
    if (!parsed)
      return usageError("inspect", "option --hash: " + parsed.error().text(), kInspectUsage);
    want = *parsed;
  }
  auto data = platform::readFile(platform::pathFromUtf8(a.pos[1]));
  if (!data) return failed(data.error());
  // Gets the expected hash along with the bytes, so a mismatch is an error from Decode and no
  // summary is printed.
  auto m = manifest::Decode(*data, want);
  if (!m) return failed(m.error());

  // Keys are printed in the order they are set here.
  json::Ordered out;
  out["format"] = m->Format;
  out["product"] = m->Product;
  out["platform"] = m->Platform;
  out["build"] = m->Build;
  out["version"] = m->Version;
  out["created"] = m->Created.format();
  out["chunker"] = {{"min", m->Chunker.Min}, {"avg", m->Chunker.Avg}, {"max", m->Chunker.Max}};
  out["launch"] = {{"exe", m->Launch.Exe}, {"args", m->Launch.Args}};
  out["packs"] = m->Packs.size();
  out["chunks"] = m->Chunks.size();
  out["files"] = m->Files.size();
  out["size"] = m->InstallSize();
  out["stored"] = m->StoredSize();
  // Computed from the bytes of the file and not copied from --hash, so it is shown even when no
  // hash was given.
  out["hash"] = manifest::Sum(*data).String();
  fmt::print("{}\n", json::indented(out));
  return 0;
}

// Uses --keys without a null check: inspect has already refused a channel without it. Any new
// caller must do the same.
int inspectChannel(const Args& a) {
  auto keys = manifest::ParsePublicKeys(*a.get("keys"));
  if (!keys) return failed(keys.error());
  auto data = platform::readFile(platform::pathFromUtf8(a.pos[1]));
  if (!data) return failed(data.error());
  // The file's contents are printed only after they verify under the given keys; a failure ends
  // here with status 1.
  auto c = manifest::OpenChannel(*data, *keys);
  if (!c) return failed(c.error());
  // ToJSON gives text, which is parsed again only to print it indented. The ordered type keeps the
  // keys in the order of that text.
  fmt::print("{}\n", json::indented(json::Ordered::parse(manifest::ToJSON(*c))));
  return 0;
}

// Both kinds of file share one option table, so parse accepts --hash and --keys for either. The
// checks below refuse the one that does not belong, so that it is not silently ignored.
int inspect(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {{"hash"}, {"keys"}};
  auto a = parse(argv, specs);
  if (!a) return usageError("inspect", a.error().text(), kInspectUsage);
  if (a->help) return help(kInspectUsage);
  if (a->pos.size() != 2)
    return usageError("inspect", "want manifest FILE or channel FILE", kInspectUsage);
  if (a->pos[0] == "manifest") {
    if (a->get("keys")) return usageError("inspect", "--keys is for channels", kInspectUsage);
    return inspectManifest(*a);
  }
  if (a->pos[0] == "channel") {
    if (a->get("hash")) return usageError("inspect", "--hash is for manifests", kInspectUsage);
    if (!a->get("keys")) return usageError("inspect", "--keys is required", kInspectUsage);
    return inspectChannel(*a);
  }
  return usageError("inspect", fmt::format("cannot inspect {}", quote(a->pos[0])), kInspectUsage);
}

// The exit status of a run the user interrupted, as shells report Ctrl-C.
constexpr int kInterrupted = 130;

// Like number, but for fractions such as 2.5. An absent option gives 0, which for --limit-mbs
// means no limit.
Result<double> decimal(const Args& a, std::string_view name) {
  const std::string* v = a.get(name);
  if (!v) return 0.0;
  double d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  // from_chars accepts "inf" and "nan" as numbers, so they have to be refused separately.
  if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(d)) {
    return fail(fmt::format("option --{}: {} is not a number", name, quote(*v)));
  }
  return d;
}

#ifdef VORNCTL_TEST_HOOKS
// Test builds only: VORNCTL_HOLD_BEFORE_SWAP=N stops the run for good just
// before the N-th file (from 1) is swapped in, after saying so on standard
// error, so that a test can kill it in mid-swap.
void holdBeforeSwap(install::Hooks& h, const fs::path& dir) {
  const char* env = std::getenv("VORNCTL_HOLD_BEFORE_SWAP");
  if (!env) return;
  int at = std::atoi(env);
  struct shared {
    std::atomic<int> n{0};
    std::mutex mu;
    std::vector<fs::path> earlier;  // staged copies of the files before the N-th
  };
  // Shared ownership, because the hook runs long after this function has returned and its copies
  // must all count on the same counter.
  auto sh = std::make_shared<shared>();
  fs::path staging = install::stateDir(dir) / install::kStagingDir;
  // Files are swapped by several workers at once: every file from the N-th
  // on holds, and the N-th says so only once the earlier ones are in place.
  h.BeforeSwap = [at, sh, staging](const std::string& path) {
    // fetch_add returns the value before the addition, so the first file is number 1. With N=3,
    // files 1 and 2 are noted and go ahead, file 3 waits and then speaks, and file 4 and later
    // hold silently.
    int k = sh->n.fetch_add(1) + 1;
    if (k < at) {
      std::lock_guard lk(sh->mu);
      sh->earlier.push_back(staging / platform::pathFromUtf8(path));
      return;
    }
    if (k == at) {
      // Waits for the recorded staged copies to disappear, which shows that they were moved into
      // place. After 30 seconds it gives up waiting and prints the message anyway.
      auto until = Clock::now() + std::chrono::seconds(30);
      for (bool moved = false; !moved && Clock::now() < until;) {
        {
          // The inner block releases the lock before the sleep, so workers on earlier files can
          // still add their paths.
          std::lock_guard lk(sh->mu);
          moved = std::none_of(sh->earlier.begin(), sh->earlier.end(),
                               [](const fs::path& p) { return fs::exists(p); });
        }
        // A background context never ends, so the sleep cannot fail.
        if (!moved) (void)Context::background().sleep(std::chrono::milliseconds(5));
      }
      fmt::print(stderr, "holding before swap of {}\n", path);
      std::fflush(stderr);
    }
    for (;;) (void)Context::background().sleep(std::chrono::hours(1));  // until killed
  };
}

// Test builds only: VORNCTL_KILL_AT=N kills the process outright when the
// N-th file (from 1, counted over every per-file step together) is taken up,
// after naming the step on standard error.
// Returns the count, which the run reports when it ends without a kill.
std::shared_ptr<std::atomic<int>> killAt(install::Hooks& h) {
  const char* env = std::getenv("VORNCTL_KILL_AT");
  if (!env) return nullptr;
  int at = std::atoi(env);
  auto n = std::make_shared<std::atomic<int>>(0);
  h.EachFile = [at, n](std::string_view step, const std::string& path) {
    // Each call gets a number of its own even with several workers, so exactly one of them can
    // match N.
    if (n->fetch_add(1) + 1 != at) return;
    fmt::print(stderr, "killed at {} of {}\n", step, path);
    // SIGKILL ends the process without any cleanup, so text still in a buffer would be lost.
    std::fflush(stderr);
    std::raise(SIGKILL);
  };
  return n;
}
#endif

// Whether `caFile` may serve for the store at `location`, and can be read.
// An http:// store may redirect to https://: the anchors hold for every hop.
// A missing or unreadable file fails here, by name, rather than as a TLS
// fault on the first request.
Status checkCAFile(const std::string& location, const std::string& caFile) {
  // A local folder involves no TLS, so the option is refused there rather than ignored.
  if (!location.starts_with("https://") && !location.starts_with("http://")) {
    return fail(fmt::format("--ca-file is for https:// stores, not {}", quote(location)));
  }
  // The bytes are thrown away: this tests that the file can be read, not that it holds
  // certificates.
  if (auto data = platform::readFile(platform::pathFromUtf8(caFile)); !data) {
    return fail(fmt::format("--ca-file: {}", data.error().text()));
  }
  return {};
}

// The store at `location`. A CA file replaces the system's trust anchors for
// an https:// store: a publisher's private CA then works without being
// installed system-wide, and the check is libcurl's own on every system
// (Wine's certificate store lets any chain through).
Result<std::shared_ptr<store::Source>> openSource(const std::string& location,
                                                  const std::string* caFile) {
  // Without a CA file store::Open handles URLs and local folders alike. The path below is for HTTP
  // only, which checkCAFile has made sure of by then.
  if (!caFile) return store::Open(location, "");
  VORN_TRY(checkCAFile(location, *caFile));
  store::HTTP h = store::NewHTTP(location, "");
  // Starts from a copy of the settings NewHTTP chose and changes only the CA file, so the new
  // client keeps all the others.
  net::Transport t = h.Client->transport();
  t.CAFile = *caFile;
  h.Client = std::make_shared<net::Client>(std::move(t));
  return std::make_shared<store::HTTP>(std::move(h));
}

// Checks the options, opens the store, connects the engine's callbacks to the chosen output and
// runs install::Update. Standard output carries only JSON, with the result as its last line; the
// bar and messages go to standard error.
int installCmd(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {
      {"source"},     {"dir"},       {"product"},
      {"channel"},    {"platform"},  {"keys"},
      {"workers"},    {"limit-mbs"}, {"repair", false, true},
      {"seed", true}, {"progress"},  {"ca-file"},
  };
  auto a = parse(argv, specs);
  if (!a) return usageError("install", a.error().text(), kInstallUsage);
  if (a->help) return help(kInstallUsage);
  for (std::string_view req : {"source", "dir", "product", "channel", "platform", "keys"}) {
    if (!a->get(req))
      return usageError("install", fmt::format("--{} is required", req), kInstallUsage);
  }
  if (!a->pos.empty()) {
    return usageError("install", fmt::format("unexpected argument {}", quote(a->pos[0])),
                      kInstallUsage);
  }
  auto workers = number(*a, "workers", 8);
  if (!workers) return usageError("install", workers.error().text(), kInstallUsage);
  // Checked before the cast to int below, so the cast cannot change the value.
  if (*workers < 1 || *workers > 256) {
    return usageError("install", "option --workers: want 1 to 256", kInstallUsage);
  }
  auto limit = decimal(*a, "limit-mbs");
  if (!limit) return usageError("install", limit.error().text(), kInstallUsage);
  bool terminal = platform::isTerminal(platform::StdStream::Err);
  // Judged by standard error, where the bar is drawn, so redirecting only standard output keeps
  // the bar. With "--progress bar" on a redirected standard error, ProgressBar still gets terminal
  // as false and prints plain lines.
  std::string mode = terminal ? "bar" : "none";
  if (auto* m = a->get("progress")) mode = *m;
  if (mode != "bar" && mode != "json" && mode != "none") {
    return usageError("install",
                      fmt::format("option --progress: {} is not bar, json or none", quote(mode)),
                      kInstallUsage);
  }

  install::Options o;
  o.Dir = platform::pathFromUtf8(*a->get("dir"));
  o.Product = *a->get("product");
  o.Channel = *a->get("channel");
  o.Platform = *a->get("platform");
  o.Workers = static_cast<int>(*workers);
  o.RateLimit = install::RateLimitOf(*limit);
  o.Repair = a->get("repair") != nullptr;
  // Seeds are optional and repeatable, so the list is read directly; their order on the command
  // line is kept.
  if (auto it = a->opts.find("seed"); it != a->opts.end()) {
    for (const auto& s : it->second) o.Seeds.push_back(platform::pathFromUtf8(s));
  }
  auto keys = manifest::ParsePublicKeys(*a->get("keys"));
  if (!keys) return failed(keys.error());
  o.Keys = std::move(*keys);
  auto src = openSource(*a->get("source"), a->get("ca-file"));
  if (!src) return failed(src.error());
  o.Source = std::move(*src);

  // Also the starting time of the bar's speed meter, so it is taken only once the options are
  // checked and the store is opened.
  auto start = Clock::now();
  // The engine's log (a retry and why, the size of the download) goes where
  // the progress goes: beside the bar on standard error, or as JSON lines.
  ProgressBar bar(terminal, start);
  // The callbacks below hold references to bar and lines, so both must stay in scope until Update
  // has returned.
  JSONLines lines;
  if (mode == "json") {
    o.Progress = [&lines](const install::Progress& p) { lines.report(p); };
    o.Log = [&lines](const std::string& line) { lines.log(line); };
  } else {
    if (mode == "bar") {
      o.Progress = [&bar](const install::Progress& p) { bar.report(p, Clock::now()); };
    }
    // Mode none also comes here: it sets no progress callback but still shows the engine's log.
    // With no bar ever drawn, those lines come out as plain "vornctl: ..." text.
    o.Log = [&bar](const std::string& line) { bar.log(line); };
  }
  // Stays empty in a normal build; only the test hooks below fill it.
  install::Hooks hooks;
#ifdef VORNCTL_TEST_HOOKS
  holdBeforeSwap(hooks, o.Dir);
  auto perFile = killAt(hooks);
#endif

  // An interrupt cancels ctx rather than ending the process, which lets Update return and the code
  // below choose the message and status. The watch has to be in place before Update starts.
  auto [ctx, cancel] = withCancel(Context::background());
  auto watch = platform::watchInterrupts(cancel);
  if (!watch) return failed(watch.error());

  auto res = install::Update(ctx, o, hooks);
#ifdef VORNCTL_TEST_HOOKS
  if (perFile) fmt::print(stderr, "per-file steps: {}\n", perFile->load());
#endif
  // Ends the bar's line first, so the messages below do not land on top of it.
  if (mode == "bar") bar.finish();
  // Both conditions matter. A run that finished although Ctrl-C came late still prints its result,
  // and a failure without an interrupt goes on to status 1.
  if (!res && ctx.done()) {
    // The user's interrupt, not a fault: staging stays for the next run.
    fmt::print(stderr, "vornctl: interrupted; staged work is kept, run again to continue\n");
    return kInterrupted;
  }
  if (!res) return failed(res.error());
  // In json mode this follows the progress lines on the same stream, so a reader takes the last
  // line as the result.
  fmt::print("{}\n", ResultJSON(*res));
  return 0;
}

int statusCmd(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {{"dir"}};
  auto a = parse(argv, specs);
  if (!a) return usageError("status", a.error().text(), kStatusUsage);
  if (a->help) return help(kStatusUsage);
  if (!a->get("dir")) return usageError("status", "--dir is required", kStatusUsage);
  if (!a->pos.empty()) {
    return usageError("status", fmt::format("unexpected argument {}", quote(a->pos[0])),
                      kStatusUsage);
  }
  fs::path dir = platform::pathFromUtf8(*a->get("dir"));
  auto loaded = install::LoadState(dir);
  if (!loaded) return failed(loaded.error());
  // An empty or new folder is an answer and not a failure, so the status is 0. Only a state that
  // cannot be loaded gives 1.
  if (!loaded->state) {
    fmt::print("nothing is installed in {}\n", dir.string());
    return 0;
  }
  const install::State& st = *loaded->state;
  json::Ordered out;
  out["product"] = st.Product;
  out["channel"] = st.Channel;
  out["platform"] = st.Platform;
  out["build"] = st.Build;
  out["version"] = st.Version;
  out["manifest"] = st.Manifest.String();
  out["seq"] = st.Seq;
  out["files"] = st.Files.size();
  // False when the state was loaded without its manifest; the fields above come from the state
  // alone and are printed either way.
  out["manifestDecoded"] = loaded->manifest != nullptr;
  fmt::print("{}\n", json::indented(out));
  return 0;
}

constexpr std::string_view kDoctorUsage =
    R"(usage: vornctl doctor --source STORE [--product P] [--channel C] [--keys KEYS]
                      [--ca-file PEM]

Checks a store as players' launchers will see it and prints each finding with
what to change: the channel file (its signature, and caching that would hold
players on an old build), every manifest it names, the packs' lengths, and
how the server answers (byte ranges, no compression, 404 for a missing file,
TLS and HTTP/2). Exit status 0 when nothing would break players (advice may
still be printed), 1 when something would.

  --source STORE    an http(s):// URL or a local store folder
  --product P       product identifier; without it a store folder lists its
                    products, and over HTTP only the server itself is checked
  --channel C       channel name; without it every channel of a store folder
                    is checked (over HTTP it is needed)
  --keys KEYS       trusted public keys, comma-separated; without them the
                    signature is not checked against trusted keys
  --ca-file PEM     trust only the CA certificates of this PEM file for
                    https:// (also after a redirect from http://)
)";

// Unlike the other commands, its status depends on what was found: 1 when at least one problem was
// reported, otherwise 0, even with advice.
int doctorCmd(std::span<const std::string> argv) {
  static constexpr OptionDef specs[] = {
      {"source"}, {"product"}, {"channel"}, {"keys"}, {"ca-file"},
  };
  auto a = parse(argv, specs);
  if (!a) return usageError("doctor", a.error().text(), kDoctorUsage);
  if (a->help) return help(kDoctorUsage);
  if (!a->get("source")) return usageError("doctor", "--source is required", kDoctorUsage);
  if (!a->pos.empty()) {
    return usageError("doctor", fmt::format("unexpected argument {}", quote(a->pos[0])),
                      kDoctorUsage);
  }
  DoctorOptions o;
  o.Source = *a->get("source");
  if (auto* p = a->get("product")) o.Product = *p;
  if (auto* c = a->get("channel")) o.Channel = *c;
  // Compares the texts and not whether the options were given, so an empty "--channel=" counts as
  // no channel.
  if (!o.Channel.empty() && o.Product.empty()) {
    return usageError("doctor", "--channel needs --product", kDoctorUsage);
  }
  if (auto* k = a->get("keys")) {
    auto keys = manifest::ParsePublicKeys(*k);
    // A malformed key list counts as bad syntax, status 2, while an unusable CA file below is a
    // failure with status 1.
    if (!keys) return usageError("doctor", "option --keys: " + keys.error().text(), kDoctorUsage);
    o.Keys = std::move(*keys);
  }
  if (auto* ca = a->get("ca-file")) {
    if (auto st = checkCAFile(o.Source, *ca); !st) return failed(st.error());
    o.CAFile = *ca;
  }

  int problems = 0, advice = 0;
  // Findings are printed and flushed as they arrive, so a slow check of a remote store shows its
  // results even through a pipe. The lambda counts into the locals above, which the summary and
  // the exit status then use.
  Doctor(Context::background(), o, [&](const Finding& f) {
    if (f.Kind == Finding::Problem) problems++;
    if (f.Kind == Finding::Advice) advice++;
    fmt::print("{}", FindingText(f));
    std::fflush(stdout);
  });
  if (problems == 0 && advice == 0) {
    fmt::print("{}: no findings\n", o.Source);
  } else {
    // The ending depends on the count: "1 problem, 0 advice" but "0 problems, 2 advice" and "3
    // problems, 1 advice".
    fmt::print("{}: {} problem{}, {} advice\n", o.Source, problems, problems == 1 ? "" : "s",
               advice);
  }
  return problems > 0 ? 1 : 0;
}

// Picks the command by its first word and returns the exit status of the process.
int run(std::span<const std::string> argv) {
  if (argv.empty()) return usageError("", "no command given", kUsage);
  std::string_view cmd = argv[0];
  // Leaves out the command's name, so each command's positional arguments start at index 0.
  auto rest = argv.subspan(1);
  // Only the first word is tested here; in "install --help" the option reaches installCmd, which
  // prints its own usage.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return help(kUsage);
  if (cmd == "keygen") return keygen(rest);
  if (cmd == "publish") return publishCmd(rest);
  if (cmd == "publish-launcher") return publishLauncherCmd(rest);
  if (cmd == "inspect") return inspect(rest);
  if (cmd == "install") return installCmd(rest);
  if (cmd == "status") return statusCmd(rest);
  if (cmd == "doctor") return doctorCmd(rest);
  return usageError("", fmt::format("unknown command {}", quote(cmd)), kUsage);
}

}  // namespace
}  // namespace vorn::vornctl

// The arguments as UTF-8 text; on Windows read from the UTF-16 command line,
// so that no argument (a path above all) depends on the code page.
int main(int argc, char** argv) {
  // The argument list stays alive until run returns, so the spans and string views cut from it
  // remain valid in every command.
  return vorn::vornctl::run(vorn::platform::commandLineArgs(argc, argv));
}
