/*
 * Exercises signing and opening of channel files, and reading of public keys, through the public
 * functions alone. Most cases start from one sample channel signed with a fresh key, then change a
 * member of the envelope or build an envelope by hand, and compare the exact failure text. The
 * helpers that take an envelope apart leave its signature as it was, while signRaw signs any
 * bytes, so a test can choose whether the signature check or the payload reader is what refuses
 * the file.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "manifest/channel.h"

using namespace vorn;
using namespace vorn::manifest;

namespace {

// The values are picked to strain the round trip: a time with a fraction and an offset, notes that
// need JSON escapes, an entry without notes, and two platforms that differ only in letter case.
Channel sampleChannel() {
  Channel c;
  c.Product = "vorn-demo";
  c.Name = "stable";
  // The largest uint64_t. It fits neither a signed 64-bit integer nor a double exactly, so a
  // detour through either would change it.
  c.Seq = 18446744073709551615ULL;
  c.Published = *Time::parse("2026-03-01T12:00:00.25+02:00");
  Entry win{"b-1042",
            "1.4.2",
            Sum(asBytes("manifest")),
            123456789012,
            98765432,
            *Time::parse("2026-02-28T09:00:00Z"),
            "Fixed the \"bridge\" crash.\nFaster loading."};
  Entry lin = win;
  lin.Notes = "";
  c.Builds = {{"win64", win}, {"linux64", lin}, {"Win64", lin}};
  return c;
}

PrivateKey newKey() {
  auto k = GenerateKey();
  EXPECT_TRUE(k);
  return *k;
}

// Rewrites one member of a channel file's envelope.
Bytes withMember(const Bytes& file, const std::string& key, const std::string& value) {
  auto env = json::parse(asText(file));
  EXPECT_TRUE(env);
  json::Ordered out;
  for (auto it = env->begin(); it != env->end(); ++it) out[it.key()] = it.value();
  // The signature is not made again, so a new payload no longer matches it. A key not yet in the
  // envelope would be added as a further member.
  out[key] = value;
  std::string text = json::indented(out);
  return Bytes(text.begin(), text.end());
}

// "ok" or the failure's text. Every failure is also checked for its identity:
// refused signatures carry ErrBadSignature, and nothing else does.
std::string openError(const Bytes& file, const std::vector<PublicKey>& trusted) {
  auto r = OpenChannel(file, trusted);
  if (r) return "ok";
  // Both sides are booleans, so this fails when the text comes without the identity as well as
  // when the identity comes with another text.
  EXPECT_EQ(is(r.error(), ErrBadSignature),
            r.error().text() == "channel: signature not valid for any trusted key")
      << r.error().text();
  return r.error().text();
}

Bytes hexBytes(std::string_view hex) {
  return *hexDecode(hex);
}

// Signs arbitrary bytes, for payloads that no Channel would produce.
Bytes signRaw(const PrivateKey& priv, std::string_view msg) {
  // OpenSSL takes the 32-byte seed as the raw private key, which is the first half of our 64
  // bytes.
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t n = sig.size();
  // Ed25519 does its own hashing, so the digest must stay null and the message has to be signed in
  // one call.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pk), 1);
  EXPECT_EQ(
      EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
      1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return sig;
}

}  // namespace

TEST(Channel, SignedFileOpensUnderItsKey) {
  PrivateKey priv = newKey();
  ASSERT_EQ(priv.size(), 64u);
  Channel c = sampleChannel();
  auto file = c.Sign(priv);
  ASSERT_TRUE(file) << file.error().text();

  auto back = OpenChannel(*file, {PublicOf(priv)});
  ASSERT_TRUE(back) << back.error().text();
  // Reading back equal is not enough, as a writer and reader could share a mistake. The checks
  // below therefore pin the text itself.
  EXPECT_EQ(*back, c);

  // The envelope: tab-indented, one member per line, no newline at the end,
  // the payload the compact JSON with platforms in byte order.
  std::string text(file->begin(), file->end());
  auto env = json::parse(text);
  ASSERT_TRUE(env);
  Bytes raw = *base64Decode((*env)["payload"].get<std::string>());
  std::string payload(raw.begin(), raw.end());
  std::string key = PublicKeyText(PublicOf(priv));
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(key.size(), 43u);
  // The key is new on each run, so the signature's text cannot be written down here. It is taken
  // from the file, which has already opened under that key.
  EXPECT_EQ(text, "{\n\t\"payload\": \"" + base64Encode(asBytes(payload)) + "\",\n\t\"key\": \"" +
                      key + "\",\n\t\"sig\": \"" + (*env)["sig"].get<std::string>() + "\"\n}");
  EXPECT_EQ(base64Decode((*env)["sig"].get<std::string>())->size(), 64u);
  EXPECT_EQ(payload, ToJSON(c));
  std::string m = Sum(asBytes("manifest")).String();
  // Byte order puts W (0x57) before l (0x6c) before w (0x77), whatever order the map was filled
  // in. The time keeps its fraction and offset rather than being turned into UTC, and only win64
  // has notes.
  EXPECT_EQ(
      payload,
      "{\"format\":1,\"product\":\"vorn-demo\",\"name\":\"stable\",\"seq\":18446744073709551615,"
      "\"published\":\"2026-03-01T12:00:00.25+02:00\",\"builds\":{"
      "\"Win64\":{\"build\":\"b-1042\",\"version\":\"1.4.2\",\"manifest\":\"" +
          m +
          "\","
          "\"size\":123456789012,\"stored\":98765432,\"published\":\"2026-02-28T09:00:00Z\"},"
          "\"linux64\":{\"build\":\"b-1042\",\"version\":\"1.4.2\",\"manifest\":\"" +
          m +
          "\","
          "\"size\":123456789012,\"stored\":98765432,\"published\":\"2026-02-28T09:00:00Z\"},"
          "\"win64\":{\"build\":\"b-1042\",\"version\":\"1.4.2\",\"manifest\":\"" +
          m +
          "\","
          "\"size\":123456789012,\"stored\":98765432,\"published\":\"2026-02-28T09:00:00Z\","
          "\"notes\":\"Fixed the \\\"bridge\\\" crash.\\nFaster loading.\"}}}");
}

TEST(Channel, PlainEd25519) {
  // The first test vector of the Ed25519 paper's RFC: an empty message.
  Bytes priv = hexBytes(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig = hexBytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  PublicKey pub = PublicOf(priv);
  // The expected value is the second half of the private key above.
  EXPECT_EQ(hexEncode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // An envelope around an empty payload with that signature verifies; the
  // empty payload then fails to read as a channel, under the prefix.
  json::Ordered env;
  env["payload"] = "";
  env["key"] = PublicKeyText(pub);
  env["sig"] = base64Encode(sig);
  std::string text = json::indented(env);
  std::string err = openError(Bytes(text.begin(), text.end()), {pub});
  // A JSON error here proves that the signature was accepted, since a refused one would have ended
  // the opening earlier with its own text.
  EXPECT_TRUE(err.starts_with("channel: json: ")) << err;

  // The first byte goes from e5 to e4. With the payload unchanged, the failure must move from the
  // JSON to the signature.
  sig[0] ^= 1;
  env["sig"] = base64Encode(sig);
  text = json::indented(env);
  EXPECT_EQ(openError(Bytes(text.begin(), text.end()), {pub}),
            "channel: signature not valid for any trusted key");
}

TEST(Channel, TrustedKeys) {
  PrivateKey a = newKey(), b = newKey(), stranger = newKey();
  auto file = sampleChannel().Sign(b);
  ASSERT_TRUE(file);

  // The signer comes second here and first in the next check, so one key's refusal must not end
  // the search, nor may the order matter.
  EXPECT_EQ(openError(*file, {PublicOf(a), PublicOf(b)}), "ok");
  EXPECT_EQ(openError(*file, {PublicOf(b), PublicOf(a)}), "ok");
  EXPECT_EQ(openError(*file, {PublicOf(a)}), "channel: signature not valid for any trusted key");
  EXPECT_EQ(openError(*file, {}), "channel: signature not valid for any trusted key");

  // "key" only informs: naming an untrusted key changes nothing.
  Bytes renamed = withMember(*file, "key", PublicKeyText(PublicOf(stranger)));
  EXPECT_EQ(openError(renamed, {PublicOf(b)}), "ok");
  Bytes noKey = withMember(*file, "key", "");
  EXPECT_EQ(openError(noKey, {PublicOf(a), PublicOf(b)}), "ok");
}

TEST(Channel, TamperingIsRefused) {
  PrivateKey k = newKey();
  auto file = sampleChannel().Sign(k);
  ASSERT_TRUE(file);
  auto env = json::parse(asText(*file));
  ASSERT_TRUE(env);
  Bytes payload = *base64Decode((*env)["payload"].get<std::string>());
  Bytes sig = *base64Decode((*env)["sig"].get<std::string>());

  Bytes p2 = payload;
  // Flipping a bit before encoding again keeps the base64 valid and the length the same, which
  // leaves only the signature to reveal the change.
  p2[p2.size() / 2] ^= 0x20;
  Bytes s2 = sig;
  s2[5] ^= 1;
  // 63 bytes. A signature of the wrong length, or none, has to count as a bad signature and not as
  // a separate kind of error.
  Bytes shortSig(sig.begin(), sig.end() - 1);
  for (const Bytes& f :
       {withMember(*file, "payload", base64Encode(p2)), withMember(*file, "sig", base64Encode(s2)),
        withMember(*file, "sig", base64Encode(shortSig)), withMember(*file, "sig", "")}) {
    EXPECT_EQ(openError(f, {PublicOf(k)}), "channel: signature not valid for any trusted key");
  }
}

TEST(Channel, BadEnvelopesAndPayloads) {
  PrivateKey k = newKey();
  std::vector<PublicKey> trusted{PublicOf(k)};
  auto file = sampleChannel().Sign(k);
  ASSERT_TRUE(file);

  // Unreadable envelopes are refused before any signature is checked.
  for (std::string_view text : {"", "not json", "{\"payload\": \"a\"} trailing", "[1]"}) {
    std::string err = openError(Bytes(text.begin(), text.end()), trusted);
    EXPECT_TRUE(err.starts_with("channel: json: ")) << text << " -> " << err;
  }
  // The position counts from zero: the star follows n, o and t. The payload is decoded before its
  // signature can be checked, so this is not ErrBadSignature.
  EXPECT_EQ(openError(withMember(*file, "payload", "not*base64"), trusted),
            "channel: field payload: illegal base64 data at input byte 3");

  // A correctly signed payload that is no channel, or a channel of another format.
  auto signedFile = [&](std::string_view payload) {
    json::Ordered env;
    env["payload"] = base64Encode(asBytes(payload));
    env["key"] = PublicKeyText(trusted[0]);
    // The signature covers the JSON bytes themselves, not their base64 text in the envelope.
    env["sig"] = base64Encode(signRaw(k, payload));
    std::string text = json::indented(env);
    return Bytes(text.begin(), text.end());
  };
  // Shows that the hand-built envelope is accepted, so the failures below come from the payloads.
  EXPECT_EQ(openError(signedFile(ToJSON(sampleChannel())), trusted), "ok");
  std::string err = openError(signedFile("this is not json"), trusted);
  EXPECT_TRUE(err.starts_with("channel: json: ")) << err;
  EXPECT_EQ(openError(signedFile("{\"format\":1,\"seq\":\"7\"}"), trusted),
            "channel: field seq: json: cannot read string as an integer");
  // Each level puts its name in front, so the message leads from the outer field through the
  // platform to the hash.
  EXPECT_EQ(openError(signedFile("{\"format\":1,\"builds\":{\"win64\":{\"manifest\":\"abc\"}}}"),
                      trusted),
            "channel: field builds: win64: field manifest: hash: want 64 hex chars, got 3");
  EXPECT_EQ(openError(signedFile("{\"format\":2}"), trusted), "channel: format 2 not supported");
  // A payload without a format reads as 0, not as the 1 that a new Channel starts with, so leaving
  // it out cannot pass as format 1.
  EXPECT_EQ(openError(signedFile("{}"), trusted), "channel: format 0 not supported");

  Channel two = sampleChannel();
  two.Format = 2;
  // Signing does not check the format; the refusal comes on opening.
  auto f2 = two.Sign(k);
  ASSERT_TRUE(f2);
  EXPECT_EQ(openError(*f2, trusted), "channel: format 2 not supported");

  // Readers are lenient: any key order, letter case, unknown members, nulls.
  auto lenient = OpenChannel(
      signedFile(
          "{\"Builds\":{\"win64\":{\"VERSION\":\"2\",\"notes\":null,\"x\":[]}},\"FORMAT\":1,"
          "\"name\":\"beta\",\"seq\":3,\"published\":\"2026-01-01T00:00:00Z\",\"extra\":{}}"),
      trusted);
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->Name, "beta");
  EXPECT_EQ(lenient->Seq, 3u);
  EXPECT_EQ(lenient->Builds.at("win64").Version, "2");
}

TEST(Channel, SignRefusesMalformedKeys) {
  PrivateKey k = newKey();
  Channel c = sampleChannel();
  EXPECT_EQ(c.Sign(Bytes(32)).error().text(), "channel: private key must be 64 bytes, got 32");
  PrivateKey mixed = k;
  // Bytes 32 to 63 are the public half, so index 40 leaves both the length and the seed intact.
  mixed[40] ^= 1;  // public half not from this seed: its signatures would never verify
  EXPECT_EQ(c.Sign(mixed).error().text(),
            "channel: private key's public half does not match its seed");
}

TEST(PublicKeys, Parsing) {
  PrivateKey a = newKey(), b = newKey();
  std::string ta = PublicKeyText(PublicOf(a)), tb = PublicKeyText(PublicOf(b));

  auto one = ParsePublicKey(" \t" + ta + "\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, PublicOf(a));

  // Splitting at the commas gives four parts, of which the blank one and the empty last one are
  // skipped. The keys keep their order.
  auto two = ParsePublicKeys(ta + ", ," + tb + ",");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<PublicKey>{PublicOf(a), PublicOf(b)}));

  EXPECT_EQ(ParsePublicKeys(" , ,\t,").error().text(), "no public key given");
  EXPECT_EQ(ParsePublicKeys("").error().text(), "no public key given");

  // Both are well-formed base64url, but decode to one byte too many and one too few.
  Bytes k33(33, 7), k31(31, 7);
  std::string std64 = base64Encode(PublicOf(a));  // padded, and may hold + or /
  std::string plus = ta, slash = ta;
  // Standard base64 uses + and / where base64url has - and _. The length stays at 43, so it is the
  // alphabet that must be refused.
  plus[3] = '+';
  slash[3] = '/';
  for (const std::string& bad :
       {ta + "=", std64, plus, slash, base64UrlEncode(k33), base64UrlEncode(k31),
        std::string("not a key"), std::string(" \x01")}) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "public key " + quote(bad) + ": not a base64url ed25519 key");
  }
  // The first bad part is reported as passed in, untrimmed, and no keys come with it.
  auto mixed = ParsePublicKeys(ta + ", oops ," + tb);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "public key \" oops \": not a base64url ed25519 key");
}
