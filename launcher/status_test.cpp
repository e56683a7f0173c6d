/*
 * Tests how a check of the channel becomes what the page shows, in two steps. decideStatus gets a
 * table of sign-in states, install folders and store answers, and must give the expected decision.
 * beginCheck and endCheck then apply hand-made decisions to a view, and the test looks at which
 * fields they touch in each status. The helpers make two small builds with their store entries and
 * folder states, so a row names only what differs from a plain install of build 1.
 */
#include "launcher/status.h"

#include <gtest/gtest.h>

#include <functional>

#include "install/install.h"
#include "net/http.h"
#include "store/store.h"

namespace vorn::launcher {
namespace {

// The first byte is n itself, so different n give different hashes. The last byte varies too:
// hashOf(101) ends in 196, since 708 is cut to eight bits.
manifest::Hash hashOf(uint8_t n) {
  manifest::Hash h;
  h.b[0] = n;
  h.b[31] = static_cast<uint8_t>(n * 7 + 1);
  return h;
}

// Size is twice CSize so that counting the wrong one shows: the new chunks of build 2 would add up
// to 214 instead of 107.
manifest::Chunk chunk(uint8_t n, uint32_t csize) {
  manifest::Chunk c;
  c.Hash = hashOf(n);
  c.Size = csize * 2;
  c.CSize = csize;
  return c;
}

std::shared_ptr<const manifest::Manifest> manifestOf(std::vector<manifest::Chunk> chunks) {
  auto m = std::make_shared<manifest::Manifest>();
  m->Product = "frost";
  m->Chunks = std::move(chunks);
  return m;
}

// Build 1 holds chunks 1, 2 and 3; build 2 keeps 1 and 2, drops 3 and adds 4
// and 5, whose stored sizes make 107 bytes to fetch for an update.
const auto kBuild1 = manifestOf({chunk(1, 10), chunk(2, 20), chunk(3, 40)});
const auto kBuild2 = manifestOf({chunk(1, 10), chunk(4, 100), chunk(2, 20), chunk(5, 7)});
const manifest::Hash kHash1 = hashOf(101);
const manifest::Hash kHash2 = hashOf(102);

// Size is expected to come out as the offer's size, and Stored as the download of a fresh install:
// 1000 and 600 here.
manifest::Entry entry1() {
  manifest::Entry e;
  e.Build = "1";
  e.Version = "v1";
  e.Manifest = kHash1;
  e.Size = 1000;
  e.Stored = 600;
  return e;
}

manifest::Entry entry2() {
  manifest::Entry e;
  e.Build = "2";
  e.Version = "v2";
  e.Manifest = kHash2;
  e.Size = 5000;
  e.Stored = 3000;
  e.Notes = "notes of 2";
  return e;
}

// Build 1 installed from "stable" by this launcher.
FolderState installed1() {
  install::State st;
  st.Product = "frost";
  st.Channel = "stable";
  st.Build = "1";
  st.Version = "v1";
  st.Manifest = kHash1;
  // The last value is the written flag. With it cleared, the same build is expected to show as
  // Update instead of Ready.
  return FolderState{st, kBuild1, true};
}

// Lets `change` spoil one thing in a fresh copy of the plain install, so that a different result
// can only come from that thing.
template <class F>
FolderState with(F change) {
  FolderState f = installed1();
  change(f);
  return f;
}

ChannelAnswer offers1() {
  return ChannelBuild{entry1(), kBuild1};
}
ChannelAnswer offers2() {
  return ChannelBuild{entry2(), kBuild2};
}
// Each failure carries the same sentence, so a row's status can only come from the error, and the
// sentence must reach the decision unchanged.
ChannelAnswer failed(const Error& e) {
  return channelFailure(e, "sentence for the player");
}

// The rows follow the order in which reasons win: a missing sign-in, a store that has not
// answered, a failed store, nothing installed, and last the comparison with the channel's build.
TEST(StatusDecision, Table) {
  const std::optional<BuildInfo> none;
  const BuildInfo inst1{"1", "v1", "", 0, 0};
  const BuildInfo avail1{"1", "v1", "", 1000, 0};
  const BuildInfo avail2{"2", "v2", "notes of 2", 5000, 0};
  auto download = [](BuildInfo b, int64_t n) {
    b.Download = n;
    return b;
  };
  const Error httpFailure = Error::withPayload("HTTP 500 from the store", net::HTTPStatus{500});

  struct Case {
    std::string name;
    bool accountRequired;
    bool signedIn;
    std::string channel;
    std::optional<FolderState> folder;  // none: the folder could not be read
    // None stands for a store that has not answered yet. A failed store is an answer too, one that
    // holds the failure.
    std::optional<ChannelAnswer> answer;
    // Expected:
    ViewStatus status;
    std::string message;
    std::optional<BuildInfo> installed;
    // False means the check has nothing to say about the offer and leaves it alone; true with no
    // available build means the offer is to be removed.
    bool setsAvailable;
    std::optional<BuildInfo> available;
  };
  // In the first row the store's answer is already there, yet it may not show before sign-in. An
  // update downloads only the chunks that the folder's manifest lacks: build 2 needs 4 and 5, so
  // 100 + 7 = 107, while a fresh install takes the entry's whole Stored, 3000. With equal chunk
  // lists the download is 0, also in the last row, where the other hash still makes it an Update.
  const std::vector<Case> cases = {
      // Before the store is asked.
      {"account required, nobody signed in", true, false, "stable", installed1(), offers1(),
       ViewStatus::SignIn, "", inst1, false, none},
      {"account required, nobody signed in, nothing installed", true, false, "stable", std::nullopt,
       std::nullopt, ViewStatus::SignIn, "", none, false, none},
      {"store not answered yet", false, false, "stable", installed1(), std::nullopt,
       ViewStatus::Checking, "", inst1, false, none},
      {"account required and signed in", true, true, "stable", installed1(), offers1(),
       ViewStatus::Ready, "", inst1, true, avail1},

      // The store failed: the installed build still shows.
      {"no such channel", false, false, "stable", installed1(),
       failed(wrap(store::ErrNoChannel, "channel: ")), ViewStatus::Soon, "sentence for the player",
       inst1, true, none},
      {"no build for this platform", false, false, "stable", std::nullopt,
       failed(wrap(install::ErrNoBuild, "resolve: ")), ViewStatus::Soon, "sentence for the player",
       none, true, none},
      {"store unreachable", false, false, "stable", installed1(),
       failed(Error("dial tcp 127.0.0.1:1: connection refused")), ViewStatus::Offline,
       "sentence for the player", inst1, true, none},
      {"store refused with a status", false, false, "stable", std::nullopt, failed(httpFailure),
       ViewStatus::Offline, "sentence for the player", none, true, none},
      // Decided by identity: a text that merely reads like a missing channel
      // (a path, a build name) is no reason to say "soon".
      {"text of a missing channel without its identity", false, false, "stable", installed1(),
       failed(Error("open /games/does not exist/x: denied")), ViewStatus::Offline,
       "sentence for the player", inst1, true, none},

      // Nothing of this product installed.
      {"folder unreadable", false, false, "stable", std::nullopt, offers2(), ViewStatus::Install,
       "", none, true, download(avail2, 3000)},
      {"empty folder", false, false, "stable", FolderState{}, offers2(), ViewStatus::Install, "",
       none, true, download(avail2, 3000)},
      {"another product's state", false, false, "stable",
       with([](FolderState& f) { f.state->Product = "ice"; }), offers1(), ViewStatus::Install, "",
       none, true, download(avail1, 600)},
      {"state without its manifest", false, false, "stable",
       with([](FolderState& f) { f.manifest = nullptr; }), offers1(), ViewStatus::Install, "", none,
       true, download(avail1, 600)},

      // Installed.
      {"the channel's build, state written here", false, false, "stable", installed1(), offers1(),
       ViewStatus::Ready, "", inst1, true, avail1},
      {"the channel's build, state not written here", false, false, "stable",
       with([](FolderState& f) { f.written = false; }), offers1(), ViewStatus::Update, "", inst1,
       true, avail1},
      {"the same build installed from another channel", false, false, "beta", installed1(),
       offers1(), ViewStatus::Update, "", inst1, true, avail1},
      {"the channel moved on", false, false, "stable", installed1(), offers2(), ViewStatus::Update,
       "", inst1, true, download(avail2, 107)},
      {"the channel moved on, state not written here", false, false, "stable",
       with([](FolderState& f) { f.written = false; }), offers2(), ViewStatus::Update, "", inst1,
       true, download(avail2, 107)},
      // The hash decides, not the build's name.
      {"same build name, other manifest", false, false, "stable",
       with([](FolderState& f) { f.state->Manifest = kHash2; }), offers1(), ViewStatus::Update, "",
       inst1, true, avail1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckInput in;
    in.accountRequired = c.accountRequired;
    in.signedIn = c.signedIn;
    in.product = "frost";
    in.channel = c.channel;
    // Null stands for an unreadable folder. The pointer goes into the row itself, which outlives
    // the call.
    in.folder = c.folder ? &*c.folder : nullptr;
    in.answer = c.answer ? &*c.answer : nullptr;
    CheckDecision d = decideStatus(in);
    EXPECT_EQ(statusText(d.status), statusText(c.status));
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.installed, c.installed);
    EXPECT_EQ(d.setsAvailable, c.setsAvailable);
    EXPECT_EQ(d.available, c.available);
  }
}

// Which part of the view a check writes, and when: nothing while busy, the
// status only while "checking", the build on offer and free space always.
TEST(StatusDecision, ViewChangesAtTheStartAndEndOfACheck) {
  CheckDecision starting;
  starting.status = ViewStatus::Checking;
  starting.installed = BuildInfo{"1", "v1", "", 0, 0};

  CheckDecision signin = starting;
  signin.status = ViewStatus::SignIn;

  CheckDecision found;
  found.status = ViewStatus::Update;
  found.installed = starting.installed;
  found.setsAvailable = true;
  found.available = BuildInfo{"2", "v2", "", 10, 4};

  // Sets the offer but has no build for it, so applying this decision must take the old offer out
  // of the view.
  CheckDecision failedCheck;
  failedCheck.status = ViewStatus::Offline;
  failedCheck.message = "cannot reach";
  failedCheck.setsAvailable = true;

  // Filled with values that no decision here uses, so that an overwritten field can be told from
  // one left alone.
  View before;
  before.Message = "The game closed with an error (exit status 3).";
  before.Available = BuildInfo{"0", "v0", "", 0, 0};
  before.FreeSpace = 77;

  struct Begin {
    ViewStatus shown;
    const CheckDecision* decision;
    bool goesOn;
    ViewStatus after;
  };
  const std::vector<Begin> begins = {
      {ViewStatus::Ready, &starting, true, ViewStatus::Checking},
      {ViewStatus::Paused, &starting, true, ViewStatus::Checking},
      {ViewStatus::Error, &signin, true, ViewStatus::SignIn},
      {ViewStatus::Updating, &starting, false, ViewStatus::Updating},
      {ViewStatus::Running, &starting, false, ViewStatus::Running},
      {ViewStatus::Starting, &signin, false, ViewStatus::Starting},
  };
  for (const auto& b : begins) {
    SCOPED_TRACE(statusText(b.shown));
    View v = before;
    v.Status = b.shown;
    EXPECT_EQ(beginCheck(v, *b.decision), b.goesOn);
    EXPECT_EQ(statusText(v.Status), statusText(b.after));
    if (b.goesOn) {
      EXPECT_EQ(v.Message, "");
      EXPECT_EQ(v.Installed, b.decision->installed);
    } else {
      EXPECT_EQ(v.Message, before.Message);
      // The view began without an installed build while the decision has build 1, so a value here
      // would mean that a busy view was written to.
      EXPECT_FALSE(v.Installed);
    }
    // The build on offer is not the start's to change.
    EXPECT_EQ(v.Available, before.Available);
    EXPECT_EQ(v.FreeSpace, 77);
  }

  struct End {
    ViewStatus shown;
    const CheckDecision* decision;
    ViewStatus after;
    std::string message;
  };
  const std::vector<End> ends = {
      {ViewStatus::Checking, &found, ViewStatus::Update, ""},
      {ViewStatus::Checking, &failedCheck, ViewStatus::Offline, "cannot reach"},
      // Taken over meanwhile: by an update, a game, or a sign-out's check.
      {ViewStatus::Updating, &found, ViewStatus::Updating, "kept"},
      {ViewStatus::Running, &failedCheck, ViewStatus::Running, "kept"},
      {ViewStatus::SignIn, &found, ViewStatus::SignIn, "kept"},
      {ViewStatus::Ready, &failedCheck, ViewStatus::Ready, "kept"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(statusText(e.shown));
    View v = before;
    v.Status = e.shown;
    // Tells a message the check wrote, even an empty one, from one it left alone.
    v.Message = "kept";
    endCheck(v, *e.decision, 12345);
    EXPECT_EQ(statusText(v.Status), statusText(e.after));
    EXPECT_EQ(v.Message, e.message);
    // Holds in each row, also where the status is kept: with failedCheck the offer of build 0 goes
    // away although the view stays Running or Ready.
    EXPECT_EQ(v.Available, e.decision->available);
    EXPECT_EQ(v.FreeSpace, 12345);
  }
}

}  // namespace
}  // namespace vorn::launcher
