#include "install/state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"

namespace vorn::install {

const Error ErrBusy = Error::sentinel("another vorn-launcher process is working on this install");

vorn::Result<FolderLock> Lock(const fs::path& folder) {
  fs::path dir = stateDir(folder);
  VORN_TRY(platform::mkdirAll(dir));
  auto f = VORN_TRY(platform::File::open(dir / kLockFile, platform::OpenMode::ReadWrite, 0644));
  if (!f.tryLock()) {
    (void)f.close();  // never written: ErrBusy is the answer
    return fail(ErrBusy);
  }
  return FolderLock(std::move(f));
}

namespace {

Status readHash(const json::Json& obj, std::string_view key, manifest::Hash& out) {
  const json::Json* m = json::member(obj, key);
  if (!m) return {};
  std::string text;
  auto st = json::get(*m, text);
  if (st) st = out.UnmarshalText(text);
  if (!st) return fail(wrap(st.error(), "field " + std::string(key) + ": "));
  return {};
}

// Reads the stamps of "files" while the text is parsed, each entry dropped
// from the document as soon as it is read: a tree of every installed file
// would be the largest thing an update holds. Keys match as json::member
// matches them: "files" exactly, else the first in byte order that differs
// only in letter case.
class filesReader {
 public:
  bool operator()(int depth, json::Json::parse_event_t ev, json::Json& v) {
    using E = json::Json::parse_event_t;
    if (depth == 1) {
      if (ev == E::key) {
        key_ = v.get<std::string>();
      } else if (ev == E::object_start) {
        in_ = equalFold(key_, "files");
        cur_.clear();
      } else if (ev == E::object_end && in_) {
        in_ = false;
        if (!have_ || key_ == "files" || (best_ != "files" && key_ < best_)) {
          have_ = true;
          best_ = key_;
          files_.swap(cur_);
        }
        cur_.clear();
        return false;
      }
      return true;
    }
    if (depth != 2 || !in_) return true;
    if (ev == E::key) {
      path_ = v.get<std::string>();
      return true;
    }
    if (ev == E::object_start || ev == E::array_start) return true;
    // A whole entry: an object, a list or a plain value.
    if (v.is_null()) return false;
    Stamp st;
    Status ok = json::expectObject(v, "a stamp");
    if (ok) ok = json::field(v, "s", st.Size);
    if (ok) ok = json::field(v, "t", st.MTime);
    if (!ok) {
      if (!err_) err_ = ok.error();
    } else {
      cur_[path_] = st;
    }
    return false;
  }
  Status take(std::map<std::string, Stamp>& out) {
    if (err_) return fail(*err_);
    out.swap(files_);
    return {};
  }

 private:
  std::string key_, path_, best_;
  bool in_ = false, have_ = false;
  std::map<std::string, Stamp> cur_, files_;
  std::optional<Error> err_;
};

}  // namespace

vorn::Result<State> decodeStateParsed(std::string_view text) {
  filesReader files;
  json::Json j;
  try {
    j = json::Json::parse(text, std::ref(files));
  } catch (const json::Json::exception&) {
    return fail(json::parse(text).error());  // the parser's own message
  }
  VORN_TRY(json::expectObject(j, "a state"));
  State st;
  VORN_TRY(json::field(j, "product", st.Product));
  VORN_TRY(json::field(j, "channel", st.Channel));
  VORN_TRY(json::field(j, "platform", st.Platform));
  VORN_TRY(json::field(j, "build", st.Build));
  VORN_TRY(json::field(j, "version", st.Version));
  VORN_TRY(readHash(j, "manifest", st.Manifest));
  VORN_TRY(json::field(j, "seq", st.Seq));
  // What the reader left of "files" is not an object; null is no error.
  if (const json::Json* f = json::member(j, "files")) VORN_TRY(json::expectObject(*f, "files"));
  VORN_TRY(files.take(st.Files));
  return st;
}

namespace {

// Drops `what` from the front of `text` when the text starts with it.
bool eat(std::string_view& text, std::string_view what) {
  if (!text.starts_with(what)) return false;
  text.remove_prefix(what.size());
  return true;
}

// A whole number as the writer writes it (no sign but '-', no leading zero),
// followed by `end`.
bool eatNumber(std::string_view& text, int64_t& out, std::string_view end) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc()) return false;
  std::string_view digits(first, static_cast<size_t>(ptr - first));
  std::string_view body = digits.starts_with('-') ? digits.substr(1) : digits;
  if ((body.size() > 1 && body[0] == '0') || digits == "-0") return false;
  text.remove_prefix(digits.size());
  return eat(text, end);
}

// The files of a state written by writeState, one entry of six lines each,
// read without a JSON parser and handed to put(path, stamp) in the order
// written; false when the text is laid out otherwise or a path needs more
// than plain ASCII (the parser then reads it).
template <class Put>
bool eachFileLine(std::string_view text, Put put) {
  for (;;) {
    if (!eat(text, "\t\t\"")) return false;
    size_t q = text.find('"');
    if (q == std::string_view::npos) return false;
    std::string_view path = text.substr(0, q);
    for (char c : path) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f || c == '\\') return false;
    }
    text.remove_prefix(q + 1);
    Stamp st;
    if (!eat(text, ": {\n\t\t\t\"s\": ") || !eatNumber(text, st.Size, ",\n\t\t\t\"t\": ") ||
        !eatNumber(text, st.MTime, "\n\t\t}")) {
      return false;
    }
    put(path, st);
    if (eat(text, ",\n")) continue;
    return eat(text, "\n\t}\n}") && text.empty();
  }
}

std::optional<std::map<std::string, Stamp>> readFileLines(std::string_view text) {
  std::map<std::string, Stamp> files;
  bool ok = eachFileLine(text, [&](std::string_view path, const Stamp& st) {
    // In byte order, as written, each goes at the end; a repeated path
    // keeps its last stamp, as for the parser.
    if (files.empty() || files.rbegin()->first < path) {
      files.emplace_hint(files.end(), path, st);
    } else {
      files.insert_or_assign(std::string(path), st);
    }
  });
  if (!ok) return std::nullopt;
  return files;
}

// Where the writer's state turns to its files: "files" is its last member,
// so what follows this line is nothing but them.
constexpr std::string_view kFilesLine = "\n\t\"files\": {\n";

// The head of a text laid out as the writer lays it out, parsed with its
// "files" left empty, and the offset where the lines of the files begin;
// none for any other text.
std::optional<std::pair<State, size_t>> writerHead(std::string_view text) {
  size_t at = text.find(kFilesLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string head(text.substr(0, at + kFilesLine.size() - 2));
  head += "{}\n}";
  auto st = decodeStateParsed(head);
  if (!st) return std::nullopt;
  return std::pair{std::move(*st), at + kFilesLine.size()};
}

}  // namespace

vorn::Result<State> decodeState(std::string_view text) {
  // The head is small and goes through the parser; the files, which are
  // nearly all of a large build's state, are read line by line.
  if (auto head = writerHead(text)) {
    if (auto files = readFileLines(text.substr(head->second))) {
      head->first.Files = std::move(*files);
      return std::move(head->first);
    }
  }
  return decodeStateParsed(text);
}

namespace {

// A string quoted as the JSON writer quotes it; paths are nearly always plain
// ASCII, which needs no escaping and no detour through a JSON value.
void appendQuoted(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += json::compact(json::Ordered(std::string(s)));
  }
}

}  // namespace

namespace {

// The text of a state, handed to `put` in pieces of about this size, so that
// a writer to disk never holds the whole text of a large build.
constexpr size_t kStatePiece = size_t{1} << 20;

template <class Put>
Status writeState(const State& head, std::span<const StampRef> files, Put put) {
  json::Ordered o;
  o["product"] = head.Product;
  o["channel"] = head.Channel;
  o["platform"] = head.Platform;
  o["build"] = head.Build;
  o["version"] = head.Version;
  o["manifest"] = head.Manifest.String();
  o["seq"] = head.Seq;
  o["files"] = json::Ordered::object();
  std::string text = json::indented(o);
  if (files.empty()) return put(std::string_view(text));
  // The files are written here, one line at a time: a document tree of a
  // build's every file would cost more than the rest of the run.
  constexpr std::string_view kEmpty = "{}\n}";
  text.resize(text.size() - kEmpty.size());
  text.reserve(kStatePiece + 4096);
  text += "{\n";
  for (size_t i = 0; i < files.size(); i++) {
    text += "\t\t";
    appendQuoted(text, files[i].first);
    fmt::format_to(std::back_inserter(text), ": {{\n\t\t\t\"s\": {},\n\t\t\t\"t\": {}\n\t\t}}{}\n",
                   files[i].second.Size, files[i].second.MTime, i + 1 < files.size() ? "," : "");
    if (text.size() >= kStatePiece) {
      VORN_TRY(put(std::string_view(text)));
      text.clear();
    }
  }
  text += "\t}\n}";
  return put(std::string_view(text));
}

// True when the file at `path` holds exactly what writeState gives: a run
// that changed nothing (a repair that found every file right, a check that
// found the same sequence) then leaves the file and the disk alone.
bool holdsState(const fs::path& path, const State& head, std::span<const StampRef> files) {
  auto f = platform::File::open(path, platform::OpenMode::Read);
  if (!f) return false;
  // Read a slice at a time: a state that differs (after every update) shows
  // it in its head, and a small buffer costs little memory new to the process.
  std::array<uint8_t, size_t{64} << 10> buf;
  int64_t off = 0;
  Status same = writeState(head, files, [&](std::string_view piece) -> Status {
    while (!piece.empty()) {
      const size_t want = std::min(piece.size(), buf.size());
      size_t n = VORN_TRY(f->readAt(std::span(buf).first(want), off));
      if (n == 0 || std::memcmp(buf.data(), piece.data(), n) != 0) return fail("differs");
      piece.remove_prefix(n);
      off += static_cast<int64_t>(n);
    }
    return {};
  });
  uint8_t more = 0;
  auto n = f->readAt(std::span(&more, 1), off);
  return same && n && *n == 0;
}

// Writes path + ".tmp" piece by piece, flushes it and renames it over `path`;
// nothing where `path` holds that text already.
Status writeStateFile(const fs::path& path, const State& head, std::span<const StampRef> files) {
  if (holdsState(path, head, files)) return {};
  fs::path tmp = path;
  tmp += ".tmp";
  auto f = VORN_TRY(platform::File::open(tmp, platform::OpenMode::Create, 0666));
  int64_t off = 0;
  Status st = writeState(head, files, [&](std::string_view piece) -> Status {
    VORN_TRY(f.writeAt(asBytes(piece), off));
    off += static_cast<int64_t>(piece.size());
    return {};
  });
  if (st) st = f.sync();
  if (st) st = f.close();
  if (!st) {
    // The first failure is the one to tell; the temporary file goes either way.
    (void)f.close();
    (void)platform::removeAll(tmp);
    return st;
  }
  if (auto r = platform::replaceFile(tmp, path); !r) {
    (void)platform::removeAll(tmp);  // the rename's failure is the one to tell
    return r;
  }
  // Make the rename itself durable; the new content already is. Should this
  // fail, a crash can only bring back the old file, whole.
  (void)platform::syncDir(path.parent_path());
  return {};
}

std::vector<StampRef> stampsOf(const State& st) {
  std::vector<StampRef> files;
  files.reserve(st.Files.size());
  for (const auto& [path, s] : st.Files) files.emplace_back(path, s);  // std::map: byte order
  return files;
}

}  // namespace

std::string encodeState(const State& head, std::span<const StampRef> files) {
  std::string out;
  // Appending to a string cannot fail.
  (void)writeState(head, files, [&](std::string_view piece) -> Status {
    out += piece;
    return {};
  });
  return out;
}

std::string encodeState(const State& st) {
  return encodeState(st, stampsOf(st));
}

namespace {

// The state read from a folder's "state.json" by `decode`; none when the
// file does not exist.
template <class Decode>
vorn::Result<std::optional<State>> loadState(const fs::path& folder, Decode decode) {
  auto data = platform::readFile(stateDir(folder) / kStateFile);
  if (!data) {
    if (is(data.error(), platform::ErrNotExist)) return std::optional<State>();
    return fail(data.error());
  }
  return std::optional<State>(VORN_TRY(decode(asText(*data))));
}

}  // namespace

vorn::Result<std::optional<State>> LoadStateOnly(const fs::path& folder) {
  return loadState(folder, decodeState);
}

vorn::Result<std::optional<State>> LoadStateHead(const fs::path& folder) {
  return loadState(folder, [](std::string_view text) -> vorn::Result<State> {
    // The files of the writer's layout are checked where they lie, not kept.
    if (auto head = writerHead(text)) {
      if (eachFileLine(text.substr(head->second), [](std::string_view, const Stamp&) {})) {
        return std::move(head->first);
      }
    }
    auto st = VORN_TRY(decodeStateParsed(text));
    st.Files.clear();
    return st;
  });
}

std::shared_ptr<const manifest::Manifest> LoadManifest(
    const fs::path& folder, const manifest::Hash& want,
    std::shared_ptr<const manifest::Manifest> same) {
  auto raw = platform::readFile(stateDir(folder) / kManifestFile);
  if (!raw) return nullptr;
  if (same) return !want.IsZero() && manifest::Sum(*raw) == want ? same : nullptr;
  auto m = manifest::Decode(*raw, want);
  if (!m) return nullptr;
  return std::make_shared<const manifest::Manifest>(std::move(*m));
}

vorn::Result<Loaded> LoadState(const fs::path& folder) {
  Loaded out;
  out.state = VORN_TRY(LoadStateOnly(folder));
  if (out.state) out.manifest = LoadManifest(folder, out.state->Manifest);
  return out;
}

Status saveState(const fs::path& folder, const State& st,
                 std::optional<std::span<const uint8_t>> manifestBytes) {
  fs::path dir = stateDir(folder);
  VORN_TRY(platform::mkdirAll(dir));
  if (manifestBytes) VORN_TRY(writeFileAtomic(dir / kManifestFile, *manifestBytes));
  return writeStateFile(dir / kStateFile, st, stampsOf(st));
}

Status saveState(const fs::path& folder, const State& head, std::span<const StampRef> files,
                 std::optional<std::span<const uint8_t>> manifestBytes) {
  fs::path dir = stateDir(folder);
  VORN_TRY(platform::mkdirAll(dir));
  if (manifestBytes) VORN_TRY(writeFileAtomic(dir / kManifestFile, *manifestBytes));
  return writeStateFile(dir / kStateFile, head, files);
}

Status writeFileAtomic(const fs::path& path, std::span<const uint8_t> data) {
  return platform::writeFileAtomic(path, data, 0666);
}

std::optional<Stamp> stampOf(const fs::path& path) {
  auto fi = platform::stat(path);
  if (!fi || !fi->isRegular) return std::nullopt;
  return Stamp{fi->size, fi->mtimeNs};
}

vorn::Result<int64_t> freeSpaceOfFolder(const fs::path& folder) {
  return platform::freeSpace(folder);
}

int64_t FreeSpaceNear(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return -1;
  p = p.lexically_normal();
  for (;;) {
    auto fi = platform::stat(p);
    if (fi && fi->isDir) {
      auto n = freeSpaceOfFolder(p);
      return n ? *n : -1;
    }
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return -1;
    p = std::move(parent);
  }
}

}  // namespace vorn::install
