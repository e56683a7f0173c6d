// The status decision of a channel check, apart from the files, the network
// and the view lock it needs: what the game folder holds and what the store
// answered go in, the status, its message and the build on offer come out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "install/state.h"
#include "launcher/view.h"
#include "manifest/channel.h"
#include "manifest/manifest.h"

namespace vorn::launcher {

// What the game folder holds, as LoadState read it.
struct FolderState {
  std::optional<install::State> state;                 // none: nothing recorded
  std::shared_ptr<const manifest::Manifest> manifest;  // null: missing or not matching
  // This launcher wrote the state itself (KnownInstalls): only then do its
  // stamps vouch for the files.
  bool written = false;
};

// The store could not name a build for the channel.
struct ChannelFailure {
  bool soon = false;    // no such channel, or no build for this platform
  std::string message;  // the player's sentence
};

// The channel's current build, verified, with its manifest.
struct ChannelBuild {
  manifest::Entry entry;
  std::shared_ptr<const manifest::Manifest> manifest;
};

using ChannelAnswer = std::variant<ChannelFailure, ChannelBuild>;

// A failed channel lookup as the player sees it: "soon" for a channel that
// does not exist or has no build for this platform, else "offline".
ChannelFailure channelFailure(const Error& err, std::string message);

// Everything a check decides on.
struct CheckInput {
  bool accountRequired = false;
  bool signedIn = false;
  std::string_view product;             // the brand's
  std::string_view channel;             // the selected one
  const FolderState* folder = nullptr;  // null: the folder could not be read
  // The store's answer; none while it has not been asked.
  const ChannelAnswer* answer = nullptr;
};

struct CheckDecision {
  ViewStatus status = ViewStatus::Checking;
  std::string message;
  std::optional<BuildInfo> installed;  // the folder's build, only build and version
  // Whether the check replaces the build on offer: not when nobody may ask
  // the store yet ("signin") or it has not answered.
  bool setsAvailable = false;
  std::optional<BuildInfo> available;
};

// Whether the folder holds an installation of `product`: a state of that
// product and its manifest.
bool holdsProduct(const FolderState& f, std::string_view product);

// The decision: "signin" when an account is required and nobody is signed
// in; "checking" while the store has not answered; then "soon" or "offline"
// for a failure, "install" when nothing of the product is installed, "ready"
// for the channel's own build in a folder whose state this launcher wrote,
// and "update" otherwise, with the bytes the installed chunks do not cover.
CheckDecision decideStatus(const CheckInput& in);

// The view as a check begins, after the folder was read. False when the
// view shows a busy status: the check then changes nothing and stops.
bool beginCheck(View& v, const CheckDecision& d);

// The view as a check ends: the status and message only while it still
// shows "checking" (an update, a game or another check may have taken over
// meanwhile); the build on offer and the free space in every case.
void endCheck(View& v, const CheckDecision& d, int64_t freeSpace);

}  // namespace vorn::launcher
