#include "install/state.h"

#include "base/json.h"

namespace vorn::install {

const Error ErrBusy = Error::sentinel("another vorn-launcher process is working on this install");

vorn::Result<FolderLock> Lock(const fs::path& folder) {
  fs::path dir = stateDir(folder);
  VORN_TRY(platform::mkdirAll(dir));
  auto f = VORN_TRY(platform::File::open(dir / kLockFile, platform::OpenMode::ReadWrite, 0644));
  if (!f.tryLock()) {
    (void)f.close();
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

Status readFiles(const json::Json& obj, std::map<std::string, Stamp>& out) {
  out.clear();
  const json::Json* m = json::member(obj, "files");
  if (!m) return {};
  VORN_TRY(json::expectObject(*m, "files"));
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_null()) continue;
    VORN_TRY(json::expectObject(*it, "a stamp"));
    Stamp s;
    VORN_TRY(json::field(*it, "s", s.Size));
    VORN_TRY(json::field(*it, "t", s.MTime));
    out[it.key()] = s;
  }
  return {};
}

vorn::Result<State> decodeState(std::string_view text) {
  auto j = VORN_TRY(json::parse(text));
  VORN_TRY(json::expectObject(j, "a state"));
  State st;
  VORN_TRY(json::field(j, "product", st.Product));
  VORN_TRY(json::field(j, "channel", st.Channel));
  VORN_TRY(json::field(j, "platform", st.Platform));
  VORN_TRY(json::field(j, "build", st.Build));
  VORN_TRY(json::field(j, "version", st.Version));
  VORN_TRY(readHash(j, "manifest", st.Manifest));
  VORN_TRY(json::field(j, "seq", st.Seq));
  VORN_TRY(readFiles(j, st.Files));
  return st;
}

}  // namespace

std::string encodeState(const State& st) {
  json::Ordered o;
  o["product"] = st.Product;
  o["channel"] = st.Channel;
  o["platform"] = st.Platform;
  o["build"] = st.Build;
  o["version"] = st.Version;
  o["manifest"] = st.Manifest.String();
  o["seq"] = st.Seq;
  json::Ordered files = json::Ordered::object();
  // Appended, not looked up: the keys come unique and in ascending byte order
  // from the std::map, and a lookup in the ordered object is a linear scan.
  auto& entries = files.get_ref<json::Ordered::object_t&>();
  entries.reserve(st.Files.size());
  for (const auto& [path, s] : st.Files) {
    json::Ordered stamp = json::Ordered::object();
    auto& fields = stamp.get_ref<json::Ordered::object_t&>();
    fields.emplace_back("s", s.Size);
    fields.emplace_back("t", s.MTime);
    entries.emplace_back(path, std::move(stamp));
  }
  o["files"] = std::move(files);
  return json::indented(o);
}

vorn::Result<std::optional<State>> LoadStateOnly(const fs::path& folder) {
  auto data = platform::readFile(stateDir(folder) / kStateFile);
  if (!data) {
    if (is(data.error(), platform::ErrNotExist)) return std::optional<State>();
    return fail(data.error());
  }
  return std::optional<State>(VORN_TRY(decodeState(asText(*data))));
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
  std::string text = encodeState(st);
  return writeFileAtomic(dir / kStateFile, asBytes(text));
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
