/*
 * Writes, signs and opens channel records. Sign turns the channel into JSON text, signs those
 * bytes with Ed25519 and puts them in an envelope with the public key and the signature, both
 * payload and signature in base64. OpenChannel goes the other way: it decodes the envelope, checks
 * the signature over the payload bytes as they came, and only then parses them into a Channel.
 * Private keys are 64 bytes, a 32-byte seed followed by its public key, and GenerateKey, Sign and
 * PublicOf all rely on that layout.
 */
#include "manifest/channel.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "base/json.h"

namespace vorn::manifest {

namespace {

using json::Json;
using json::Ordered;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Plain Ed25519: no context string, no pre-hashing.
bool verify(const PublicKey& key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  // An envelope without "sig" ends here too, as its signature stays empty.
  if (sig.size() != 64) return false;
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!pk || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL may report errors as negative numbers, which would count as
  // true.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Ordered entryJSON(const Entry& e) {
  Ordered j;
  j["build"] = e.Build;
  j["version"] = e.Version;
  j["manifest"] = e.Manifest.String();
  j["size"] = e.Size;
  j["stored"] = e.Stored;
  j["published"] = e.Published.format();
  if (!e.Notes.empty()) j["notes"] = e.Notes;
  return j;
}

// Reads member `key` with `read` when it is present and not null; errors name
// the member as the other record readers do.
template <class F>
Status member(const Json& obj, std::string_view key, F read) {
  const Json* m = json::member(obj, key);
  if (!m) return {};
  // Prefixes pile up on the way out, so a bad hash in a build reads "channel: field builds: KEY:
  // field manifest: ...", where KEY is the build's key in the map.
  if (auto st = read(*m); !st) return fail(wrap(st.error(), "field " + std::string(key) + ": "));
  return {};
}

Status getTime(const Json& v, Time& out) {
  std::string text;
  VORN_TRY(json::get(v, text));
  out = VORN_TRY(Time::parse(text));
  return {};
}

Status getHash(const Json& v, Hash& out) {
  std::string text;
  VORN_TRY(json::get(v, text));
  return out.UnmarshalText(text);
}

Status getBytes(const Json& v, Bytes& out) {
  std::string text;
  VORN_TRY(json::get(v, text));
  out = VORN_TRY(base64Decode(text));
  return {};
}

Status getEntry(const Json& v, Entry& e) {
  VORN_TRY(json::expectObject(v, "a build entry"));
  VORN_TRY(json::field(v, "build", e.Build));
  VORN_TRY(json::field(v, "version", e.Version));
  VORN_TRY(member(v, "manifest", [&](const Json& m) { return getHash(m, e.Manifest); }));
  VORN_TRY(json::field(v, "size", e.Size));
  VORN_TRY(json::field(v, "stored", e.Stored));
  VORN_TRY(member(v, "published", [&](const Json& m) { return getTime(m, e.Published); }));
  VORN_TRY(json::field(v, "notes", e.Notes));
  return {};
}

Status getChannel(const Json& v, Channel& c) {
  VORN_TRY(json::expectObject(v, "a channel"));
  VORN_TRY(json::field(v, "format", c.Format));
  VORN_TRY(json::field(v, "product", c.Product));
  VORN_TRY(json::field(v, "name", c.Name));
  VORN_TRY(json::field(v, "seq", c.Seq));
  VORN_TRY(member(v, "published", [&](const Json& m) { return getTime(m, c.Published); }));
  return member(v, "builds", [&](const Json& m) -> Status {
    if (!m.is_object())
      return fail("json: cannot read " + std::string(m.type_name()) + " as a map");
    for (auto it = m.begin(); it != m.end(); ++it) {
      // A fresh entry for each key, so that members missing from one build are not filled from the
      // one before.
      Entry e;
      if (auto st = getEntry(*it, e); !st) return fail(wrap(st.error(), it.key() + ": "));
      c.Builds[it.key()] = std::move(e);
    }
    return {};
  });
}

}  // namespace

// Sign signs exactly this text, so the order of keys is part of what is signed. Readers check the
// bytes carried in the envelope and do not write the JSON again, so a changed order here leaves
// older envelopes valid.
std::string ToJSON(const Channel& c) {
  Ordered j;
  j["format"] = c.Format;
  j["product"] = c.Product;
  j["name"] = c.Name;
  j["seq"] = c.Seq;
  j["published"] = c.Published.format();
  Ordered builds = Ordered::object();
  for (const auto& [platform, e] : c.Builds) builds[platform] = entryJSON(e);  // byte order
  j["builds"] = std::move(builds);
  return json::compact(j);
}

Result<Bytes> Channel::Sign(std::span<const uint8_t> privateKey) const {
  if (privateKey.size() != 64) {
    return fail(fmt::format("channel: private key must be 64 bytes, got {}", privateKey.size()));
  }
  // Only the first 32 bytes, the seed, go in; the public half is worked out from it and compared
  // with bytes 32 to 63 below.
  PKey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), 32));
  if (!pk) return fail("channel: not an ed25519 private key");
  PublicKey pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &n) != 1 ||
      !std::equal(pub.begin(), pub.end(), privateKey.begin() + 32)) {
    // A signature under this seed would not verify under the key we name.
    return fail("channel: private key's public half does not match its seed");
  }

  std::string payload = ToJSON(*this);
  std::array<uint8_t, 64> sig{};
  size_t sigLen = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen,
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) != 1) {
    return fail("channel: signing failed");
  }

  Ordered env;
  env["payload"] = base64Encode(asBytes(payload));
  env["key"] = PublicKeyText(pub);
  env["sig"] = base64Encode(sig);
  std::string text = json::indented(env);
  return Bytes(text.begin(), text.end());
}

const Error ErrBadSignature = Error::sentinel("bad signature");

// When no trusted key fits, or none is given, the error carries ErrBadSignature. An unreadable
// envelope, a bad payload or another format gives an error of its own, so callers can tell these
// apart.
Result<Channel> OpenChannel(std::span<const uint8_t> data, const std::vector<PublicKey>& trusted) {
  auto channelError = [](const Error& e) { return fail(wrap(e, "channel: ")); };

  auto env = json::parse(asText(data));
  if (!env) return channelError(env.error());
  Bytes payload, sig;
  std::string key;
  // The first failure stays in st and skips the remaining reads.
  Status st = json::expectObject(*env, "an envelope");
  if (st) st = member(*env, "payload", [&](const Json& m) { return getBytes(m, payload); });
  if (st) st = json::field(*env, "key", key);  // informational: never chooses the key
  if (st) st = member(*env, "sig", [&](const Json& m) { return getBytes(m, sig); });
  if (!st) return channelError(st.error());

  for (const PublicKey& k : trusted) {
    // The payload is not parsed as JSON until a trusted key has verified it.
    if (!verify(k, payload, sig)) continue;
    // The first key that verifies decides; a bad payload is not retried.
    auto doc = json::parse(asText(payload));
    if (!doc) return channelError(doc.error());
    Channel c;
    c.Format = 0;  // a channel that names no format has none
    if (auto rs = getChannel(*doc, c); !rs) return channelError(rs.error());
    // A payload without "format" is refused here as format 0.
    if (c.Format != 1) return fail(fmt::format("channel: format {} not supported", c.Format));
    return c;
  }
  return fail(Error::wrapped("channel: signature not valid for any trusted key", ErrBadSignature));
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto bytes = base64UrlDecode(trim(text));
  if (!bytes || bytes->size() != 32) {
    return fail("public key " + quote(text) + ": not a base64url ed25519 key");
  }
  PublicKey k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Blank parts are skipped, so "A,,B," gives two keys, but one malformed key fails the whole list,
// and so does a list with no key at all.
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma the length is npos, which takes the rest of the text. After a
    // trailing comma, start equals the size, which substr still allows, and the part is empty.
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!trim(part).empty()) keys.push_back(VORN_TRY(ParsePublicKey(part)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (keys.empty()) return fail("no public key given");
  return keys;
}

std::string PublicKeyText(const PublicKey& k) {
  return base64UrlEncode(k);
}

Result<PrivateKey> GenerateKey() {
  PKey pk(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  PrivateKey out(64);
  // OpenSSL reads these as the room available in each half and writes back the length used.
  size_t seedLen = 32, pubLen = 32;
  if (!pk || EVP_PKEY_get_raw_private_key(pk.get(), out.data(), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pk.get(), out.data() + 32, &pubLen) != 1) {
    return fail("channel: generating a key failed");
  }
  return out;
}

// Copies the public half without checking it against the seed, as Sign does. Any length but 64
// gives a key of zeros and no error.
PublicKey PublicOf(std::span<const uint8_t> privateKey) {
  PublicKey k{};
  if (privateKey.size() == 64) std::copy(privateKey.begin() + 32, privateKey.end(), k.begin());
  return k;
}

}  // namespace vorn::manifest
