#include "launcher/status.h"

#include <unordered_set>

#include "install/install.h"
#include "store/store.h"

namespace vorn::launcher {

ChannelFailure channelFailure(const Error& err, std::string message) {
  bool soon = is(err, store::ErrNoChannel) || is(err, install::ErrNoBuild);
  return ChannelFailure{soon, std::move(message)};
}

bool holdsProduct(const FolderState& f, std::string_view product) {
  return f.state && f.manifest && f.state->Product == product;
}

namespace {

// Compressed bytes of the target's chunks that no installed chunk provides:
// what an update has to fetch. One pass over each manifest.
int64_t missingBytes(const manifest::Manifest& installed, const manifest::Manifest& target) {
  std::unordered_set<manifest::Hash> have;
  have.reserve(installed.Chunks.size());
  for (const auto& c : installed.Chunks) have.insert(c.Hash);
  int64_t need = 0;
  for (const auto& c : target.Chunks) {
    if (!have.contains(c.Hash)) need += c.CSize;
  }
  return need;
}

}  // namespace

CheckDecision decideStatus(const CheckInput& in) {
  CheckDecision d;
  const FolderState* folder =
      in.folder && holdsProduct(*in.folder, in.product) ? in.folder : nullptr;
  if (folder) d.installed = BuildInfo{folder->state->Build, folder->state->Version, "", 0, 0};

  if (in.accountRequired && !in.signedIn) {
    d.status = ViewStatus::SignIn;
    return d;
  }
  if (!in.answer) return d;  // still "checking"

  d.setsAvailable = true;
  if (const auto* failed = std::get_if<ChannelFailure>(in.answer)) {
    d.status = failed->soon ? ViewStatus::Soon : ViewStatus::Offline;
    d.message = failed->message;
    return d;
  }
  const auto& found = std::get<ChannelBuild>(*in.answer);
  const manifest::Entry& e = found.entry;
  d.available = BuildInfo{e.Build, e.Version, e.Notes, e.Size, 0};
  if (!folder) {
    d.status = ViewStatus::Install;
    d.available->Download = e.Stored;
    return d;
  }
  // A state this launcher did not write says nothing about the files beside
  // it: never "ready" until an update has verified every one of them.
  const install::State& st = *folder->state;
  if (folder->written && st.Manifest == e.Manifest && st.Channel == in.channel) {
    d.status = ViewStatus::Ready;
    return d;
  }
  d.status = ViewStatus::Update;
  if (found.manifest) d.available->Download = missingBytes(*folder->manifest, *found.manifest);
  return d;
}

bool beginCheck(View& v, const CheckDecision& d) {
  if (isBusyStatus(v.Status)) return false;
  v.Installed = d.installed;
  v.Message = d.message;
  v.Status = d.status;
  return true;
}

void endCheck(View& v, const CheckDecision& d, int64_t freeSpace) {
  if (v.Status == ViewStatus::Checking) {
    v.Status = d.status;
    v.Message = d.message;
  }
  if (d.setsAvailable) v.Available = d.available;
  v.FreeSpace = freeSpace;
}

}  // namespace vorn::launcher
