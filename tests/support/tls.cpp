/*
 * Builds throwaway X.509 certificates with OpenSSL for HTTPS tests. TestCA::create makes a key and
 * a self-signed CA certificate, keeps both in memory and writes only the certificate to disk.
 * TestCA::issue then makes a fresh key per server, has the CA key sign its certificate and writes
 * both as PEM files. Both go through makeCert, which signs for itself when no issuer is given. The
 * target folder must already exist, since nothing here creates it.
 */
#include "tests/support/tls.h"

#ifndef _WIN32

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <atomic>
#include <string>

namespace vorn::testing {

namespace {

// Deleter that lets unique_ptr release an OpenSSL key, so the early returns below free it as well.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A certificate for `key` named `cn`, valid from an hour ago for a year,
// with the given extensions, signed by `signer` (issued by `issuer`; itself
// when that is null).
CertPtr makeCert(EVP_PKEY* key, std::string_view cn, long serial,
                 std::initializer_list<std::pair<int, std::string>> exts, EVP_PKEY* signer,
                 X509* issuer) {
  CertPtr x(X509_new());
  if (!x) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  // From here on `ok` short-circuits: after one failure the later steps are skipped and the
  // function returns null.
  bool ok =
      X509_set_version(x.get(), 2) && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Both times are offsets from now in seconds. The hour in the past keeps the certificate
  // acceptable to a peer whose clock runs slightly behind.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  ok = ok && X509_set_pubkey(x.get(), key);
  std::string name(cn);
  X509_NAME* subject = X509_get_subject_name(x.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be set before it is
  // copied as the issuer name.
  X509* by = issuer ? issuer : x.get();
  ok = ok && X509_set_issuer_name(x.get(), X509_get_subject_name(by));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension values are computed from this context: "hash" digests the subject's public key
  // and "keyid:always" copies the issuer's key identifier. The public key must therefore be set
  // already, and an issuer needs a subject key identifier of its own.
  X509V3_set_ctx(&ctx, by, x.get(), nullptr, nullptr, 0);
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so `ext` is freed here in either case; freeing null does
    // nothing.
    ok = ok && ext && X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  ok = ok && X509_sign(x.get(), signer, EVP_sha256()) > 0;
  return ok ? std::move(x) : nullptr;
}

Status writeCert(const fs::path& p, X509* x) {
  BIO* b = BIO_new_file(p.c_str(), "w");
  bool ok = b && PEM_write_bio_X509(b, x);
  BIO_free(b);
  if (!ok) return fail(fmt::format("certificate: cannot write {}", p.string()));
  return {};
}

Status writeKey(const fs::path& p, EVP_PKEY* k) {
  BIO* b = BIO_new_file(p.c_str(), "w");
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  bool ok = b && PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(b);
  if (!ok) return fail(fmt::format("certificate: cannot write {}", p.string()));
  return {};
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The move operations and the destructor
// are defaulted below this point because unique_ptr needs the complete type to delete it.
struct TestCA::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;
TestCA::~TestCA() = default;

Result<TestCA> TestCA::create(const fs::path& dir, std::string_view name) {
  TestCA ca;
  ca.keys_ = std::make_unique<Keys>();
  ca.keys_->key.reset(EVP_EC_gen("P-256"));
  if (!ca.keys_->key) return fail("certificate: cannot make a key");
  ca.keys_->cert = makeCert(ca.keys_->key.get(), name, 1,
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}},
                            ca.keys_->key.get(), nullptr);
  if (!ca.keys_->cert) return fail("certificate: cannot make a CA certificate");
  ca.dir_ = dir;
  ca.certFile_ = dir / (std::string(name) + ".pem");
  VORN_TRY(writeCert(ca.certFile_, ca.keys_->cert.get()));
  return ca;
}

Result<TestCA::ServerCert> TestCA::issue(std::string_view stem, std::string_view altNames) const {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("certificate: cannot make a key");
  // Shared by all CAs in the process and atomic, so parallel calls get different serials; the
  // first one issued is 101, clear of the CA's own 1.
  static std::atomic<long> serial = 100;
  CertPtr cert = makeCert(key.get(), "vorn test server", ++serial,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, std::string(altNames)},
                           {NID_authority_key_identifier, "keyid:always"}},
                          keys_->key.get(), keys_->cert.get());
  if (!cert) return fail(fmt::format("certificate: cannot issue one for {}", altNames));
  // `stem` must differ from the CA's name, since the CA certificate is dir_/<name>.pem and would
  // be overwritten.
  ServerCert out{dir_ / (std::string(stem) + ".pem"), dir_ / (std::string(stem) + ".key")};
  VORN_TRY(writeCert(out.certFile, cert.get()));
  VORN_TRY(writeKey(out.keyFile, key.get()));
  return out;
}

}  // namespace vorn::testing

#endif
