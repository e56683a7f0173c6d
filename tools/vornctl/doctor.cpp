/*
 * Checks a store the way a launcher would use it, over HTTP or as a local folder, and hands out
 * findings that pair a fault with the change to make. Doctor builds a Checker whose run() picks
 * one of two paths by the scheme of the source. Both open channel files, read the manifests these
 * name and reduce them to the packs needed, with the byte each must reach, which packLength then
 * verifies. The HTTP path adds checks of missing files, encodings, ranges and caching headers.
 * Helpers used by both paths tell them apart by whether client_ is set.
 */
#include "tools/vornctl/doctor.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "manifest/manifest.h"
#include "net/http.h"
#include "platform/platform.h"
#include "store/store.h"

namespace vorn::vornctl {
namespace {

namespace fs = std::filesystem;

// Launchers read the channel again within a minute of a publication at most
// when caches keep it this long.
constexpr int64_t kChannelMaxAge = 60;

// What the store's own requests carry, so that server rules keyed on them
// answer the doctor as they answer players.
constexpr std::string_view kUserAgent = "vorn-launcher/1";

// A name no store holds: all-zero hashes name nothing.
std::string missingName(const std::string& product) {
  // Without a product a placeholder takes its place, so the name still has the shape of a manifest
  // path and server rules that match such paths apply to it.
  return store::ManifestPath(product.empty() ? "vornctl-doctor" : product, manifest::Hash{});
}

// The whole text must be one number once the spaces around it are gone: " 60 " gives 60, while
// "60s", "+60", an empty text and a number too large for 64 bits all give none.
std::optional<int64_t> parseInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Picks the largest unit that divides the time exactly, so nothing is rounded: 86400 is "1 day",
// 7200 is "2 hours" and 5400 is "90 minutes". Days must be tried first, since a whole number of
// days also divides into hours and minutes.
std::string duration(int64_t s) {
  if (s % 86400 == 0) return fmt::format("{} day{}", s / 86400, s == 86400 ? "" : "s");
  if (s % 3600 == 0) return fmt::format("{} hour{}", s / 3600, s == 3600 ? "" : "s");
  if (s % 60 == 0) return fmt::format("{} minute{}", s / 60, s == 60 ? "" : "s");
  return fmt::format("{} seconds", s);
}

// The directives of a Cache-Control value, names in lower case.
std::map<std::string, std::string> cacheDirectives(const std::vector<std::string>& values) {
  // The fields of a repeated header all land in one map, so directives spread over several lines
  // are judged together.
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    // When no comma is left, the cut falls at the end of the text and the next start lies one past
    // it, which ends the loop. For "max-age=5, public" the parts start at 0 and 10, and the next
    // start, 18, is beyond the length of 17.
    for (size_t at = 0; at <= v.size();) {
      size_t comma = std::min(v.find(',', at), v.size());
      std::string_view part = trim(std::string_view(v).substr(at, comma - at));
      at = comma + 1;
      if (part.empty()) continue;
      // A directive without "=" leaves eq at npos; substr(0, npos) then takes the whole part as
      // the name, and the value stays empty.
      auto eq = part.find('=');
      std::string name = asciiLower(trim(part.substr(0, eq)));
      std::string value;
      if (eq != std::string_view::npos) {
        std::string_view val = trim(part.substr(eq + 1));
        // The length test comes first so that a lone quote, being both front and back, is not
        // taken for a pair. A quoted "600" is read as 600.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
          val = val.substr(1, val.size() - 2);
        value = std::string(val);
      }
      // emplace leaves an existing entry alone, so the first of two equal directives counts:
      // "max-age=5, max-age=900" keeps 5.
      out.emplace(std::move(name), std::move(value));
    }
  }
  return out;
}

// Every pack a build needs, with the bytes its chunks reach to and the
// chunk nearest its middle.
struct PackNeed {
  std::string product;
  manifest::Hash hash;
  // An end offset rather than a sum: the largest Off + CSize of the chunks used, and so the
  // smallest size the pack may have. It starts at zero and only grows as chunks are folded in.
  int64_t need = 0;
};

// One pass over one store. run() is the single entry; the members below it are steps that rely on
// the state runHTTP or runDir sets up first.
class Checker {
 public:
  Checker(const Context& ctx, const DoctorOptions& o, const std::function<void(const Finding&)>& r)
      : ctx_(ctx), o_(o), report_(r) {}

  void run() {
    std::string loc = o_.Source;
    if (loc.starts_with("http://") || loc.starts_with("https://")) {
      runHTTP();
    } else {
      runDir();
    }
  }

 private:
  // Findings go out at once and none are kept here. The kind matters beyond the wording: the tests
  // expect exit status 1 when there is a problem and 0 when there is only advice or notes.
  void problem(std::string what, std::string fix) {
    report_({Finding::Problem, std::move(what), std::move(fix)});
  }
  void advice(std::string what, std::string fix) {
    report_({Finding::Advice, std::move(what), std::move(fix)});
  }
  void note(std::string what, std::string fix = "") {
    report_({Finding::Note, std::move(what), std::move(fix)});
  }
  // One finding of a kind is enough: the same fault on every pack says
  // nothing more.
  bool first(const std::string& key) { return seen_.insert(key).second; }

  // ---- over HTTP ----

  std::string url(std::string_view name) const {
    // A query in the store's address (a signed URL) stays behind the path.
    std::string_view b = base_;
    // The query is cut off before the name is joined and put back at the end: a base of
    // "store?k=v" and the name "a/b" give "store/a/b?k=v". Appending to the whole base would put
    // the name into the query.
    std::string_view query;
    if (auto q = b.find('?'); q != std::string_view::npos) {
      query = b.substr(q);
      b = b.substr(0, q);
    }
    std::string u(b);
    if (!u.ends_with('/')) u += '/';
    return u + std::string(name) + std::string(query);
  }

  // An error here means that no response came; any HTTP status comes back as a response, so
  // callers must look at StatusCode themselves. `range` is the full value of the Range field, and
  // an empty one asks for the whole object.
  Result<net::Response> get(std::string_view name, std::string_view range = {}) {
    net::Request req;
    req.URL = url(name);
    req.Header.Set("User-Agent", std::string(kUserAgent));
    // Asks caches on the way to go back to the origin. channelCaching relies on it: an answer that
    // still has an Age above zero came from a cache that did not.
    if (name.ends_with(".json")) req.Header.Set("Cache-Control", "no-cache");
    if (!range.empty()) req.Header.Set("Range", std::string(range));
    return client_->Do(ctx_, std::move(req));
  }

  // A response to a whole object the launcher reads: the status it needs,
  // no encoding, no web page. False when the body is of no use.
  bool wholeObjectUsable(std::string_view name, const net::Response& r, std::string_view what) {
    if (r.StatusCode == 404) return false;  // said by the caller, which knows what it means
    if (r.StatusCode != 200) {
      problem(fmt::format("GET {} from {}: {}", name, base_, r.Status),
              fmt::format("the {} must be answered 200 OK to anyone who asks for it", what));
      return false;
    }
    // Kept as a flag instead of returning at once, so one answer that is both encoded and a web
    // page gets both findings.
    bool ok = true;
    if (auto enc = r.Header.Get("Content-Encoding"); enc && asciiLower(*enc) != "identity") {
      encodingFinding(name, *enc, what);
      ok = false;
    }
    std::string type = asciiLower(r.Header.Value("Content-Type"));
    // A prefix is compared because the type may carry parameters, as in "text/html;
    // charset=utf-8".
    if (type.starts_with("text/html")) {
      problem(fmt::format("{} from {}: the server answered with a web page ({}), not the {}", name,
                          base_, r.Header.Value("Content-Type"), what),
              "serve the store's files as they are, without a page in front of them");
      ok = false;
    }
    return ok;
  }

  void encodingFinding(std::string_view name, std::string_view enc, std::string_view what) {
    // The key holds the kind of object, not its name, so channel file, manifest and pack can each
    // be reported once. rangeCheck and packLength share the "pack" key, and the second of them
    // stays silent.
    if (!first(fmt::format("encoding {}", what))) return;
    problem(fmt::format("{} from {}: the server sent the {} encoded ({}) although no encoding was "
                        "asked for; launchers cannot read it",
                        name, base_, what, enc),
            "turn compression off for the store's files (nginx: no gzip or Content-Encoding "
            "header for them); manifests and packs are compressed already");
  }

  void runHTTP() {
    base_ = o_.Source;
    // url() puts the slash back when it joins a name, and findings then show the address without
    // it.
    if (base_.ends_with('/')) base_.pop_back();
    net::Transport t;
    t.CAFile = o_.CAFile;
    client_ = std::make_shared<net::Client>(std::move(t));
    https_ = base_.starts_with("https://");

    // The first request shows whether the server can be reached at all.
    std::string missing = missingName(o_.Product);
    auto r = get(missing);
    if (!r) {
      // A failed handshake is told apart from other failures because its cure is a certificate,
      // and which one depends on the trust in use: the system's anchors or those of the given CA
      // file.
      if (is(r.error(), net::ErrTLS)) {
        problem(fmt::format("TLS with {} failed: {}", base_, r.error().text()),
                o_.CAFile.empty()
                    ? "serve a certificate for the store's host name from a CA players' systems "
                      "trust, followed by every intermediate certificate of its chain"
                    : fmt::format("serve a certificate for the store's host name that the CA "
                                  "certificates of {} vouch for, with its whole chain",
                                  quote(o_.CAFile)));
      } else {
        problem(fmt::format("{} cannot be reached: {}", base_, r.error().text()),
                "check the address, and that the server is running and reachable from here");
      }
      // Later requests would fail the same way and only repeat this finding.
      return;
    }
    // Asked only of https addresses, and judged by the protocol that the first response came over.
    if (https_ && !r->Proto.starts_with("HTTP/2")) {
      advice(fmt::format("{} offers only {} over TLS", base_, r->Proto),
             "turn HTTP/2 on (nginx: \"http2\" on the listen line): launchers then fetch many "
             "ranges over one connection");
    }
    missingObject(missing, *r);
    // The body of this answer is of no interest; only its status and type are judged, so it is
    // dropped before the next request.
    r->Body.reset();

    if (o_.Product.empty()) {
      note("--product was not given: the channel, manifests and packs were not checked",
           "give --product (and --channel) to check them");
      return;
    }
    if (o_.Channel.empty()) {
      note("--channel was not given: the channel, manifests and packs were not checked",
           "give --channel to check them");
      return;
    }
    // From here each step feeds the next: the channel names the manifests, and these name the
    // packs. An empty result ends the run quietly because the step that came up empty has already
    // reported why.
    auto channel = httpChannel();
    if (!channel) return;
    std::vector<PackNeed> packs = manifests(*channel);
    if (packs.empty()) return;
    rangeCheck(packs);
    for (const PackNeed& p : packs) packLength(p);
  }

  void missingObject(const std::string& name, net::Response& r) {
    // 404 is the one good answer. A success status is a problem because a launcher would take the
    // page for the file. A refusal with 401 or 403 is only advice, as it is still a refusal.
    // Anything else, such as 500, is a problem again.
    if (r.StatusCode == 404) return;
    std::string type = r.Header.Value("Content-Type");
    std::string what = fmt::format("{} from {}: a missing file was answered {}{}", name, base_,
                                   r.Status, type.empty() ? "" : fmt::format(" ({})", type));
    if (r.StatusCode == 200 || r.StatusCode == 204) {
      problem(what + ", not 404 Not Found",
              "answer missing files with 404 Not Found, without an error page that answers 200 "
              "or a fallback to an index page: launchers then say that a channel is not "
              "published yet instead of failing to read a page");
    } else if (r.StatusCode == 401 || r.StatusCode == 403) {
      advice(what + ", not 404 Not Found",
             "answer missing files with 404 Not Found: launchers say that a channel is not "
             "published yet only then");
    } else {
      problem(what + ", not 404 Not Found", "answer missing files with 404 Not Found");
    }
  }

  // Reads a whole object the launcher reads over HTTP (the `what`: a channel
  // file, a manifest), at most `limit` bytes, with the findings on its answer:
  // `missing` says what a 404 means, `caching` whether caches may keep the
  // object as they should. None when it is of no use; a finding said why.
  std::optional<Bytes> getWhole(const std::string& name, std::string_view what, size_t limit,
                                const std::function<void()>& missing,
                                void (Checker::*caching)(std::string_view, const net::Response&)) {
    auto r = get(name);
    if (!r) {
      problem(fmt::format("GET {} from {}: {}", name, base_, r.error().text()),
              "check that the server answers reliably");
      return std::nullopt;
    }
    // Handled ahead of wholeObjectUsable, which turns a 404 down without a finding; the callback
    // supplies the finding that fits the object.
    if (r->StatusCode == 404) {
      missing();
      return std::nullopt;
    }
    // The caching rule is applied only to a usable answer, since the headers of an error page say
    // nothing about the object. It runs before the body is read, so its finding is made even when
    // the transfer then fails.
    if (!wholeObjectUsable(name, *r, what)) return std::nullopt;
    (this->*caching)(name, *r);
    auto data = net::ReadAll(*r->Body, limit);
    if (!data) {
      problem(fmt::format("GET {} from {}: {}", name, base_, data.error().text()),
              "check that the server sends the whole file");
      return std::nullopt;
    }
    return std::move(*data);
  }

  std::optional<manifest::Channel> httpChannel() {
    std::string name = store::ChannelPath(o_.Product, o_.Channel);
    auto missing = [&] {
      problem(fmt::format("channel {}/{} does not exist on {}", o_.Product, o_.Channel, base_),
              "publish the channel, or check --product and --channel");
    };
    auto data =
        getWhole(name, "channel file", store::kMaxChannelBytes, missing, &Checker::channelCaching);
    if (!data) return std::nullopt;
    return openChannel(name, *data);
  }

  // A channel a cache may keep holds launchers on the build it names.
  void channelCaching(std::string_view name, const net::Response& r) {
    const std::string fix =
        "serve channel files with \"Cache-Control: no-cache\" or a max-age of 60 seconds at most "
        "(nginx: \"expires -1;\" in a location for /channels/), and have caches in front of "
        "the store pass them to the origin";
    // An age that does not parse, or is zero, is passed over. A finding here does not end the
    // check: the lifetime below is judged as well, so one answer can give both.
    if (auto age = r.Header.Get("Age")) {
      auto n = parseInt(*age);
      if (n && *n > 0) {
        problem(fmt::format("{} from {} came out of a cache {} seconds old (Age: {}) although it "
                            "was asked for with \"Cache-Control: no-cache\": players stay on the "
                            "build it named until the cache lets it go",
                            name, base_, *n, *n),
                fix);
      }
    }
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    CacheLifetime life = SharedCacheLifetime(r.Header, now);
    std::optional<int64_t> keep = life.Seconds;
    const std::string& how = life.How;
    // None and zero are different: none means the headers leave the choice to the cache, which is
    // advice, while zero forbids reuse and passes without a finding.
    if (!keep) {
      advice(fmt::format("{} from {} carries no caching headers: caches may keep it for a time "
                         "of their own choosing",
                         name, base_),
             fix);
      return;
    }
    // The limit itself is allowed: a lifetime of 60 passes, 61 is a problem.
    if (*keep > kChannelMaxAge) {
      problem(fmt::format("{} from {} may be cached for {} ({}): players behind a cache stay "
                          "that long on the build it named",
                          name, base_, duration(*keep), how),
              fix);
    }
  }

  // Manifests and packs never change under their names: a cache that may
  // not keep them sends every player's download to the origin.
  void objectCaching(std::string_view name, const net::Response& r) {
    CacheLifetime life = SharedCacheLifetime(r.Header, 0);
    // Only a lifetime of exactly zero is worth a finding; missing headers and positive lifetimes
    // pass. first() must stay last in the condition, because it uses up its key when called: asked
    // earlier, one good answer would silence a later bad one. Manifests and packs share that key.
    if (!life.Seconds || *life.Seconds > 0 || !first("object caching")) return;
    advice(fmt::format("{} from {} may not be kept by a cache ({}): every download comes from the "
                       "store's own server",
                       name, base_, life.How),
           "serve manifests and packs with \"Cache-Control: public, max-age=31536000, "
           "immutable\": their names are their hashes, so they never change");
  }

  // Serves both paths. `name` must be the store path of the file and end in ".json", because the
  // expected channel name is cut out of it below.
  std::optional<manifest::Channel> openChannel(const std::string& name, const Bytes& data) {
    std::vector<manifest::PublicKey> keys;
    if (o_.Keys) {
      keys = *o_.Keys;
    } else {
      // Only whether the file is whole and self-consistent: the key it names
      // is anyone's.
      auto env = json::parse(asText(data));
      std::string key;
      if (env && env->is_object()) (void)json::field(*env, "key", key);
      if (auto k = manifest::ParsePublicKey(key)) keys.push_back(*k);
    }
    auto c = manifest::OpenChannel(data, keys);
    if (!c) {
      // A bad signature has a cure of its own only when trusted keys were given. Without them the
      // key came from the file itself, so a mismatch points to a changed file, and the advice is
      // to publish it again.
      problem(fmt::format("{} on {}: {}", name, storeText(), c.error().text()),
              o_.Keys && is(c.error(), manifest::ErrBadSignature)
                  ? "sign the channel with a key the launchers trust (vornctl publish --key), "
                    "or give the keys they trust with --keys"
                  : "publish the channel again; upload the file byte for byte");
      return std::nullopt;
    }
    if (!o_.Keys) {
      note(fmt::format("{}: the signature was not checked against trusted keys", name),
           "give --keys with the keys the launchers trust to check it");
    }
    // "game/channels/stable.json" becomes "stable.json" and then "stable". A validly signed file
    // put under another channel's name passes the signature check, so the names inside it are
    // compared too.
    std::string channel = name.substr(name.rfind('/') + 1);
    channel.resize(channel.size() - 5);  // ".json"
    if (c->Product != o_.Product || c->Name != channel) {
      problem(fmt::format("{} on {} is the channel file of {}/{}", name, storeText(), c->Product,
                          c->Name),
              "put each channel file under its own product and channel name");
      return std::nullopt;
    }
    // Reported, but the channel is still returned: manifests() then finds nothing to read and
    // yields no packs, so no second finding follows.
    if (c->Builds.empty()) {
      problem(fmt::format("{} on {} names no build", name, storeText()),
              "publish a build to the channel");
    }
    return std::move(*c);
  }

  // base_ is filled only by runHTTP, so an empty one means a folder, which is named by its path.
  std::string storeText() const { return base_.empty() ? o_.Source : base_; }

  // Reads every manifest the channel names; returns the packs they need.
  std::vector<PackNeed> manifests(const manifest::Channel& c) {
    // Keyed by store path, so a pack used by several manifests becomes one entry with the largest
    // need among them.
    std::map<std::string, PackNeed> packs;
    std::set<std::string> done;
    for (const auto& [platform, e] : c.Builds) {
      std::string name = store::ManifestPath(c.Product, e.Manifest);
      // Platforms may name the same manifest; it is read, and reported on, once.
      if (!done.insert(name).second) continue;
      auto data = readManifest(name, c, platform);
      if (!data) continue;
      // Decode is given the hash that the channel names, so content altered after publishing is
      // turned down here instead of leading to wrong pack lengths.
      auto m = manifest::Decode(*data, e.Manifest);
      if (!m) {
        problem(fmt::format("{} on {} (build {} for {}): {}", name, storeText(), e.Build, platform,
                            m.error().text()),
                "upload the manifest again, byte for byte as vornctl publish wrote it");
        // One bad manifest does not end the check; the others still add their packs.
        continue;
      }
      if (m->Product != c.Product || m->Platform != platform) {
        problem(fmt::format("{} on {} is for {}/{}, but channel {}/{} names it for {}", name,
                            storeText(), m->Product, m->Platform, c.Product, c.Name, platform),
                "publish the build again");
        continue;
      }
      for (const manifest::Chunk& ch : m->Chunks) {
        const manifest::Hash& h = m->Packs[ch.Pack];
        PackNeed& p = packs[store::PackPath(c.Product, h)];
        p.product = c.Product;
        p.hash = h;
        // Chunks at 0 with 100 bytes and at 100 with 50 bytes give a need of 150, in whatever
        // order they come. The size is widened first, so that the sum is made in 64 bits.
        p.need = std::max(p.need, ch.Off + int64_t{ch.CSize});
      }
    }
    std::vector<PackNeed> out;
    for (auto& [_, p] : packs) out.push_back(p);
    return out;
  }

  std::optional<Bytes> readManifest(const std::string& name, const manifest::Channel& c,
                                    const std::string& platform) {
    auto missing = [&] {
      problem(fmt::format("{} (build {} for {}) does not exist on {}", name,
                          c.Builds.at(platform).Build, platform, storeText()),
              "upload the manifests folder before the channel file that names it");
    };
    // Without a client this is a folder run, and the manifest comes from disk. Both branches use
    // the same size limit and the same finding for a missing file.
    if (!client_) {
      store::Dir d(o_.Source);
      auto data = d.Get(ctx_, name, store::kMaxManifestBytes);
      if (!data) {
        if (is(data.error(), store::ErrNotFound)) {
          missing();
        } else {
          problem(fmt::format("{} on {}: {}", name, storeText(), data.error().text()),
                  "make the file readable");
        }
        return std::nullopt;
      }
      return std::move(*data);
    }
    return getWhole(name, "manifest", store::kMaxManifestBytes, missing, &Checker::objectCaching);
  }

  // A range in the middle of the largest pack, as a download asks for one.
  void rangeCheck(const std::vector<PackNeed>& packs) {
    // One pack stands for all, as support for ranges is a matter of the server. The largest need
    // gives the most room for a range that starts well inside the file.
    const PackNeed& p = *std::max_element(
        packs.begin(), packs.end(), [](const auto& a, const auto& b) { return a.need < b.need; });
    // Fewer than two bytes leave no middle to ask for.
    if (p.need < 2) return;
    // A need of 1000 asks for bytes 500-999; a need of 1000000 asks for 64 KiB, bytes
    // 500000-565535. The end in a Range field is inclusive, hence the minus one. The range stays
    // below p.need, so a complete pack can always answer it.
    int64_t off = p.need / 2;
    int64_t n = std::min<int64_t>(p.need - off, 64 * 1024);
    int64_t last = off + n - 1;
    std::string name = store::PackPath(p.product, p.hash);
    auto r = get(name, fmt::format("bytes={}-{}", off, last));
    if (!r) {
      problem(fmt::format("GET {} [{}+{}] from {}: {}", name, off, n, base_, r.error().text()),
              "check that the server answers reliably");
      return;
    }
    if (r->StatusCode == 404) return;  // the length check says it
    if (auto enc = r->Header.Get("Content-Encoding"); enc && asciiLower(*enc) != "identity") {
      encodingFinding(name, *enc, "pack");
    }
    if (r->StatusCode == 200) {
      problem(fmt::format("{} from {}: the server ignored the byte range asked for and sent the "
                          "whole file",
                          name, base_),
              "answer byte ranges with 206 Partial Content (nginx does unless \"max_ranges 0\" "
              "is set; a proxy or CDN in front must pass the Range header on)");
      return;
    }
    if (r->StatusCode != 206) {
      problem(fmt::format("GET {} [{}+{}] from {}: {}", name, off, n, base_, r->Status),
              "answer byte ranges of packs with 206 Partial Content");
      return;
    }
    // Judged on the 206 alone, once the refusals and the ignored range are out of the way.
    objectCaching(name, *r);
    std::string cr = r->Header.Value("Content-Range");
    auto got = net::ParseContentRange(cr);
    // Both ends must match: for 500-999, an answer of 501-1000 has the right length but the wrong
    // bytes.
    if (!got || got->first != off || got->last != last) {
      problem(
          fmt::format("{} from {}: the server sent {} for the range {}-{} asked for", name, base_,
                      got && got->first >= 0 ? fmt::format("bytes {}-{}", got->first, got->last)
                      : cr.empty()           ? std::string("no Content-Range")
                                             : fmt::format("Content-Range {}", quote(cr)),
                      off, last),
          "answer a range with exactly the bytes asked for, and say so in Content-Range");
      return;
    }
    // The limit leaves room for one byte beyond n; a failed read or any size other than n becomes
    // the finding.
    auto body = net::ReadAll(*r->Body, static_cast<size_t>(n) + 1);
    if (!body || static_cast<int64_t>(body->size()) != n) {
      problem(fmt::format("{} from {}: the answer to the range {}-{} held {} instead of {} bytes",
                          name, base_, off, last,
                          body ? fmt::format("{}", body->size()) : body.error().text(), n),
              "answer a range with exactly the bytes asked for");
    }
  }

  // A negative `holds` means that the real length is not known, and the text then gives only the
  // length needed.
  void truncated(const std::string& name, const PackNeed& p, int64_t holds) {
    problem(fmt::format("{} on {} is shorter than its build needs: it must hold at least {} "
                        "bytes{}",
                        name, storeText(), p.need,
                        holds >= 0 ? fmt::format(" but holds {}", holds) : std::string()),
            "upload the pack again in full (an interrupted upload leaves it cut short)");
  }

  // The last byte a build needs of a pack is there.
  void packLength(const PackNeed& p) {
    std::string name = store::PackPath(p.product, p.hash);
    auto missing = [&] {
      problem(fmt::format("{} does not exist on {}", name, storeText()),
              "upload the packs folder before the manifest and channel that name it");
    };
    if (!client_) {
      fs::path file = platform::pathFromUtf8(o_.Source) / platform::pathFromUtf8(name);
      auto st = platform::stat(file);
      if (!st) {
        if (is(st.error(), platform::ErrNotExist)) {
          missing();
        } else {
          problem(fmt::format("{} on {}: {}", name, storeText(), st.error().text()),
                  "make the file readable");
        }
        return;
      }
      // A longer file is fine: the need is a lower bound, not the pack's exact size.
      if (st->size < p.need) truncated(name, p, st->size);
      return;
    }
    // Asks for the single byte at need - 1, so a need of 1000 sends "bytes=999-999". This proves
    // the length without fetching the pack.
    auto r = get(name, fmt::format("bytes={}-{}", p.need - 1, p.need - 1));
    if (!r) {
      problem(fmt::format("GET {} [{}+1] from {}: {}", name, p.need - 1, base_, r.error().text()),
              "check that the server answers reliably");
      return;
    }
    if (r->StatusCode == 404) return missing();
    if (auto enc = r->Header.Get("Content-Encoding"); enc && asciiLower(*enc) != "identity") {
      encodingFinding(name, *enc, "pack");
    }
    if (r->StatusCode == 416) {
      auto cr = net::ParseContentRange(r->Header.Value("Content-Range"));
      return truncated(name, p, cr ? cr->length : -1);
    }
    if (r->StatusCode == 200) {
      // A server that ignores ranges (said once above) still tells the length.
      if (r->ContentLength >= 0 && r->ContentLength < p.need) truncated(name, p, r->ContentLength);
      return;
    }
    if (r->StatusCode != 206) {
      problem(fmt::format("GET {} [{}+1] from {}: {}", name, p.need - 1, base_, r->Status),
              "answer byte ranges of packs with 206 Partial Content");
      return;
    }
    // A 206 normally proves that the byte is there, but the total given after the slash is
    // compared as well and may contradict it.
    auto cr = net::ParseContentRange(r->Header.Value("Content-Range"));
    if (cr && cr->length >= 0 && cr->length < p.need) truncated(name, p, cr->length);
  }

  // ---- a local folder ----

  void runDir() {
    std::string dir = o_.Source;
    if (dir.starts_with("file://")) dir = dir.substr(7);
    // Written back because readManifest, packLength and storeText read the source from o_ and need
    // the plain path, without the scheme.
    o_.Source = dir;
    auto st = platform::stat(platform::pathFromUtf8(dir));
    if (!st || !st->isDir) {
      problem(st ? fmt::format("{} is not a directory", dir) : st.error().text(),
              "give a store folder or an http(s):// address with --source");
      return;
    }
    fs::path root = platform::pathFromUtf8(dir);
    if (o_.Product.empty()) {
      std::vector<std::string> products;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root, ec)) {
        // A folder counts as a product when it holds either subfolder, so one with manifests but
        // no channel yet is listed too.
        if (e.is_directory(ec) && (fs::is_directory(e.path() / "channels", ec) ||
                                   fs::is_directory(e.path() / "manifests", ec))) {
          products.push_back(e.path().filename().string());
        }
      }
      std::sort(products.begin(), products.end());
      if (products.empty()) {
        problem(fmt::format("{} holds no product", dir),
                "publish a build into it with vornctl publish");
      } else {
        note(fmt::format("{} holds the products: {}", dir, fmt::join(products, ", ")),
             "give --product to check one");
      }
      return;
    }
    std::vector<std::string> channels;
    if (!o_.Channel.empty()) {
      channels.push_back(o_.Channel);
    } else {
      std::error_code ec;
      fs::path cdir = root / platform::pathFromUtf8(o_.Product) / "channels";
      // With the error code given, a folder that cannot be opened yields no entries instead of an
      // exception, and so ends in the finding about a product without channels.
      for (const auto& e : fs::directory_iterator(cdir, ec)) {
        std::string f = e.path().filename().string();
        if (f.ends_with(".json")) channels.push_back(f.substr(0, f.size() - 5));
      }
      // Directory order is unspecified; sorting keeps the order of findings the same from run to
      // run.
      std::sort(channels.begin(), channels.end());
      if (channels.empty()) {
        problem(fmt::format("product {} has no channel on {}", o_.Product, dir),
                "publish a build to a channel, or check --product");
        return;
      }
    }
    // Needs are merged over all channels before any pack is looked at. If one channel needs 100
    // bytes of a pack and another 300, the pack is checked once, for 300.
    std::map<std::string, PackNeed> all;
    for (const std::string& ch : channels) {
      o_.Channel = ch;
      std::string name = store::ChannelPath(o_.Product, ch);
      store::Dir d(dir);
      auto data = d.Get(ctx_, name, store::kMaxChannelBytes);
      if (!data) {
        if (is(data.error(), store::ErrNotFound)) {
          problem(fmt::format("channel {}/{} does not exist on {}", o_.Product, ch, dir),
                  "publish the channel, or check --product and --channel");
        } else {
          problem(fmt::format("{} on {}: {}", name, dir, data.error().text()),
                  "make the file readable");
        }
        // Another channel may still be sound, so the loop goes on.
        continue;
      }
      auto c = openChannel(name, *data);
      if (!c) continue;
      for (const PackNeed& p : manifests(*c)) {
        PackNeed& q = all[store::PackPath(p.product, p.hash)];
        q.product = p.product;
        q.hash = p.hash;
        q.need = std::max(q.need, p.need);
      }
    }
    for (const auto& [_, p] : all) packLength(p);
  }

  // A reference, as is report_ below: both must outlive the Checker, which holds because Doctor
  // uses it up within one call.
  const Context& ctx_;
  // A copy, since runDir changes Source and Channel while it works.
  DoctorOptions o_;
  const std::function<void(const Finding&)>& report_;
  std::string base_;
  bool https_ = false;
  // Set only for HTTP runs; readManifest and packLength take an empty pointer as the sign of a
  // folder.
  std::shared_ptr<net::Client> client_;
  std::set<std::string> seen_;
};

}  // namespace

CacheLifetime SharedCacheLifetime(const net::Headers& h, int64_t now) {
  auto cc = cacheDirectives(h.Values("Cache-Control"));
  // Every value is quoted, not just the directive that decided, so that a publisher can find the
  // line in the server's configuration.
  std::string ccText = fmt::format("Cache-Control: {}", fmt::join(h.Values("Cache-Control"), ", "));
  // A private answer is kept by no shared cache, and launchers keep none.
  for (const char* never : {"no-cache", "no-store", "private"}) {
    if (cc.contains(never)) return {0, ccText};
  }
  // A shared cache reads s-maxage before max-age, and either before Expires.
  for (const char* d : {"s-maxage", "max-age"}) {
    if (auto it = cc.find(d); it != cc.end()) {
      auto n = parseInt(it->second);
      return {n ? std::max<int64_t>(*n, 0) : 0, ccText};  // a bad value: stale at once
    }
  }
  // The lifetime is Expires minus the answer's own Date, which keeps a wrong clock on the server
  // from mattering; `now` stands in when Date is missing or malformed. Expires one hour after Date
  // gives 3600. An Expires in the past or one that does not parse, such as "0", gives 0.
  if (auto exp = h.Get("Expires")) {
    auto e = ParseHTTPDate(*exp);
    auto date = ParseHTTPDate(h.Value("Date")).value_or(now);
    return {e ? std::max<int64_t>(*e - date, 0) : 0, fmt::format("Expires: {}", *exp)};
  }
  return {};
}

void Doctor(const Context& ctx, const DoctorOptions& o,
            const std::function<void(const Finding&)>& report) {
  Checker(ctx, o, report).run();
}

std::string FindingText(const Finding& f) {
  std::string_view kind = f.Kind == Finding::Problem  ? "problem"
                          : f.Kind == Finding::Advice ? "advice"
                                                      : "note";
  // Each finding ends in a newline, so texts can be written one after another; the line for the
  // fix is left out when there is none.
  std::string out = fmt::format("{}: {}\n", kind, f.What);
  if (!f.Fix.empty()) out += fmt::format("  fix: {}\n", f.Fix);
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  s = trim(s);
  // The length is tested first because the fixed positions read here and below exist only in a
  // text of 29 characters.
  if (s.size() != 29 || s[3] != ',' || !s.ends_with(" GMT")) return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto num = [&](size_t at, size_t n) { return parseInt(s.substr(at, n)); };
  auto day = num(5, 2), year = num(12, 4), h = num(17, 2), m = num(20, 2), sec = num(23, 2);
  // The position in the table gives the month: "Nov" is found at 30, and 30 / 3 + 1 is 11. A match
  // that straddles two names, such as "anF" at 1, is not a multiple of three and is refused.
  size_t mon = kMonths.find(s.substr(8, 3));
  if (!day || !year || !h || !m || !sec || mon == std::string_view::npos || mon % 3 != 0 ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':')
    return std::nullopt;
  // For the sample date this is 9075 days, or 784080000 seconds, plus 31777 for 08:49:37, which
  // makes 784111777. The name of the weekday is not compared with the date.
  int64_t days =
      daysFromCivil(*year, static_cast<unsigned>(mon / 3 + 1), static_cast<unsigned>(*day));
  return days * 86400 + *h * 3600 + *m * 60 + *sec;
}

}  // namespace vorn::vornctl
