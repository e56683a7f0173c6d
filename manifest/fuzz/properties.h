// Shared by the mutation test and the libFuzzer target: the seed records,
// edits that know the shape of JSON, and what the manifest and channel
// readers promise for any input. An input is either refused with an error
// under the reader's prefix, or it reads into a record that passes every
// rule, keeps the sums the engine computes defined, and reads back the same
// after writing. No input may throw.
#pragma once

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "manifest/channel.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "manifest/zstd.h"

namespace vorn::manifest::fuzz {

// A fixed key, so that stored seed channel files verify in every run.
inline const PrivateKey& signingKey() {
  static const PrivateKey key = [] {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i * 37 + 11);
    PrivateKey k(seed.begin(), seed.end());
    k.resize(64);
    EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    size_t n = 32;
    if (!pk || EVP_PKEY_get_raw_public_key(pk, k.data() + 32, &n) != 1) std::terminate();
    EVP_PKEY_free(pk);
    return k;
  }();
  return key;
}

inline std::vector<PublicKey> trustedKeys() {
  return {PublicOf(signingKey())};
}

// A channel file around any payload bytes, signed with signingKey().
inline Bytes envelope(std::span<const uint8_t> payload) {
  const PrivateKey& key = signingKey();
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<uint8_t, 64> sig{};
  size_t sigLen = sig.size();
  bool ok = pk && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &sigLen, payload.data(), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  if (!ok) std::terminate();
  json::Ordered env;
  env["payload"] = base64Encode(payload);
  env["key"] = PublicKeyText(PublicOf(key));
  env["sig"] = base64Encode(sig);
  std::string text = json::indented(env);
  return Bytes(text.begin(), text.end());
}

// One Zstandard frame at a fast level: fuzzing needs many per second.
inline Bytes compress(std::span<const uint8_t> text) {
  Bytes out(ZSTD_compressBound(text.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(n)) std::terminate();
  out.resize(n);
  return out;
}

inline Hash hashOf(std::string_view s) {
  return Sum(asBytes(s));
}

// Valid manifests that between them use every part of the format.
inline std::vector<Manifest> seedManifests() {
  Manifest full;
  full.Product = "vorn-demo";
  full.Platform = "win64";
  full.Build = "b-1042";
  full.Version = "1.4.2";
  full.Created = *Time::parse("2026-03-01T12:30:45.5+02:00");
  full.Chunker = {4096, 16384, 65536};
  full.Launch = {"bin/game.exe", {"-fast", "--lang=\"de\"", "ünï\tcode"}};
  full.Packs = {hashOf("pack-0"), hashOf("pack-1")};
  full.Chunks = {
      {hashOf("a"), 1000, 0, 0, 400, 1},
      {hashOf("b"), 2000, 0, 400, 2000, 0},
      {hashOf("c"), 300, 1, 0, 120, 1},
      {hashOf("d"), 65536, 1, std::numeric_limits<int64_t>::max() - 65536, 65536, 0},
      {hashOf(""), 0, 1, 7, 0, 0},
  };
  full.Files = {
      {"bin/game.exe", 3300, true, {0, 1, 2}},
      {"data/Ünïcode map.bin", 69536, false, {0, 3, 0, 1}},
      {"empty.txt", 0, false, {}},
      {".vorn-launcher-old/x", 0, false, {4, 4}},
  };

  Manifest bare;
  bare.Chunker = {1, 1, 1};

  Manifest many = full;
  many.Launch = {};
  many.Files.clear();
  for (int i = 0; i < 12; i++) {
    many.Files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), 1000 * (i % 4),
                          i % 2 == 0, std::vector<uint32_t>(i % 4, 0)});
  }
  return {full, bare, many};
}

inline Channel seedChannel() {
  Channel c;
  c.Product = "vorn-demo";
  c.Name = "stable";
  c.Seq = 42;
  c.Published = *Time::parse("2026-03-01T12:00:00.25+02:00");
  Entry win{"b-1042",
            "1.4.2",
            hashOf("manifest"),
            123456789012,
            98765432,
            *Time::parse("2026-02-28T09:00:00Z"),
            "Fixed the \"bridge\" crash.\nFaster loading."};
  Entry lin = win;
  lin.Notes = "";
  c.Builds = {{"win64", win}, {"linux64", lin}};
  return c;
}

// Small, deterministic and the same on every standard library.
struct Rng {
  uint64_t s;
  uint64_t next() {  // splitmix64
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Text that readers get wrong: numbers at and past the limits of each field,
// unsafe paths, escapes, structure.
inline const std::vector<std::string_view> kTokens = {
    "0",
    "-1",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "18446744073709551616",
    "1e999",
    "1.5",
    "-0",
    "67108864",
    "67108865",
    "null",
    "true",
    "[]",
    "{}",
    "[",
    "}",
    ",",
    ":",
    "\"",
    "\\u0000",
    "\\ud800",
    "\\\\",
    "\"..\"",
    "\"/bin/sh\"",
    "\"../../../bin/sh\"",
    "\".VORN-LAUNCHER\"",
    "\".vorn-launcher/state.json\"",
    "\"a\\\\b\"",
    "\"C:x\"",
    "\"\"",
    "\"2026-13-45T99:99:99Z\"",
    "\"0000000000000000000000000000000000000000000000000000000000000000\"",
    "\xff",
    "\xc3",
};

// One to four edits of `text`: bytes flipped, inserted, removed or copied,
// numbers and strings swapped for tokens.
inline void mutate(std::string& text, Rng& rng) {
  size_t edits = 1 + rng.below(4);
  for (size_t e = 0; e < edits; e++) {
    size_t at = rng.below(text.size() + 1);
    switch (rng.below(7)) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1 << rng.below(8)));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(rng.below(256)));
        break;
      case 2:
        text.erase(at, 1 + rng.below(16));
        break;
      case 3: {  // copy a piece elsewhere
        size_t from = rng.below(text.size() + 1);
        std::string piece = text.substr(from, 1 + rng.below(64));
        text.insert(rng.below(text.size() + 1), piece);
        break;
      }
      case 4:
        text.insert(at, kTokens[rng.below(kTokens.size())]);
        break;
      case 5: {  // a number becomes a token
        size_t d = text.find_first_of("0123456789", at);
        if (d == std::string::npos) break;
        size_t end = text.find_first_not_of("0123456789", d);
        if (d > 0 && text[d - 1] == '-') d--;
        text.replace(d, end == std::string::npos ? end : end - d,
                     kTokens[rng.below(kTokens.size())]);
        break;
      }
      default: {  // a string's content becomes a token's
        size_t q = text.find('"', at);
        if (q == std::string::npos) break;
        size_t end = text.find('"', q + 1);
        if (end == std::string::npos) break;
        std::string_view token = kTokens[rng.below(kTokens.size())];
        if (token.size() >= 2 && token.front() == '"') token = token.substr(1, token.size() - 2);
        text.replace(q + 1, end - q - 1, token);
        break;
      }
    }
  }
}

namespace detail {

// The failure and the input's first bytes; a compressed input is shown as
// the text it holds.
inline std::string describe(std::string_view what, std::span<const uint8_t> input) {
  std::string shown(asText(input));
  if (auto text = zstd::decompress(input, kMaxDecoded, 0)) {
    shown.assign(reinterpret_cast<const char*>(text->data.get()), text->size);
  }
  shown.resize(std::min<size_t>(shown.size(), 400));
  return std::string(what) + " (input of " + std::to_string(input.size()) +
         " bytes: " + quote(shown) + ")";
}

// What the install engine relies on, checked apart from Validate's own code.
inline std::string engineSums(const Manifest& m) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const Chunk& c : m.Chunks) {
    if (c.Pack >= m.Packs.size()) return "chunk names a pack that does not exist";
    if (c.Off < 0 || c.Off > kMax - int64_t{c.CSize}) return "chunk end overflows";
  }
  int64_t install = 0;
  for (const File& f : m.Files) {
    if (!CheckPath(f.Path)) return "unsafe path " + quote(f.Path);
    int64_t total = 0;
    for (uint32_t ci : f.Chunks) {
      if (ci >= m.Chunks.size()) return "chunk index out of range in " + quote(f.Path);
      if (total > kMax - int64_t{m.Chunks[ci].Size}) return "file size overflows";
      total += m.Chunks[ci].Size;
    }
    if (total != f.Size) return "file size differs from its chunks in " + quote(f.Path);
    if (install > kMax - total) return "install size overflows";
    install += total;
  }
  if (!m.Launch.Exe.empty() && !CheckPath(m.Launch.Exe)) {
    return "unsafe launch program " + quote(m.Launch.Exe);
  }
  return {};
}

inline std::string manifestOnce(std::span<const uint8_t> data) {
  // Read as it is decompressed, a manifest is the one the whole text gives;
  // what that reading declines, the whole text decides.
  Manifest streamed, whole;
  if (manifest::detail::ReadStreamed(data, streamed)) {
    if (auto st = manifest::detail::ReadWhole(data, whole); !st) {
      return "streamed reading accepts what the whole text refuses: " + st.error().text();
    }
    if (!(streamed == whole)) return "streamed reading differs from the whole text";
  }
  auto r = Decode(data, Hash{});
  if (!r) {
    const std::string& text = r.error().text();
    if (!text.starts_with("manifest: ")) return "error without its prefix: " + quote(text);
    return {};
  }
  if (auto st = r->Validate(); !st) return "decoded manifest fails Validate: " + st.error().text();
  if (auto bad = engineSums(*r); !bad.empty()) return "decoded manifest: " + bad;
  auto enc = r->Encode();
  if (!enc) return "decoded manifest does not encode: " + enc.error().text();
  auto back = Decode(enc->data, enc->hash);
  if (!back) return "written manifest does not read back: " + back.error().text();
  if (*back != *r) return "written manifest reads back different";
  return {};
}

inline std::string channelOnce(std::span<const uint8_t> file, const Channel* original) {
  auto r = OpenChannel(file, trustedKeys());
  if (!r) {
    const std::string& text = r.error().text();
    if (!text.starts_with("channel: ")) return "error without its prefix: " + quote(text);
    return {};
  }
  if (r->Format != 1) return "opened a channel of format " + std::to_string(r->Format);
  if (original && *r != *original) return "a changed file opened to a different channel";
  std::string payload = ToJSON(*r);
  auto back = OpenChannel(envelope(asBytes(payload)), trustedKeys());
  if (!back) return "written channel does not open: " + back.error().text();
  if (*back != *r) return "written channel opens different";
  return {};
}

template <class F>
std::string guarded(std::span<const uint8_t> input, F check) {
  try {
    std::string bad = check();
    return bad.empty() ? bad : describe(bad, input);
  } catch (const std::exception& e) {
    return describe(std::string("threw: ") + e.what(), input);
  } catch (...) {
    return describe("threw", input);
  }
}

}  // namespace detail

// "" when the properties hold for `data` read as an encoded manifest.
inline std::string checkManifest(std::span<const uint8_t> data) {
  return detail::guarded(data, [&] { return detail::manifestOnce(data); });
}

// "" when the properties hold for `file` read as a channel file. With
// `original`, `file` is a changed copy of that channel's file: if it still
// opens, it must give the same channel, as the signature covers the content.
inline std::string checkChannel(std::span<const uint8_t> file, const Channel* original = nullptr) {
  return detail::guarded(file, [&] { return detail::channelOnce(file, original); });
}

}  // namespace vorn::manifest::fuzz
