// The client against a real nginx over TLS, where HTTP/2 is offered.
#include <gtest/gtest.h>

#include "net/http.h"
#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::net;
using vorn::testing::Nginx;
using vorn::testing::TempDir;

// Runs the client through one fetch in full, one byte range and one missing path on a single
// Client, then repeats the fetch with a client that lacks the test server's certificate.
TEST(ClientNginx, SpeaksHTTP2OverTLSWhenOffered) {
  TempDir root;
  const std::string data = vorn::testing::patternBytes(2 << 20, 9);
  vorn::testing::writeFile(root / "data.bin", data);
  auto nginx = Nginx::start(root.path(), {.tls = true});
  ASSERT_TRUE(nginx) << nginx.error().text();
  const std::string base = (*nginx)->tlsUrl();

  Transport t;
  // Trust comes only from this setting: the default Transport at the end of the test leaves CAFile
  // empty, gets the system's anchors and must fail on the same URL.
  t.CAFile = (*nginx)->caFile().string();
  Client client(t);

  auto r = client.Get(Context(), base + "/data.bin");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Proto, "HTTP/2");
  EXPECT_EQ(r->Status, "200 OK");  // HTTP/2 has no phrase: the standard one
  EXPECT_EQ(r->ContentLength, static_cast<int64_t>(data.size()));
  // Small reads hold the stream back again and again.
  std::string got;
  uint8_t buf[3000];
  for (;;) {
    auto n = r->Body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two strings of
  // 2 MiB.
  EXPECT_TRUE(got == data) << got.size() << " bytes";

  Request ranged;
  ranged.URL = base + "/data.bin";
  // Both ends of a byte range are inclusive: 100-199 is 100 bytes, which is why the expected part
  // is substr(100, 100).
  ranged.Header.Set("Range", "bytes=100-199");
  auto part = client.Do(Context(), ranged);
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->Status, "206 Partial Content");
  auto partBody = ReadAll(*part->Body);
  ASSERT_TRUE(partBody);
  EXPECT_EQ(asText(*partBody), data.substr(100, 100));

  // An error status is still an answer: the Result holds a Response, and the caller has to look at
  // its status.
  auto missing = client.Get(Context(), base + "/none");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->Status, "404 Not Found");

  // Without the certificate the server is not trusted.
  Client untrusting;
  auto refused = untrusting.Get(Context(), base + "/data.bin");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(": tls: "), std::string::npos) << refused.error().text();
  EXPECT_TRUE(is(refused.error(), ErrTLS)) << refused.error().text();
}
