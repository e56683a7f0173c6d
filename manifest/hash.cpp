/*
 * Turns SHA-256 digests to and from hex text and computes them, in one call with Sum or piece by
 * piece through a Hasher, whose OpenSSL context lives from constructor to destructor.
 */
#include "manifest/hash.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/text.h"

namespace vorn::manifest {

std::string Hash::String() const {
  return hexEncode(b);
}

Status Hash::UnmarshalText(std::string_view text) {
  // Checked before decoding, so that the copy below has its full 32 bytes; on either error b keeps
  // its old value.
  if (text.size() != 64) return fail(fmt::format("hash: want 64 hex chars, got {}", text.size()));
  auto bytes = hexDecode(text);
  if (!bytes) return fail(bytes.error());
  std::memcpy(b.data(), bytes->data(), 32);
  return {};
}

Result<Hash> Hash::Parse(std::string_view text) {
  Hash h;
  VORN_TRY(h.UnmarshalText(text));
  return h;
}

bool Hash::IsZero() const {
  for (auto x : b) {
    if (x) return false;
  }
  return true;
}

namespace {

// Fetched once: starting a digest with the implicit EVP_sha256() looks the
// implementation up again each time, under a lock every thread shares.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is not retried: md stays null and every call takes the fallback.
  return md ? md : EVP_sha256();
}

}  // namespace

Hash Sum(std::span<const uint8_t> data) {
  Hash h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.b.data(), &n, sha256(), nullptr);
  return h;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256(), nullptr);
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Hasher::Write(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Hash Hasher::Finish() {
  Hash h;
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.b.data(), &n);
  // OpenSSL needs a new init after a final; a second Finish with no Write between then gives the
  // hash of empty input.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256(), nullptr);
  return h;
}

}  // namespace vorn::manifest
