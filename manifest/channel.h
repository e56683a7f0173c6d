// The signed channel file: per platform, the current build and its manifest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "manifest/hash.h"

namespace vorn::manifest {

using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = Bytes;  // 64 bytes: seed then public key

struct Entry {
  std::string Build;
  std::string Version;
  Hash Manifest;
  int64_t Size = 0;
  int64_t Stored = 0;
  Time Published;
  std::string Notes;  // omitted from JSON when empty

  bool operator==(const Entry&) const = default;
};

struct Channel {
  int Format = 1;
  std::string Product;
  std::string Name;
  uint64_t Seq = 0;
  Time Published;
  std::map<std::string, Entry> Builds;  // platform -> build; written in byte order

  // The complete channel file: an envelope indented with tabs.
  Result<Bytes> Sign(std::span<const uint8_t> privateKey) const;

  bool operator==(const Channel&) const = default;
};

// Identity of a channel file that no trusted key signed (a wrong key, an
// altered payload or signature, or no trusted key at all).
extern const Error ErrBadSignature;

// Reads the envelope, verifies the signature under the first trusted key that
// accepts it, then reads the payload. Fails with ErrBadSignature when none
// does.
Result<Channel> OpenChannel(std::span<const uint8_t> data, const std::vector<PublicKey>& trusted);

// The compact JSON of the signed payload.
std::string ToJSON(const Channel& c);

Result<PublicKey> ParsePublicKey(std::string_view text);
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);
std::string PublicKeyText(const PublicKey& k);  // unpadded base64url, 43 characters

// Publishing side: a fresh Ed25519 key pair as a 64-byte private key.
Result<PrivateKey> GenerateKey();
// The public half of a 64-byte private key.
PublicKey PublicOf(std::span<const uint8_t> privateKey);

}  // namespace vorn::manifest
