// `vornctl doctor`: looks at a store the way players' launchers will and
// says what a publisher must change: answers a launcher cannot use (ignored
// ranges, unasked encodings, error pages answered 200), caching that keeps
// players on an old build, broken uploads, and the TLS and HTTP/2 of the
// server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "manifest/channel.h"
#include "net/http.h"

namespace vorn::vornctl {

struct Finding {
  enum Kind {
    Problem,  // players fail or are held on an old build
    Advice,   // works, but worse than it could
    Note,     // what was not checked, and what the store holds
  };
  Kind Kind = Problem;
  std::string What;  // what was seen, naming the object
  std::string Fix;   // what to change; may be empty for a note
};

struct DoctorOptions {
  std::string Source;   // an http(s):// URL or a local folder
  std::string Product;  // empty: only what needs no object names
  std::string Channel;  // empty: every channel of a local store
  // Trusted keys; none: the signature is checked only against the key the
  // channel file names, which proves nothing about who signed it.
  std::optional<std::vector<manifest::PublicKey>> Keys;
  std::string CAFile;  // trust anchors for every https hop; empty: the system's
};

// Runs every check that the options allow and hands each finding to `report`
// as soon as it is made. Never fails: what goes wrong is a finding.
void Doctor(const Context& ctx, const DoctorOptions& o,
            const std::function<void(const Finding&)>& report);

// "problem: ..." / "advice: ..." / "note: ...", the fix on its own indented
// line below.
std::string FindingText(const Finding& f);

// How long a shared cache may keep an answer with the header fields `h`,
// at `now` (seconds since 1970, for an answer without a Date): 0 when it may
// not keep it; none when the fields say nothing, and a cache then guesses.
// `How` quotes the fields that decided.
struct CacheLifetime {
  std::optional<int64_t> Seconds;
  std::string How;
};
CacheLifetime SharedCacheLifetime(const net::Headers& h, int64_t now);

// Parses an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") into
// seconds since 1970; none when it is not one.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace vorn::vornctl
