// Content store sources: read access to a store's objects (channel files,
// manifests, packs) in a local directory or on a web server. Sources only
// fetch bytes; verifying them is the caller's business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "manifest/hash.h"
#include "manifest/manifest.h"
#include "net/http.h"

namespace vorn::store {

// The one error both sources return, itself and unwrapped, for a missing
// object: "not found".
extern const Error ErrNotFound;

// Identity of a channel file the store does not hold; it wraps ErrNotFound,
// so both is() tests hold for such a failure.
extern const Error ErrNoChannel;

// The most a whole read takes in. A channel file is a few KiB; 256 KiB
// leaves room for every platform and long notes. A manifest as stored never
// exceeds what decoding it may produce.
inline constexpr int64_t kMaxChannelBytes = 256 * 1024;
inline constexpr int64_t kMaxManifestBytes = static_cast<int64_t>(manifest::kMaxDecoded);

// What Get fails with for an object larger than its limit (as well as a
// message naming the object and the limit).
extern const Error ErrTooLarge;

// Identity of a store answer that retrying cannot mend: a whole file (200)
// where a byte range was asked for, a part other than the range asked for, a
// Content-Encoding nobody asked for, a web page (text/html) where an object
// was asked for. Each failure's text says what the server did and names the
// object and the store.
extern const Error ErrBadServer;

class Source {
 public:
  virtual ~Source() = default;
  // The whole object `name` (a store name: a relative path with "/") as a
  // stream the caller closes, of at most `limit` bytes: a larger one fails
  // with ErrTooLarge, before a byte is read when its size is known up front,
  // else at the read that passes the limit. Nothing past the limit is read.
  virtual Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) = 0;
  // The whole object read through Open.
  Result<Bytes> Get(const Context& ctx, std::string_view name, int64_t limit);
  // `n` bytes of `name` from offset `off`, as a stream the caller closes. The
  // stream never yields more than `n` bytes.
  virtual Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off,
                               int64_t n) = 0;
  // The store's location, for messages.
  virtual std::string String() const = 0;
};

// A store in a local directory. Stateless; the context is not consulted.
struct Dir final : Source {
  std::string Path;

  explicit Dir(std::string path) : Path(std::move(path)) {}
  Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) override;
  Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off, int64_t n) override;
  std::string String() const override { return Path; }
};

// The bearer token a request of an HTTP store carries, asked for before every
// request so that a long install always sends the current one. `refused` is
// empty for a first try; after the store answered 401 it is the token it
// refused, and the provider then renews the token even if it still looks
// valid, unless a newer one has come meanwhile. Empty: no token is sent.
// Called from many download workers at once.
using TokenProvider = std::function<std::string(const Context& ctx, std::string_view refused)>;

// A provider that always gives `token`: nothing to renew, so a 401 is final.
TokenProvider FixedToken(std::string token);

// A store on a web server. One HTTP source serves many download workers at
// once through its shared client.
//
// An object's URL is Base's path, "/" and the object's name, then Base's
// query if it has one ("https://cdn.example/game?token=abc" reads
// "https://cdn.example/game/<name>?token=abc"). A channel file (a name
// ending in ".json") is read fresh: the request asks caches not to answer
// it (Cache-Control and Pragma) and carries a query parameter of its own
// that no earlier request had, so that no shared cache holds an answer for
// it. Manifests and packs never change under their names and keep the same
// URL, for every cache to serve.
//
// Failures name the object and the store ("GET <name> from <Base>: ..."), and
// the proxy when the request went through one ("... via proxy host:port").
struct HTTP final : Source {
  std::string Base;      // without a trailing "/" (before its query, if any)
  TokenProvider Tokens;  // none, or one that gives "": no token is sent
  std::shared_ptr<net::Client> Client;

  Result<Stream> Open(const Context& ctx, std::string_view name, int64_t limit) override;
  Result<Stream> Range(const Context& ctx, std::string_view name, int64_t off, int64_t n) override;
  std::string String() const override { return Base; }

 private:
  net::Request request(std::string_view name, const std::string& token, bool fresh) const;
  // "<name> from <Base>[ via proxy host:port]", how failures name an object.
  std::string subject(std::string_view name, const net::Response& resp) const;
  // An encoding nobody asked for, which every answer with an object is
  // checked for.
  Status checkEncoding(std::string_view name, const net::Response& resp) const;
  // The server's own page for a missing object, where a whole object was
  // asked for: typed as a web page (some servers type every file they do not
  // know so, packs and manifests included) and beginning as one. Takes the
  // body and hands back one that still yields every byte.
  Result<Stream> checkPage(std::string_view name, net::Response& resp) const;
  // Sends the request that `make` builds for a token; a 401 gets one renewed
  // token and one more try, when the provider has a new token to offer.
  Result<net::Response> send(const Context& ctx,
                             const std::function<net::Request(const std::string&)>& make);
};

// An HTTP source for `base` with the store's transport settings.
HTTP NewHTTP(std::string_view base, TokenProvider tokens);
HTTP NewHTTP(std::string_view base, std::string_view token);

// The source a location names: an "http://" or "https://" URL, else a
// directory path, optionally written as "file://" + path. The source is
// shared because the application hands one to several tasks. A directory
// never asks for a token.
Result<std::shared_ptr<Source>> Open(std::string_view location, TokenProvider tokens);
Result<std::shared_ptr<Source>> Open(std::string_view location, std::string_view token);

// The store layout: the names of a product's objects, "/"-separated and
// relative to the store's root. The publisher writes these names and the
// engine reads them; nothing else spells them out.

// product/channels/<channel>.json
std::string ChannelPath(std::string_view product, std::string_view channel);
// product/manifests: the folder of a product's manifests.
std::string ManifestDir(std::string_view product);
// The file name extension of a manifest, ".vbm".
inline constexpr std::string_view kManifestExt = ".vbm";
// product/manifests/<hash>.vbm
std::string ManifestPath(std::string_view product, const manifest::Hash& m);
// product/packs: the folder of a product's packs.
std::string PackDir(std::string_view product);
// product/packs/<first two hex digits>/<hash>.pack
std::string PackPath(std::string_view product, const manifest::Hash& pack);

}  // namespace vorn::store
