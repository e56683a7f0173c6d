/*
 * Checks the manifest's hash text, its JSON and Zstandard encoding, the validation rules, and
 * decoding from a whole buffer as well as from a body that arrives in pieces. Most tests start
 * from the valid build of sample(), change one or two things and compare the result as a string,
 * "ok" or the exact error text, so rewording a message fails here. The sizes and indices of
 * sample() are tied to the numbers expected in many tables, so a change there has to be carried
 * through them. The streaming tests also call the two readers in detail directly, because Decode
 * alone does not show which of them read a text.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "manifest/zstd.h"

using namespace vorn;
using namespace vorn::manifest;

namespace {

Hash hashOf(std::string_view s) {
  return Sum(asBytes(s));
}

// A small valid build: two packs, four chunks, three files (one empty).
Manifest sample() {
  Manifest m;
  m.Product = "vorn-demo";
  m.Platform = "win64";
  m.Build = "b-1042";
  m.Version = "1.4.2";
  // The half second makes the round trip tests cover fractions of a second too, since they compare
  // whole manifests.
  m.Created = *Time::parse("2026-03-01T12:30:45.5Z");
  m.Chunker = {4096, 16384, 65536};
  m.Launch = {"bin/game.exe", {"-fast", "--lang=\"de\""}};
  m.Packs = {hashOf("pack-0"), hashOf("pack-1")};
  // Chunks 1 and 3 have method 0, so their stored and plain sizes must be equal. Chunk 3 is
  // exactly as large as the chunker's maximum, 65536, so one byte more breaks a rule.
  m.Chunks = {
      {hashOf("a"), 1000, 0, 0, 400, 1},
      {hashOf("b"), 2000, 0, 400, 2000, 0},
      {hashOf("c"), 300, 1, 0, 120, 1},
      {hashOf("d"), 65536, 1, 120, 65536, 0},
  };
  // Each size is the sum of the chunks named: 1000 + 2000 + 300 = 3300, and 1000 + 65536 + 1000 +
  // 2000 = 69536. The second file uses chunk 0 twice and shares chunks 0 and 1 with the first,
  // which is allowed.
  m.Files = {
      {"bin/game.exe", 3300, true, {0, 1, 2}},
      {"data/Ünïcode map.bin", 69536, false, {0, 3, 0, 1}},
      {"empty.txt", 0, false, {}},
  };
  return m;
}

// Wraps any text in a frame, valid JSON or not, so that tests can feed Decode what Encode would
// never write. With `declareSize` the whole input comes in one ending call, which lets zstd record
// the decoded size in the frame header.
Bytes zstdFrame(std::string_view text, bool declareSize = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(text.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  if (declareSize) {
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  } else {
    // Fed in pieces without a pledged size, the frame does not declare it.
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    // With ZSTD_e_end the call returns how much is still to be flushed; the frame is complete only
    // at 0.
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
    }
  }
  ZSTD_freeCCtx(c);
  // The buffer was sized for the worst case; only the bytes written belong to the frame.
  out.resize(o.pos);
  return out;
}

// The zero hash skips the hash check, so the error seen comes from decompressing, reading or
// validating.
std::string decodeError(std::string_view json) {
  auto r = Decode(zstdFrame(json), Hash{});
  return r ? "ok" : r.error().text();
}

// Encodes `m` and reads it back: "ok" or the error.
std::string roundTripError(const Manifest& m) {
  // Encode does not apply the validation rules, so a manifest that breaks one gets through here
  // and the error comes from Decode.
  auto enc = m.Encode();
  if (!enc) return "encode: " + enc.error().text();
  auto r = Decode(enc->data, enc->hash);
  return r ? "ok" : r.error().text();
}

std::string validateError(const Manifest& m) {
  auto st = m.Validate();
  return st ? "ok" : st.error().text();
}

}  // namespace

TEST(Hash, TextForms) {
  Hash h = Sum(asBytes("abc"));
  EXPECT_EQ(h.String(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h.MarshalText(), h.String());

  // Capital digits are read, but String writes lower case, so a parsed hash comes back in one form
  // whatever its source used.
  auto upper = Hash::Parse("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, h);
  EXPECT_EQ(upper->String(), h.String());

  // Dropping one digit gives 63. The length is judged before the digits, which is why the empty
  // text gets the same message with 0.
  EXPECT_EQ(Hash::Parse(h.String().substr(1)).error().text(), "hash: want 64 hex chars, got 63");
  EXPECT_EQ(Hash::Parse("").error().text(), "hash: want 64 hex chars, got 0");
  std::string bad = h.String();
  // The length stays 64, so this reaches the check of the digits, which names the offending
  // character.
  bad[10] = 'g';
  EXPECT_EQ(Hash::Parse(bad).error().text(), "encoding/hex: invalid byte: U+0067 'g'");

  EXPECT_TRUE(Hash{}.IsZero());
  EXPECT_FALSE(h.IsZero());
}

TEST(Hash, HasherMatchesSumAndIsReusable) {
  std::string data(100000, 'x');
  // Gives the data a pattern that repeats every 256 bytes, so a block hashed twice or out of place
  // is likely to show, as it would not with equal bytes.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Hasher hs;
  // Pieces of 333 bytes do not line up with SHA-256's blocks of 64, so the hasher has to carry
  // partial blocks between writes. The last piece is shorter: 300 pieces cover 99900 bytes and
  // substr clips the final one to 100.
  for (size_t at = 0; at < data.size(); at += 333) {
    hs.Write(asBytes(std::string_view(data).substr(at, 333)));
  }
  EXPECT_EQ(hs.Finish(), Sum(asBytes(data)));
  // Finish must leave the hasher as new: if anything of the first 100000 bytes remained, this sum
  // would not be that of "abc" alone.
  hs.Write(asBytes("abc"));
  EXPECT_EQ(hs.Finish(), Sum(asBytes("abc")));
}

TEST(Chunk, ArrayForm) {
  // The offset needs more than 32 bits, so a reader or writer that narrowed it would fail the
  // comparison.
  Chunk c{hashOf("a"), 1048576, 3, 123456789012, 524288, 1};
  std::string text = c.MarshalJSON();
  EXPECT_EQ(text, "[\"" + hashOf("a").String() + "\",1048576,3,123456789012,524288,1]");

  Chunk back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back, c);

  // A seventh element is ignored; white space is allowed.
  std::string h = hashOf("a").String();
  Chunk seven;
  ASSERT_TRUE(seven.UnmarshalJSON("[ \"" + h + "\", 1, 2, 3, 4, 0, {\"more\": [1]} ]"));
  EXPECT_EQ(seven, (Chunk{hashOf("a"), 1, 2, 3, 4, 0}));
}

TEST(Chunk, ReadingErrors) {
  std::string h = "\"" + hashOf("a").String() + "\"";
  // The numbers sit just outside the field types: -1 and 4294967296 for a 32-bit size, 256 for the
  // 8-bit method. An array with too few elements is reported as an unexpected end of the input,
  // even though its bracket is closed.
  struct Case {
    std::string json, err;
  } cases[] = {
      {"[" + h + ",1,2,3,4]", "json: unexpected end of JSON input"},
      {"[]", "json: unexpected end of JSON input"},
      {"{\"hash\":" + h + "}", "json: cannot read object as an array"},
      {"[\"abc\",1,2,3,4,0]", "hash: want 64 hex chars, got 3"},
      {"[\"" + std::string(64, 'z') + "\",1,2,3,4,0]", "encoding/hex: invalid byte: U+007A 'z'"},
      {"[7,1,2,3,4,0]", "json: cannot read number as a hash"},
      {"[" + h + ",1.5,2,3,4,0]", "json: cannot read number 1.5 as an integer"},
      {"[" + h + ",-1,2,3,4,0]", "json: number -1 out of range"},
      {"[" + h + ",4294967296,2,3,4,0]", "json: number 4294967296 out of range"},
      {"[" + h + ",1,\"2\",3,4,0]", "json: cannot read string as an integer"},
      {"[" + h + ",1,2,3,4,256]", "json: number 256 out of range"},
      {"[" + h + ",1,2,3,4,true]", "json: cannot read boolean as an integer"},
  };
  for (const auto& c : cases) {
    Chunk ch;
    auto st = ch.UnmarshalJSON(c.json);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().text(), c.err) << c.json;
  }
  // The widest values of every field fit.
  Chunk wide;
  // Reading checks only that a number fits its field. A negative offset is therefore accepted here
  // and is left to Validate, which refuses it.
  ASSERT_TRUE(
      wide.UnmarshalJSON("[" + h + ",4294967295,4294967295,-9223372036854775808,4294967295,255]"));
  EXPECT_EQ(wide.Off, INT64_MIN);
  EXPECT_EQ(wide.Method, 255);
}

TEST(Manifest, CompactJSONKeepsKeyOrderAndOmitsDefaults) {
  Manifest m;
  m.Created = *Time::parse("2026-01-02T03:04:05Z");
  m.Chunker = {1, 2, 4};
  m.Launch.Exe = "a";
  m.Packs = {Hash{}};
  m.Chunks = {{Hash{}, 1, 0, 0, 1, 0}};
  // Two files show both forms: "x" is written only when true, while "c" is written even when
  // empty. The characters <, & and > must appear unescaped. Likewise "args" is left out of the
  // launch object because there are none.
  m.Files = {{"a", 1, false, {0}}, {"b<&>", 0, true, {}}};
  std::string zero(64, '0');
  EXPECT_EQ(ToJSON(m),
            "{\"format\":1,\"product\":\"\",\"platform\":\"\",\"build\":\"\",\"version\":\"\","
            "\"created\":\"2026-01-02T03:04:05Z\",\"chunker\":{\"min\":1,\"avg\":2,\"max\":4},"
            "\"launch\":{\"exe\":\"a\"},\"packs\":[\"" +
                zero + "\"],\"chunks\":[[\"" + zero +
                "\",1,0,0,1,0]],\"files\":[{\"p\":\"a\",\"s\":1,\"c\":[0]},"
                "{\"p\":\"b<&>\",\"s\":0,\"x\":true,\"c\":[]}]}");
}

TEST(Manifest, EncodeDecodeRoundTrip) {
  Manifest m = sample();
  ASSERT_TRUE(m.Validate());
  auto enc = m.Encode();
  ASSERT_TRUE(enc);
  // The hash covers the compressed bytes, not the JSON inside, so the same manifest encoded at
  // another level may have another identity.
  EXPECT_EQ(enc->hash, Sum(enc->data));

  // The encoding is the compact JSON in one frame.
  auto plain = zstd::decompress(enc->data, kMaxDecoded, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain->data.get()), plain->size), ToJSON(m));

  auto back = Decode(enc->data, enc->hash);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // InstallSize counts a chunk again for each use in a file, 72836 in all, while StoredSize counts
  // each entry of the chunk list once, 68056.
  EXPECT_EQ(back->InstallSize(), 3300 + 69536);
  EXPECT_EQ(back->StoredSize(), 400 + 2000 + 120 + 65536);

  // A zero hash skips the check.
  EXPECT_TRUE(Decode(enc->data, Hash{}));
}

// Manifests written at any level, the strongest of earlier releases included,
// read back the same: changing the level must not strand published builds.
TEST(Manifest, EveryLevelDecodesToTheSameManifest) {
  Manifest m = sample();
  // Each added file reuses chunks 0, 1 and 2, so 3300 is the right size for all of them. The
  // number in the name keeps the paths distinct, which Validate requires.
  for (int i = 0; i < 3000; i++) {  // enough text for the levels to differ
    m.Files.push_back(
        {"data/set" + std::to_string(i / 100) + "/asset_" + std::to_string(i) + ".pak",
         3300,
         i % 7 == 0,
         {0, 1, 2}});
  }
  ASSERT_TRUE(m.Validate());
  // Taken once before the loop: the level may change the frame but not one byte of the text
  // inside.
  const std::string json = ToJSON(m);
  std::vector<size_t> sizes;
  // The order matters, because the last check compares the first size with the last one. The list
  // runs from the lowest level the library offers, a large negative number, up to 22.
  for (int level : {ZSTD_minCLevel(), -1, 1, 3, 6, 9, 12, 15, 19, 22}) {
    SCOPED_TRACE(level);
    auto enc = m.Encode(level);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(enc->hash, Sum(enc->data));
    auto plain = zstd::decompress(enc->data, kMaxDecoded, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain->data.get()), plain->size), json);
    auto back = Decode(enc->data, enc->hash);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
    sizes.push_back(enc->data.size());
  }
  // The frames really differ: the fastest level is larger than the strongest.
  EXPECT_GT(sizes.front(), sizes.back());
}

TEST(Manifest, HashMismatchComesBeforeDecompression) {
  auto enc = sample().Encode();
  ASSERT_TRUE(enc);
  Hash want = enc->hash;
  // Flips a single bit in the last byte, so a comparison that stopped short of the full 32 bytes
  // would miss it.
  want.b[31] ^= 1;
  EXPECT_EQ(Decode(enc->data, want).error().text(), "manifest: hash mismatch");
  // These bytes are not a Zstandard frame, yet the error is still the mismatch: the hash is
  // compared before the decompressor sees anything.
  Bytes garbage = {1, 2, 3};
  EXPECT_EQ(Decode(garbage, want).error().text(), "manifest: hash mismatch");
}

TEST(Manifest, DecodeErrorsCarryThePrefix) {
  // With no hash to compare, the bytes go straight to the decompressor and its own message comes
  // back. DecodeFrom words the same situation differently and gives it the identity ErrNotZstd.
  Bytes garbage = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  EXPECT_EQ(Decode(garbage, Hash{}).error().text(), "manifest: zstd: Unknown frame descriptor");

  auto enc = sample().Encode();
  ASSERT_TRUE(enc);
  // Without its last 5 bytes the frame is incomplete. Only the prefix is compared, so the
  // library's wording for this is left open.
  Bytes cut(enc->data.begin(), enc->data.end() - 5);
  auto r = Decode(cut, Hash{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("manifest: zstd: ")) << r.error().text();

  std::string h = "\"" + hashOf("x").String() + "\"";
  // A missing format reads as 0 and is refused, although a Manifest built in code starts with 1.
  // Errors of type name the member and index where they occurred, such as files[1].c[1], but those
  // from inside a chunk do not say which chunk. 1e3 is refused as an integer although its value is
  // whole.
  struct Case {
    std::string json, err;
  } cases[] = {
      {"", "manifest: json: Empty: no JSON found"},
      {"[1]", "manifest: json: cannot read array as an object"},
      {"{}", "manifest: format 0 not supported"},
      {"null", "manifest: format 0 not supported"},
      {"{\"format\":\"1\"}", "manifest: format: json: cannot read string as an integer"},
      {"{\"created\":\"yesterday\"}", "manifest: created: parsing time \"yesterday\" as RFC 3339"},
      {"{\"files\":[{\"p\":\"a\",\"s\":true}]}",
       "manifest: files[0].s: json: cannot read boolean as an integer"},
      {"{\"files\":[{\"p\":\"a\"},{\"c\":[1,-2]}]}",
       "manifest: files[1].c[1]: json: number -2 out of range"},
      {"{\"files\":[7]}", "manifest: files[0]: json: cannot read number as an object"},
      {"{\"launch\":{\"args\":[\"a\",false]}}",
       "manifest: launch.args[1]: json: cannot read boolean as a string"},
      {"{\"chunker\":{\"max\":1e3}}",
       "manifest: chunker.max: json: cannot read number 1e3 as an integer"},
      {"{\"packs\":[" + h + ",\"ab\"]}", "manifest: packs[1]: hash: want 64 hex chars, got 2"},
      {"{\"chunks\":{}}", "manifest: chunks: json: cannot read object as a list"},
      // A chunk's own error reaches the caller unchanged under the prefix.
      {"{\"chunks\":[[" + h + ",1,0,0,1,0],[\"" + std::string(63, 'a') + "\",1,0,0,1,0]]}",
       "manifest: hash: want 64 hex chars, got 63"},
      {"{\"chunks\":[[" + h + ",1,0,0,1]]}", "manifest: json: unexpected end of JSON input"},
      {"{\"chunks\":[[" + h + ",1,0,0,1,0}]}",
       "manifest: json: The JSON document has an improper structure: missing or superfluous "
       "commas, "
       "braces, missing keys, etc."},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.json), c.err) << c.json;

  // Broken JSON is reported by the parser, under the prefix.
  for (std::string_view json :
       {"{\"format\":1", "{\"format\":}", "{\"files\":[{\"p\":\"a\"]}", "{\"files\":[],\"x\":[1,2}",
        "{\"format\":1,,\"x\":2}", "{\"format\":-}", "{\"build\":\"a\\q\"}"}) {
    // "cannot read" is the wording for a value of the wrong type. Its absence shows that the text
    // was rejected as broken syntax and not as a misplaced type.
    std::string err = decodeError(json);
    EXPECT_TRUE(err.starts_with("manifest: ") && err.find("json: ") != std::string::npos &&
                err.find("cannot read") == std::string::npos)
        << json << " -> " << err;
  }
}

TEST(Manifest, ReadingIsLenientWhereWritersDiffer) {
  Manifest m = sample();
  std::string json = ToJSON(m);

  // Keys in another order, unknown keys, letter case, escapes and nulls.
  std::string h0 = m.Packs[0].String(), h1 = m.Packs[1].String();
  // The same build as sample(), written differently. The list of chunks is cut out of the encoded
  // text: 9 is the length of "chunks": with its quotes and colon, and the cut ends just before the
  // comma that leads to "files". A null for "x" reads as false and a null for "c" as an empty
  // list.
  std::string other =
      "{\"FILES\":[{\"c\":[0,1,2],\"P\":\"bin/"
      "game.exe\",\"s\":3300,\"x\":true,\"extra\":{\"a\":[1,2]}},"
      "{\"p\":\"data/\\u00dcn\\u00efcode map.bin\",\"s\":69536,\"x\":null,\"c\":[0,3,0,1]},"
      "{\"p\":\"empty.txt\",\"s\":0,\"c\":null}],"
      "\"packs\":[\"" +
      h0 + "\",\"" + h1 +
      "\"],"
      "\"chunks\":" +
      json.substr(json.find("\"chunks\":") + 9,
                  json.find(",\"files\"") - json.find("\"chunks\":") - 9) +
      ","
      "\"unknown\":[[[{}]]],\"Launch\":{\"args\":[\"-fast\",\"--lang=\\\"de\\\"\"],\"exe\":\"bin/"
      "game.exe\"},"
      "\"chunker\":{\"max\":65536,\"Min\":4096,\"avg\":16384},\"format\":1,\"product\":\"vorn-"
      "demo\","
      "\"platform\":\"win64\",\"build\":\"b-1042\",\"version\":\"1.4.2\",\"created\":\"2026-03-"
      "01T12:30:45.500Z\"}";
  auto r = Decode(zstdFrame(other), Hash{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Files, m.Files);
  EXPECT_EQ(r->Chunks, m.Chunks);
  EXPECT_EQ(r->Launch, m.Launch);
  // The fraction is written .500 here instead of .5; only the whole seconds are compared.
  EXPECT_EQ(r->Created.unixSeconds, m.Created.unixSeconds);
  EXPECT_EQ(r->Chunker, m.Chunker);

  // Only the first JSON value is read: what follows, even bytes that are not
  // text at all, is not examined.
  for (std::string tail :
       {std::string(" {\"format\":2}"), std::string("\xff\xfe \"unclosed"), std::string("]]]")}) {
    auto t = Decode(zstdFrame(json + tail), Hash{});
    ASSERT_TRUE(t) << tail << ": " << t.error().text();
    EXPECT_EQ(*t, m);
  }

  // A frame that does not declare its size, and white space around the value.
  auto u = Decode(zstdFrame("\n " + json + " \n", false), Hash{});
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(*u, m);
}

// The streamed reading either declines, and the whole text decides, or reads
// exactly what the whole text gives; Decode's answer, error text included, is
// the whole text's either way. The form Encode writes must stream, or the
// memory it saves is lost without a sign.
TEST(Manifest, StreamedReadingAgreesWithTheWholeText) {
  const Manifest m = sample();
  const std::string json = ToJSON(m);
  const std::string h = m.Chunks[0].Hash.String();
  // Replaces the first occurrence only. A text that is not found is reported, because the unedited
  // JSON would otherwise be tested under the name of a case it does not represent.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string t = json;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // A build of many chunks and a path longer than the reader's window, so
  // that tokens straddle its refills.
  Manifest big = sample();
  // The sample already has chunks 0 to 3, so the chunk added in round i gets index 4 + i and the
  // file added with it names that one. Its size of 10 is the whole file, and i % 2 stays within
  // the two packs.
  for (uint32_t i = 0; i < 20000; i++) {
    big.Chunks.push_back({hashOf(std::to_string(i)), 10, i % 2, 1000 + i, 10, 0});
    big.Files.push_back({"many/" + std::to_string(i), 10, i % 3 == 0, {4 + i}});
  }
  big.Files.push_back({"long/" + std::string(300 << 10, 'n'), 0, false, {}});
  Manifest empty = sample();
  empty.Chunks.clear();
  empty.Files.clear();
  // Deeper than the parser goes.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first chunk exactly as the encoder writes it. Cases replace this text to change one
  // element, so it must follow any change to chunk 0 of the sample.
  const std::string firstChunk = "[\"" + h + "\",1000,0,0,400,1]";
  const std::string chunksKey = "\"chunks\":[";
  // The start of the key, used to cut the text short. 40 characters further on lies inside the
  // first hash: 10 for the key with its colon and bracket, 2 for the chunk's bracket and quote,
  // then 28 digits.
  const size_t chunksAt = json.find(chunksKey);

  // Yes means ReadStreamed must take the text and No that it must decline. Either leaves that open
  // and checks only that the results agree.
  enum Streams { No, Yes, Either };
  // No does not mean that the text is invalid. An escape in a path or a null for a list is
  // declined by the streamed reader but read by the whole one, while a text cut short fails in
  // both.
  struct Case {
    const char* name;
    std::string text;
    Streams streams;
  } cases[] = {
      {"as written", json, Yes},
      {"an empty build", ToJSON(empty), Yes},
      {"many chunks, a long path", ToJSON(big), Yes},
      {"white space around the value", "\n " + json + " \n", Yes},
      {"white space in the head", edit("\"format\":1,", "\"format\" : 1 ,\n"), Yes},
      {"a file that says it is no program",
       edit("\"p\":\"empty.txt\",\"s\":0", "\"p\":\"empty.txt\",\"s\":0,\"x\":false"), Yes},
      {"hashes in capitals", edit(h, upper(h)), Yes},
      {"the key's text inside a string of the head",
       edit("\"product\":\"vorn-demo\"", "\"product\":\"\\\"chunks\\\":[\""), Yes},
      {"a list of the same name further in", edit("\"exe\":", "\"chunks\":[[1]],\"exe\":"), Yes},
      {"text after the end", json + " {\"format\":2}", Either},
      {"bytes after the end that are not text", json + "\xff\xfe \"unclosed", Either},
      // Declined: not as Encode writes, or not valid.
      {"an escape in a path", edit("\"empty.txt\"", "\"empty\\u002etxt\""), No},
      {"a control character in a path", edit("\"empty.txt\"", "\"empty\x01.txt\""), No},
      {"a path that is not UTF-8", edit("\"empty.txt\"", "\"empty\xc3.txt\""), No},
      {"white space in a chunk", edit(firstChunk, "[ \"" + h + "\",1000,0,0,400,1]"), No},
      {"members of a file in another order",
       edit("{\"p\":\"empty.txt\",\"s\":0,", "{\"s\":0,\"p\":\"empty.txt\","), No},
      {"a member twice in a file", edit("\"s\":0,", "\"s\":0,\"s\":0,"), No},
      {"a null for a list", edit("\"s\":0,\"c\":[]", "\"s\":0,\"c\":null"), No},
      {"a seventh element", edit(firstChunk, "[\"" + h + "\",1000,0,0,400,1,7]"), No},
      {"a leading zero", edit(firstChunk, "[\"" + h + "\",01000,0,0,400,1]"), No},
      {"a negative offset", edit(firstChunk, "[\"" + h + "\",1000,0,-1,400,1]"), No},
      {"a size past 32 bits", edit(firstChunk, "[\"" + h + "\",4294967296,0,0,400,1]"), No},
      {"a method past 8 bits", edit(firstChunk, "[\"" + h + "\",1000,0,0,400,256]"), No},
      {"twenty digits", edit(firstChunk, "[\"" + h + "\",1000,0,10000000000000000000,400,1]"), No},
      {"an offset past 63 bits",
       edit(firstChunk, "[\"" + h + "\",1000,0,9223372036854775808,400,1]"), No},
      {"a fraction", edit(firstChunk, "[\"" + h + "\",1000.0,0,0,400,1]"), No},
      {"an exponent", edit(firstChunk, "[\"" + h + "\",1e3,0,0,400,1]"), No},
      {"a hash too short", edit(h, h.substr(1)), No},
      {"a string for a number", edit(firstChunk, "[\"" + h + "\",\"1000\",0,0,400,1]"), No},
      {"a number for a file", edit("{\"p\":\"empty.txt\",\"s\":0,\"c\":[]}", "7"), No},
      {"an object for the chunks", edit(chunksKey + firstChunk, "\"chunks\":{\"a\":" + firstChunk),
       No},
      {"the chunks twice", edit("],\"files\":", "],\"chunks\":[],\"files\":"), No},
      {"the chunks again in capitals", edit("],\"files\":", "],\"CHUNKS\":[],\"files\":"), No},
      {"nested deep in a member that is not read",
       edit(chunksKey, "\"x\":" + deep + "," + chunksKey), Yes},
      {"nested too deep in a file", edit("\"s\":0,\"c\":[]", "\"s\":0,\"c\":" + deep), No},
      {"nested too deep in the launch arguments", edit("\"args\":[", "\"args\":[" + deep + ","),
       No},
      {"cut inside the chunks", json.substr(0, chunksAt + 40), No},
      {"cut inside the files", json.substr(0, json.size() - 20), No},
      {"cut after the files", json.substr(0, json.size() - 1), No},
      {"no closing bracket of the chunks", edit("],\"files\":", ",\"files\":"), No},
      {"a root list", "[" + json + "]", No},
      {"text after the end of a chunk list", edit("],\"files\":", "]]],\"files\":"), No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both kinds of frame are tried, since whether the decoded size is known beforehand must not
    // change the outcome.
    for (bool declared : {true, false}) {
      Bytes frame = zstdFrame(c.text, declared);
      Manifest streamed, whole;
      // Declining is no error; it returns false and leaves the decision to ReadWhole, so
      // `streamed` is looked at only when this is true.
      bool took = detail::ReadStreamed(frame, streamed);
      Status read = detail::ReadWhole(frame, whole);
      if (c.streams != Either) {
        EXPECT_EQ(took, c.streams == Yes);
      }
      // The streamed reader must not accept anything the whole reader refuses, nor read it
      // differently.
      if (took) {
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(streamed == whole);
      }
      // Decode validates after reading, so the expected answer is the first error of ReadWhole and
      // then Validate.
      if (read) read = whole.Validate();
      auto r = Decode(frame, Hash{});
      EXPECT_EQ(r ? "ok" : r.error().text(), read ? "ok" : read.error().text());
      if (r && read) {
        EXPECT_TRUE(*r == whole);
      }
    }
  }

  // A frame cut short, or two frames in a row.
  Bytes frame = zstdFrame(json);
  // The text may be nearly complete when the data runs out, but the streamed reader must not
  // accept a frame that never ended.
  Bytes cut(frame.begin(), frame.end() - 3);
  Manifest out;
  EXPECT_FALSE(detail::ReadStreamed(cut, out));
  EXPECT_EQ(Decode(cut, Hash{}).error().text(), [&] {
    Status st = detail::ReadWhole(cut, out);
    return st ? "ok" : st.error().text();
  }());
  // The JSON is split after 100 characters, so neither frame holds a complete value. The reader
  // has to carry on from one frame into the next.
  Bytes two = zstdFrame(json.substr(0, 100));
  Bytes rest = zstdFrame(json.substr(100));
  two.insert(two.end(), rest.begin(), rest.end());
  ASSERT_TRUE(detail::ReadStreamed(two, out));
  EXPECT_EQ(out, m);
}

TEST(Manifest, DecodedSizeIsCapped) {
  // A frame that declares 1 GiB + 1 bytes is refused before any allocation.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // The fast level keeps the compression of a whole gibibyte short.
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  // The pledged size is what zstd writes into the header, and the input must then add up to
  // exactly that many bytes.
  ZSTD_CCtx_setPledgedSrcSize(c, kMaxDecoded + 1);
  Bytes zeros(1 << 20), frame;
  std::vector<uint8_t> buf(ZSTD_CStreamOutSize());
  // Feeds 1 MiB of zeros 1024 times and then a single byte, which makes the limit plus one without
  // holding that much in memory.
  for (size_t done = 0; done < kMaxDecoded + 1;) {
    size_t n = std::min(zeros.size(), kMaxDecoded + 1 - done);
    done += n;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    bool last = done == kMaxDecoded + 1;
    size_t left;
    // For the last piece the loop runs until zstd returns 0, meaning that the frame is fully
    // flushed; for the others until the piece is consumed. The output buffer starts empty in each
    // round and is appended to `frame`.
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      left = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      ASSERT_FALSE(ZSTD_isError(left));
      frame.insert(frame.end(), buf.begin(), buf.begin() + o.pos);
    } while (last ? left != 0 : in.pos < in.size);
  }
  ZSTD_freeCCtx(c);
  EXPECT_EQ(Decode(frame, Hash{}).error().text(),
            "manifest: zstd: decoded size exceeds the limit of 1073741824 bytes");

  // The same cap holds for frames that do not declare their size, and for
  // several frames in a row; exactly the limit is allowed.
  std::string text(1000, 'x');
  Bytes undeclared = zstdFrame(text, false);
  EXPECT_EQ(zstd::decompress(undeclared, 999, 16).error().text(),
            "zstd: decoded size exceeds the limit of 999 bytes");
  // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999. The last
  // argument asks for spare room behind the text, hence a capacity of at least 1000 + 16.
  auto exact = zstd::decompress(undeclared, 1000, 16);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 1000u);
  EXPECT_GE(exact->capacity, 1016u);
  EXPECT_EQ(zstd::decompress(zstdFrame(text), 999, 16).error().text(),
            "zstd: decoded size exceeds the limit of 999 bytes");
  Bytes two = zstdFrame(text);
  Bytes second = zstdFrame("yz");
  two.insert(two.end(), second.begin(), second.end());
  // The limit applies to the frames together: 1000 + 2 bytes fit in 1002 but not in 1001, although
  // each frame alone would.
  auto both = zstd::decompress(two, 1002, 0);
  ASSERT_TRUE(both);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(both->data.get()), both->size), text + "yz");
  EXPECT_FALSE(zstd::decompress(two, 1001, 0));
}

TEST(Manifest, FramesThatMisstateTheirSize) {
  // A 1000-byte frame declares its size in two bytes after the header byte,
  // as the size less 256. Declaring less or more than the frame holds fails.
  std::string text(1000, 'x');
  Bytes frame = zstdFrame(text);
  ASSERT_EQ(frame[4] >> 6, 1);  // two-byte size field
  // The field is little-endian: 1000 - 256 = 744 is stored as e8 02. Checking this first ensures
  // that the bytes changed below really are the size.
  ASSERT_EQ(frame[5] | frame[6] << 8, 1000 - 256);
  // 256 is the least a two-byte field can declare, stored as 00 00; 4000 becomes 3744, stored as
  // a0 0e.
  for (int declared : {256, 999, 1001, 4000}) {
    Bytes lying = frame;
    lying[5] = static_cast<uint8_t>((declared - 256) & 0xff);
    lying[6] = static_cast<uint8_t>((declared - 256) >> 8);
    auto r = zstd::decompress(lying, kMaxDecoded, 16);
    ASSERT_FALSE(r) << declared;
    EXPECT_TRUE(r.error().text().starts_with("zstd: ")) << r.error().text();
  }
}

TEST(Manifest, ValidateRulesInOrder) {
  // Each edit works on a fresh sample. Cases that break two rules show which is reported first.
  // Where possible the rest is kept in order: chunk 3 gets 65537 for both sizes, so that only the
  // maximum is exceeded and not the rule that stored sizes match. The duplicate path differs in
  // accented letters too, so ignoring case must go beyond ASCII.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string err;
  } cases[] = {
      {"valid", [](Manifest&) {}, "ok"},
      {"format", [](Manifest& m) { m.Format = 2; }, "manifest: format 2 not supported"},
      {"format before chunker",
       [](Manifest& m) {
         m.Format = 0;
         m.Chunker.Avg = 3;
       },
       "manifest: format 0 not supported"},
      {"avg not a power of two",
       [](Manifest& m) {
         m.Chunker.Avg = 3;
         // With the minimum at 1, the average of 3 still lies between minimum and maximum, which
         // leaves the power of two as the only rule broken.
         m.Chunker.Min = 1;
       },
       "manifest: chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two"},
      {"max over 64 MiB", [](Manifest& m) { m.Chunker.Max = 67108865; },
       "manifest: chunker: need 0 < min <= avg <= max <= 64 MiB, avg a power of two"},
      {"max exactly 64 MiB", [](Manifest& m) { m.Chunker.Max = 67108864; }, "ok"},
      {"pack out of range", [](Manifest& m) { m.Chunks[2].Pack = 2; }, "manifest: bad chunk 2"},
      {"negative offset", [](Manifest& m) { m.Chunks[1].Off = -1; }, "manifest: bad chunk 1"},
      {"method 2", [](Manifest& m) { m.Chunks[0].Method = 2; }, "manifest: bad chunk 0"},
      {"stored with other size", [](Manifest& m) { m.Chunks[1].CSize = 1999; },
       "manifest: bad chunk 1"},
      {"size over max", [](Manifest& m) { m.Chunks[3].Size = m.Chunks[3].CSize = 65537; },
       "manifest: bad chunk 3"},
      {"first bad chunk wins",
       [](Manifest& m) {
         m.Chunks[3].Method = 9;
         // Set after chunk 3 but reported first, because chunks are checked in the order of the
         // list.
         m.Chunks[1].Pack = 9;
       },
       "manifest: bad chunk 1"},
      {"unsafe path", [](Manifest& m) { m.Files[1].Path = "a//b"; },
       "manifest: unsafe path \"a//b\""},
      {"duplicate by case", [](Manifest& m) { m.Files[2].Path = "DATA/üNÏCODE MAP.BIN"; },
       "manifest: duplicate path \"DATA/üNÏCODE MAP.BIN\""},
      {"index out of range", [](Manifest& m) { m.Files[0].Chunks[1] = 4; },
       "manifest: bin/game.exe: chunk index out of range"},
      {"sum one byte over", [](Manifest& m) { m.Files[0].Size = 3299; },
       "manifest: bin/game.exe: chunks add up to 3300, size is 3299"},
      {"empty file with a size", [](Manifest& m) { m.Files[2].Size = 1; },
       "manifest: empty.txt: chunks add up to 0, size is 1"},
      {"one file's steps before the next",
       [](Manifest& m) {
         m.Files[0].Size = 1;
         // The bad path of file 1 is not reported, since file 0 goes through all its checks, the
         // sum included, before file 1 is looked at.
         m.Files[1].Path = "/x";
       },
       "manifest: bin/game.exe: chunks add up to 3300, size is 1"},
      {"path check before the sum",
       [](Manifest& m) {
         m.Files[1].Path = "a:b";
         // Within one file the path comes first, so the wrong size is not mentioned.
         m.Files[1].Size = 1;
       },
       "manifest: unsafe path \"a:b\""},
      {"what nothing checks",
       [](Manifest& m) {
         m.Product = m.Platform = m.Build = m.Version = "";
         // An empty launch program is accepted, as are the empty names above.
         m.Launch = {};
         m.Packs.push_back(Hash{});        // unused pack
         m.Chunks.push_back(m.Chunks[0]);  // repeated hash, unused
         m.Chunks.back().Off = 0;          // overlapping range
       },
       "ok"},
  };
  for (const auto& c : cases) {
    Manifest m = sample();
    c.edit(m);
    EXPECT_EQ(validateError(m), c.err) << c.name;
  }
}

TEST(Manifest, ValidateRefusesOffsetsWhoseEndOverflows) {
  // Chunk 0 is stored in 400 bytes; where it ends, Off + CSize, must fit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The first two cases mark the border: kMax - 400 + 400 is just kMax and fits, while kMax - 399
  // + 400 would be one more than an int64_t can hold.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string err;
  } cases[] = {
      {"ends at the largest offset", [](Manifest& m) { m.Chunks[0].Off = kMax - 400; }, "ok"},
      {"ends one past it", [](Manifest& m) { m.Chunks[0].Off = kMax - 399; },
       "manifest: bad chunk 0"},
      {"starts at the largest offset", [](Manifest& m) { m.Chunks[0].Off = kMax; },
       "manifest: bad chunk 0"},
      {"largest stored size at the largest offset",
       [](Manifest& m) {
         m.Chunks[3].Off = kMax;
         // The chunk must count as compressed here, since a chunk stored as is needs equal sizes.
         // The stored size below, 65536 + 8192 + 4096 = 77824, is the largest permitted, so only
         // the offset is at fault.
         m.Chunks[3].Method = 1;
         m.Chunks[3].CSize = 65536 + 65536 / 8 + 4096;
       },
       "manifest: bad chunk 3"},
      {"empty chunk at the largest offset",
       [](Manifest& m) {
         // Zero stored bytes end where they start, at kMax, which still fits. The chunk becomes
         // number 4, and the empty file can name it without changing its size of 0.
         m.Chunks.push_back({hashOf(""), 0, 1, kMax, 0, 0});
         m.Files[2].Chunks = {4};
       },
       "ok"},
      {"offset checked before the paths",
       [](Manifest& m) {
         // Chunk 2 is stored in 120 bytes, so its end would lie 20 past kMax. The bad path set
         // next is not reported because chunks are checked before files.
         m.Chunks[2].Off = kMax - 100;
         m.Files[0].Path = "/x";
       },
       "manifest: bad chunk 2"},
  };
  for (const auto& c : cases) {
    Manifest m = sample();
    c.edit(m);
    EXPECT_EQ(validateError(m), c.err) << c.name;
  }

  // Refused when read, before anything computes the end.
  Manifest m = sample();
  // Chunk 1 takes 2000 stored bytes, so its end would be 1000 past the largest offset.
  m.Chunks[1].Off = kMax - 1000;
  EXPECT_EQ(roundTripError(m), "manifest: bad chunk 1");
}

TEST(Manifest, ValidateRefusesTheStateFolderAsAFile) {
  // Windows and macOS volumes ignore letter case, and Windows also drops
  // trailing dots and spaces: each of these names is the state folder there.
  for (std::string name :
       {".vorn-launcher", ".VORN-LAUNCHER", ".Vorn-Launcher", ".vorn-launcher.", ".vorn-launcher ",
        ".VORN-launcher. .", ".vorn-launcher./x", ".Vorn-Launcher /state.json"}) {
    Manifest m = sample();
    // The third file is empty and needs no chunks, so renaming it affects no other rule.
    m.Files[2].Path = name;
    EXPECT_EQ(validateError(m), "manifest: unsafe path " + quote(name)) << quote(name);
  }
  // Names that only look alike are files like any other.
  for (std::string name :
       {".vorn-launcher-old", ".vorn-launcherx", "vorn-launcher", "data/.vorn-launcher",
        "data/.VORN-LAUNCHER", ".vorn-launcher.d/x", "..vorn-launcher"}) {
    Manifest m = sample();
    m.Files[2].Path = name;
    EXPECT_EQ(validateError(m), "ok") << quote(name);
  }
}

TEST(Manifest, ValidateReadsTheLaunchProgramAsAPathOfTheBuild) {
  // The program follows the rules of a file path, except that it may be empty. It need not be in
  // the list of files: "Game Ünï.exe" is not in the sample and passes. The length 13 is given for
  // the last case because a plain literal would end at the zero byte and leave the valid name
  // bin/game.
  struct Case {
    std::string exe;
    bool ok;
  } cases[] = {
      {"bin/game.exe", true},
      {"Game Ünï.exe", true},
      // Empty: the build names no program, and the launcher will not start it.
      {"", true},
      {"/bin/sh", false},
      {"../../../bin/sh", false},
      {"bin/../../sh", false},
      {"..", false},
      {"bin\\game.exe", false},
      {"\\\\server\\share\\x.exe", false},
      {"C:/Windows/System32/cmd.exe", false},
      {"./bin/game.exe", false},
      {"bin//game.exe", false},
      {".vorn-launcher/update.exe", false},
      {".VORN-LAUNCHER", false},
      {std::string("bin/game\0.exe", 13), false},
  };
  for (const auto& c : cases) {
    Manifest m = sample();
    m.Launch.Exe = c.exe;
    EXPECT_EQ(validateError(m), c.ok ? "ok" : "manifest: unsafe launch program " + quote(c.exe))
        << quote(c.exe);
  }
  Manifest abs = sample();
  abs.Launch.Exe = "/bin/sh";
  EXPECT_EQ(validateError(abs), "manifest: unsafe launch program \"/bin/sh\"");

  // The files come first; the program is checked once they all pass.
  Manifest m = sample();
  m.Launch.Exe = "/bin/sh";
  // Both the size of a file and the program are wrong; the error names the file.
  m.Files[1].Size = 1;
  EXPECT_EQ(validateError(m), "manifest: data/Ünïcode map.bin: chunks add up to 69536, size is 1");

  // Refused when read.
  m = sample();
  m.Launch.Exe = "../../../bin/sh";
  EXPECT_EQ(roundTripError(m), "manifest: unsafe launch program \"../../../bin/sh\"");
}

TEST(Manifest, StoredSizeBound) {
  // With max = 1 MiB, a stored size of max + max/8 + 4096 is the largest allowed.
  Manifest m = sample();
  // The bound is 1048576 + 131072 + 4096 = 1183744. It follows from the chunker's maximum, not
  // from the chunk's own plain size, which is only 1000 here.
  m.Chunker = {1 << 18, 1 << 20, 1 << 20};
  m.Chunks[0].CSize = 1183744;
  EXPECT_EQ(validateError(m), "ok");
  m.Chunks[0].CSize = 1183745;
  EXPECT_EQ(validateError(m), "manifest: bad chunk 0");
}

TEST(Manifest, DecodeValidates) {
  Manifest m = sample();
  m.Files[1].Path = "data/map.bin";
  // Differs from the path before it in letter case only. The later of the two is the one reported.
  m.Files[2].Path = "Data/Map.bin";
  m.Files[2].Chunks = {};
  m.Files[2].Size = 0;
  auto enc = m.Encode();
  ASSERT_TRUE(enc);
  // The hash matches and the JSON is well formed, so this error can only come from the validation
  // at the end of Decode.
  EXPECT_EQ(Decode(enc->data, enc->hash).error().text(),
            "manifest: duplicate path \"Data/Map.bin\"");
}

TEST(CheckPath, Table) {
  // Only components that are exactly "." or ".." are refused, so "..." and "..a" are ordinary
  // names. The length 3 keeps the zero byte inside the string, which would otherwise end after
  // "a".
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"bin/game.exe", true},
      {"a", true},
      {".vorn-launcher-old/x", true},
      {"..a/b..", true},
      {"...", true},
      {".hidden/.x", true},
      {"dir/.vorn-launcher/x", true},
      {"ünï/ç ode", true},
      {"", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {"a/..", false},
      {"a/.", false},
      {"a/./b", false},
      {"/a", false},
      {"C:a", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {".", false},
      {"..", false},
      {"../a", false},
      {".vorn-launcher/x", false},
      {".Vorn-Launcher/x", false},
      {".VORN-LAUNCHER/state.json", false},
      {".vorn-launcher", false},
      {".VORN-LAUNCHER", false},
      {".vorn-launcherx/y", true},
  };
  for (const auto& c : cases) {
    auto st = CheckPath(c.path);
    EXPECT_EQ(bool(st), c.ok) << quote(c.path);
    if (!st) {
      EXPECT_EQ(st.error().text(), "manifest: unsafe path " + quote(c.path));
    }
  }
}

TEST(Manifest, ConcurrentEncodeAndDecode) {
  // All threads encode this one object without a lock, which works only as long as Encode does not
  // modify the manifest or any shared state.
  Manifest m = sample();
  auto want = m.Encode();
  ASSERT_TRUE(want);
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto e = m.Encode();
        // Decoding against the hash of the first encoding also requires that each later one gives
        // the same bytes. If encoding failed, `d` gets an error in its place, so that there is
        // always a result to test.
        auto d = e ? Decode(e->data, want->hash) : Result<Manifest>(fail("encode"));
        // The order protects the dereferences: `e` and `d` are tested before their values are
        // used.
        if (!e || e->data != want->data || !d || *d != m) bad++;
      }
    });
  }
  // Destroying a jthread joins it, so all counting is finished before `bad` is read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

namespace {

// A body as a connection gives it: `data` in reads of at most `piece` bytes,
// then the end, or `data` again and again without end, or a failed read.
class feed final : public ReadCloser {
 public:
  enum class Then { End, Repeat, Fail };
  feed(Bytes data, size_t piece, Then then = Then::End)
      : data_(std::move(data)), piece_(piece), then_(then) {}
  // Returns 0 at the end of the body, as often as it is asked. When repeating it goes back to the
  // start, and a single read never runs across that seam. An empty body ends at once whatever
  // `then_` says, so it can neither repeat nor fail.
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) {
      if (then_ == Then::End || data_.empty()) return size_t{0};
      if (then_ == Then::Fail) return fail(broken);
      pos_ = 0;
    }
    // The smallest of the three wins. With a piece of SIZE_MAX only the caller's buffer and the
    // remaining data limit a read.
    size_t n = std::min({piece_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // Counts across repeats, unlike `pos_`, so a test can tell how much of an endless body was
    // taken.
    given += n;
    return n;
  }
  void close() override {}
  size_t given = 0;
  // One shared object, so that a test can recognise this very error with is() and not just by its
  // text.
  static inline const Error broken = Error::sentinel("connection reset by peer");

 private:
  Bytes data_;
  size_t piece_, pos_ = 0;
  Then then_;
};

}  // namespace

TEST(Manifest, DecodeFromReadsTheBodyAsItArrives) {
  Manifest m = sample();
  auto enc = m.Encode();
  ASSERT_TRUE(enc);
  // The same manifest in a form only the whole reader takes.
  std::string json = ToJSON(m);
  // The 10 characters replaced are the key with its colon and bracket; the new text differs by one
  // space and means the same.
  json.replace(json.find("\"chunks\":["), 10, "\"chunks\": [");
  Bytes loose = zstdFrame(json);
  for (const Bytes* body : {&enc->data, &loose}) {
    // Reads of 1 byte split even the four bytes that mark a Zstandard frame, so the check of the
    // beginning has to gather them over several reads.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, SIZE_MAX}) {
      SCOPED_TRACE(
          fmt::format("{} body in reads of {}", body == &loose ? "loose" : "encoded", piece));
      feed in(*body, piece);
      Bytes raw;
      auto got = DecodeFrom(in, Sum(*body), raw);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, m);
      // `raw` must hold the compressed body byte for byte, whichever reader took it and however
      // the reads were cut.
      EXPECT_EQ(raw, *body) << "the bytes kept are not the bytes read";
    }
  }
}

TEST(Manifest, DecodeFromRefusesBadBodiesAsSoonAsItCan) {
  auto enc = sample().Encode();
  ASSERT_TRUE(enc);
  const std::string page = "<!DOCTYPE html><html><body>Not here</body></html>\n";
  // Frames of 64 MiB of zeros: a few hundred bytes each, without end.
  Bytes zeros;
  {
    // Sixteen such frames decode to exactly 1 GiB, which is still allowed, so the limit is passed
    // in the seventeenth.
    std::string text(64 << 20, '\0');
    zeros = *zstd::compress(asBytes(text), 1);
  }
  Bytes half(enc->data.begin(), enc->data.begin() + enc->data.size() / 2);
  Bytes longer = enc->data;
  // The frame itself stays intact; only the hash over all bytes read can tell that something
  // follows it.
  longer.push_back(' ');
  struct Case {
    std::string name;
    Bytes body;
    feed::Then then;
    std::string error;
    // Null where the error is checked by its text alone.
    const Error* identity;
    size_t mostRead;  // bytes of the body read before the refusal, at most
  };
  const std::vector<Case> cases{
      {"a web page without end", Bytes(page.begin(), page.end()), feed::Then::Repeat,
       "manifest: not a Zstandard frame (the body begins 3c 21 44 4f 43 54 59 50)", &ErrNotZstd,
       4096},
      {"an empty body",
       {},
       feed::Then::End,
       "manifest: the body is empty, not a Zstandard frame",
       &ErrNotZstd,
       0},
      {"three bytes of a frame", Bytes(enc->data.begin(), enc->data.begin() + 3), feed::Then::End,
       "manifest: not a Zstandard frame (the body begins 28 b5 2f)", &ErrNotZstd, 3},
      {"frames that decode without end", zeros, feed::Then::Repeat,
       "manifest: zstd: decoded size exceeds the limit of 1073741824 bytes", &zstd::ErrLimit,
       1 << 20},
      {"a read that fails halfway", half, feed::Then::Fail, "connection reset by peer",
       &feed::broken, half.size()},
      {"a byte more than the hash covers", longer, feed::Then::End, "manifest: hash mismatch",
       nullptr, longer.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed in(c.body, 4096, c.then);
    Bytes raw;
    // Every case asks for the hash of the good encoding, which none of these bodies has. That most
    // report something else shows that a bad beginning, the size limit and a failed read are
    // noticed before the hash is compared.
    auto got = DecodeFrom(in, enc->hash, raw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    if (c.identity) {
      EXPECT_TRUE(is(got.error(), *c.identity));
    }
    // For the bodies without end this is the point of the test: the refusal has to come from what
    // has been read so far, since waiting for the end would never finish.
    EXPECT_LE(in.given, c.mostRead);
  }
}
