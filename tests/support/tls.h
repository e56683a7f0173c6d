// A private certificate authority for HTTPS tests: a CA certificate that a
// client is told to trust (a PEM file) and server certificates it signs for
// chosen names, so that tests can show an untrusted CA and a wrong host name
// being refused. POSIX only, like the nginx fixture that serves them.
#pragma once

#ifndef _WIN32

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace vorn::testing {

namespace fs = std::filesystem;

class TestCA {
 public:
  struct ServerCert {
    fs::path certFile;  // PEM: the server's certificate
    fs::path keyFile;   // PEM: its private key
  };

  // A new CA named `name` whose certificate is written to `dir`/<name>.pem.
  static Result<TestCA> create(const fs::path& dir, std::string_view name);

  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;
  ~TestCA();

  // The CA certificate (PEM), the file a client trusts.
  const fs::path& certFile() const { return certFile_; }

  // A server certificate signed by this CA, valid for `altNames` in the
  // form of subjectAltName ("IP:127.0.0.1", "DNS:localhost,IP:::1"),
  // written to `dir`/<stem>.pem and <stem>.key.
  Result<ServerCert> issue(std::string_view stem, std::string_view altNames) const;

 private:
  TestCA() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  fs::path dir_;
  fs::path certFile_;
};

}  // namespace vorn::testing

#endif
