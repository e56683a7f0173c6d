#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "install/state.h"
#include "tests/support/support.h"

using namespace vorn;
using namespace vorn::install;
using vorn::testing::TempDir;
using vorn::testing::writeFile;

namespace {

manifest::Manifest tinyManifest() {
  manifest::Manifest m;
  m.Product = "game";
  m.Platform = "linux64";
  m.Build = "b1";
  m.Version = "1.0";
  m.Chunker = {64, 128, 256};
  m.Packs = {manifest::Sum(asBytes("pack"))};
  m.Chunks = {{manifest::Sum(asBytes("abc")), 3, 0, 0, 3, 0}};
  m.Files = {{"a.txt", 3, false, {0}}};
  return m;
}

// A state's head, without files.
State sampleHead() {
  State st;
  st.Product = "game";
  st.Channel = "stable";
  st.Platform = "linux64";
  st.Build = "b7";
  st.Version = "1.7";
  st.Manifest = manifest::Sum(asBytes("m"));
  return st;
}

void setMTime(const fs::path& p, int64_t ns) {
  ASSERT_TRUE(platform::setModTime(p, ns));
}

}  // namespace

TEST(Lock, CreatesTheFolderAndExcludesASecondRun) {
  TempDir tmp;
  fs::path game = tmp / "games/one";
  auto first = Lock(game);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::is_regular_file(game / ".vorn-launcher/lock"));

  auto second = Lock(game);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrBusy));
  EXPECT_EQ(second.error().text(), "another vorn-launcher process is working on this install");

  first->unlock();
  auto third = Lock(game);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->held());
  // The lock file is never deleted.
  third->unlock();
  EXPECT_TRUE(fs::exists(game / ".vorn-launcher/lock"));
}

TEST(Lock, FailsWhenTheStateFolderCannotBeMade) {
  TempDir tmp;
  writeFile(tmp / "game/.vorn-launcher", "a file in the way");
  auto l = Lock(tmp / "game");
  ASSERT_FALSE(l);
  EXPECT_FALSE(is(l.error(), ErrBusy));
}

TEST(State, SavedTextIsIndentedWithFilesInByteOrder) {
  State st = sampleHead();
  st.Seq = 18446744073709551615ULL;
  st.Files["b.bin"] = {10, 1700000000123456789};
  st.Files["B.bin"] = {0, -5};
  st.Files["a/\xc3\xa9.txt"] = {1, 2};
  std::string want =
      "{\n"
      "\t\"product\": \"game\",\n"
      "\t\"channel\": \"stable\",\n"
      "\t\"platform\": \"linux64\",\n"
      "\t\"build\": \"b7\",\n"
      "\t\"version\": \"1.7\",\n"
      "\t\"manifest\": \"" +
      st.Manifest.String() +
      "\",\n"
      "\t\"seq\": 18446744073709551615,\n"
      "\t\"files\": {\n"
      "\t\t\"B.bin\": {\n\t\t\t\"s\": 0,\n\t\t\t\"t\": -5\n\t\t},\n"
      "\t\t\"a/\xc3\xa9.txt\": {\n\t\t\t\"s\": 1,\n\t\t\t\"t\": 2\n\t\t},\n"
      "\t\t\"b.bin\": {\n\t\t\t\"s\": 10,\n\t\t\t\"t\": 1700000000123456789\n\t\t}\n"
      "\t}\n"
      "}";
  EXPECT_EQ(encodeState(st), want);

  TempDir tmp;
  ASSERT_TRUE(saveState(tmp.path(), st, std::nullopt));
  EXPECT_EQ(asText(*platform::readFile(tmp / ".vorn-launcher/state.json")), want);
  auto back = LoadState(tmp.path());
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->state);
  EXPECT_EQ(*back->state, st);
  EXPECT_FALSE(back->manifest);  // no "manifest.vbm"
  EXPECT_FALSE(fs::exists(tmp / ".vorn-launcher/state.json.tmp"));

  State empty;
  EXPECT_NE(encodeState(empty).find("\t\"files\": {}\n}"), std::string::npos);
}

// A state equal to what the file holds is not written again; any other text,
// however close, is replaced. The large state spans several pieces of text.
TEST(State, SavingWhatTheFileHoldsLeavesItAlone) {
  State small = sampleHead();
  small.Files = {{"a.bin", {1, 2}}, {"b.bin", {3, 4}}};
  State large = sampleHead();
  for (int i = 0; i < 30000; i++) large.Files[fmt::format("data/f{:05}.bin", i)] = {i, 1000 + i};
  const int64_t hourAgo = 1700000000000000000;
  for (const State* st : {&small, &large}) {
    SCOPED_TRACE(st->Files.size());
    const std::string text = encodeState(*st);
    std::string otherStamp = text;
    otherStamp.replace(otherStamp.rfind("\"t\": ") + 5, 1, "9");
    const std::pair<const char*, std::string> others[] = {
        {"a byte more", text + "\n"},
        {"a byte less", text.substr(0, text.size() - 1)},
        {"another stamp", otherStamp},
        {"empty", ""},
    };
    TempDir tmp;
    fs::path file = tmp / ".vorn-launcher/state.json";
    ASSERT_TRUE(saveState(tmp.path(), *st, std::nullopt));
    setMTime(file, hourAgo);
    ASSERT_TRUE(saveState(tmp.path(), *st, std::nullopt));
    EXPECT_EQ(platform::stat(file)->mtimeNs, hourAgo);
    for (const auto& [name, on] : others) {
      SCOPED_TRACE(name);
      ASSERT_NE(on, text);
      writeFile(file, on);
      ASSERT_TRUE(saveState(tmp.path(), *st, std::nullopt));
      // Not EXPECT_EQ: a failure would diff two texts of a megabyte.
      const std::string got(asText(*platform::readFile(file)));
      EXPECT_TRUE(got == text) << "state.json holds " << got.size() << " bytes, not the "
                               << text.size() << " of the state";
    }
  }
}

TEST(State, ReadLeniently) {
  TempDir tmp;
  writeFile(tmp / ".vorn-launcher/state.json",
            R"({"PRODUCT":"game","Seq":7,"extra":[1,2],"files":null,"Build":"x"})");
  auto l = LoadState(tmp.path());
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_TRUE(l->state);
  EXPECT_EQ(l->state->Product, "game");
  EXPECT_EQ(l->state->Build, "x");
  EXPECT_EQ(l->state->Seq, 7u);
  EXPECT_TRUE(l->state->Files.empty());
  EXPECT_TRUE(l->state->Manifest.IsZero());

  writeFile(tmp / ".vorn-launcher/state.json", R"({"files":{"a":{"S":3,"T":9,"x":1}}})");
  l = LoadState(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->state->Files.at("a"), (Stamp{3, 9}));
}

// The files are written line by line; each path must come out quoted exactly
// as the JSON writer quotes it, also where it needs escaping.
TEST(State, FileLinesQuotePathsAsTheJsonWriter) {
  for (std::string path :
       {std::string("plain/a.bin"), std::string("q\"uote"), std::string("b\\s"),
        std::string("tab\there"), std::string("nul\0x", 5), std::string("\x7f"),
        std::string("\x1f"), std::string("caf\xc3\xa9"), std::string("bad\xff utf")}) {
    State st;
    st.Product = "game";
    st.Files[path] = {1, -2};
    st.Files["z"] = {3, 4};
    json::Ordered o;
    o["product"] = st.Product;
    for (const char* k : {"channel", "platform", "build", "version"}) o[k] = "";
    o["manifest"] = st.Manifest.String();
    o["seq"] = st.Seq;
    json::Ordered files = json::Ordered::object();
    for (const auto& [p, s] : st.Files) files[p] = json::Ordered{{"s", s.Size}, {"t", s.MTime}};
    o["files"] = std::move(files);
    EXPECT_EQ(encodeState(st), json::indented(o)) << path;
  }
}

// "files" is read while the text is parsed; which member counts and what an
// entry may be must stay as for the document.
TEST(State, FilesMemberAndEntriesReadAsInTheDocument) {
  struct Case {
    std::string text;
    std::map<std::string, Stamp> want;
  };
  const Case cases[] = {
      {R"({"Files":{"a":{"s":1,"t":2}}})", {{"a", {1, 2}}}},
      // The exact name wins over a folded one, before or after it.
      {R"({"FILES":{"x":{"s":9}},"files":{"a":{"s":1,"t":2}}})", {{"a", {1, 2}}}},
      {R"({"files":{"a":{"s":1,"t":2}},"FILES":{"x":{"s":9}}})", {{"a", {1, 2}}}},
      // Else the first in byte order.
      {R"({"files_":{},"fileS":{"y":{"s":8}},"FILES":{"x":{"s":9}}})", {{"x", {9, 0}}}},
      // Objects below other members are no files.
      {R"({"extra":{"a":{"s":1,"t":2}},"x":[{"b":{"s":1}}],"files":{}})", {}},
      {R"({"files":{"a":null,"b":{"s":1,"T":2,"deep":{"s":5}}}})", {{"b", {1, 2}}}},
      {R"({"files":{"a":{"s":1},"a":{"s":2}}})", {{"a", {2, 0}}}},
      {R"({"files":null})", {}},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    writeFile(tmp / ".vorn-launcher/state.json", c.text);
    auto l = LoadState(tmp.path());
    ASSERT_TRUE(l) << c.text << ": " << l.error().text();
    ASSERT_TRUE(l->state) << c.text;
    EXPECT_EQ(l->state->Files, c.want) << c.text;
  }
  for (std::string bad :
       {R"({"files":[]})", R"({"files":"x"})", R"({"files":{"a":[1]}})", R"({"files":{"a":3}})",
        R"({"files":{"a":{"t":1.5}}})", R"({"files":{"a":{"s":1}}, "files2": )"}) {
    writeFile(tmp / ".vorn-launcher/state.json", bad);
    EXPECT_FALSE(LoadState(tmp.path())) << bad;
  }
}

// A state as the writer lays it out is read line by line; every other text,
// including each small departure from that layout, goes through the parser.
// Both must give the same state, or fail with the same error.
TEST(State, LineReaderAgreesWithTheParser) {
  State st = sampleHead();
  st.Seq = 42;
  for (int i = 0; i < 50; i++) st.Files[fmt::format("data/{:03}.bin", i)] = {i * 1000, -i};
  st.Files["zero"] = {0, 0};
  st.Files["big"] = {INT64_MAX, INT64_MIN};
  const std::string plain = encodeState(st);
  State escaped = st;
  escaped.Files["q\"uote"] = {1, 2};
  escaped.Files["caf\xc3\xa9"] = {3, 4};
  State empty = st;
  empty.Files.clear();

  // Each edit is made at the first place `from` occurs in the plain text.
  struct Edit {
    std::string from, to;
  };
  const Edit edits[] = {
      {"\"s\": 0,", "\"s\": 00,"},                      // a leading zero
      {"\"t\": 0\n", "\"t\": -0\n"},                    // minus zero
      {"\"s\": 1000,", "\"s\": 1e3,"},                  // an exponent
      {"\"s\": 1000,", "\"s\": 1000.0,"},               // a fraction
      {"\"s\": 1000,", "\"s\": 9223372036854775808,"},  // too large
      {"\"s\": 1000,", "\"s\": \"1000\","},             // a string
      {"\"s\": 1000,", "\"S\": 1000,"},                 // a key in other case
      {"\"s\": 1000,", "\"s\" : 1000,"},                // a space more
      {"\"t\": -1\n", "\"t\": -1,\n\t\t\t\"x\": 1\n"},  // a member more
      {"\"data/001.bin\"", "\"data/000.bin\""},         // a path twice: the last stamp
      {"\"data/001.bin\"", "\"a-first.bin\""},          // out of byte order
      {"\"data/001.bin\"", "\"data\\/001.bin\""},       // an escape
      {"\n", "\r\n"},                                   // other line ends
      {"\"seq\": 42", "\"seq\": -1"},                   // a bad head
      {"\"product\": \"game\",", "\"files\": {\"x\": {\"s\": 1}},\n\t\"product\": \"game\","},
      {"\"product\": \"game\",", "\"FILES\": {\"x\": {\"s\": 1}},\n\t\"product\": \"game\","},
      {"\t}\n}", "\t}\n}\n"},                // a line end after the last
      {"\t}\n}", "\t},\n\t\"more\": 1\n}"},  // a member after the files
      {"\t}\n}", "\t}\n"},                   // cut short
  };
  std::vector<std::string> texts = {plain, encodeState(escaped), encodeState(empty)};
  for (const Edit& e : edits) {
    std::string t = plain;
    size_t at = t.find(e.from);
    ASSERT_NE(at, std::string::npos) << e.from;
    t.replace(at, e.from.size(), e.to);
    texts.push_back(std::move(t));
  }
  for (size_t cut : {size_t{10}, plain.size() / 2, plain.size() - 3}) {
    texts.push_back(plain.substr(0, cut));
  }
  for (const std::string& t : texts) {
    auto fast = decodeState(t);
    auto parsed = decodeStateParsed(t);
    ASSERT_EQ(bool(fast), bool(parsed)) << t;
    if (parsed) {
      EXPECT_EQ(*fast, *parsed) << t;
    } else {
      EXPECT_EQ(fast.error().text(), parsed.error().text()) << t;
    }
  }
  // And the plain text is the state itself.
  auto back = decodeState(plain);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, st);
}

// A repair keeps nothing of the files, but it refuses and reads every state
// as the whole reader does.
TEST(State, HeadAloneAgreesWithTheWholeReader) {
  TempDir tmp;
  auto none = LoadStateHead(tmp / "never-installed");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  State st = sampleHead();
  st.Seq = 9;
  for (int i = 0; i < 20; i++) st.Files[fmt::format("f{:02}", i)] = {i, i};
  State longHead = st;
  longHead.Product = std::string(20000, 'p');
  State escaped = st;
  escaped.Files["q\"uote"] = {1, 2};
  const std::string plain = encodeState(st);
  std::string badHead = plain;
  badHead.replace(badHead.find("\"seq\": 9"), 9, "\"seq\": -1");
  std::string badStamp = plain;
  badStamp.replace(badStamp.find("\"s\": 3,"), 7, "\"s\": \"3\",");
  const std::string texts[] = {
      plain,
      encodeState(longHead),
      encodeState(escaped),  // a path the line reader leaves to the parser
      plain.substr(0, plain.size() / 2) + "garbage",
      plain.substr(0, plain.size() - 3),
      badHead,
      badStamp,
      fmt::format(R"({{"files":{{"a":{{"s":1,"t":2}}}},"product":"game","seq":9,)"
                  R"("manifest":"{}"}})",
                  st.Manifest.String()),
  };
  for (const std::string& t : texts) {
    writeFile(tmp / ".vorn-launcher/state.json", t);
    auto head = LoadStateHead(tmp.path());
    auto whole = LoadStateOnly(tmp.path());
    ASSERT_EQ(bool(head), bool(whole)) << t;
    if (!whole) {
      EXPECT_EQ(head.error().text(), whole.error().text()) << t;
      continue;
    }
    ASSERT_TRUE(head->has_value() && whole->has_value()) << t;
    State want = **whole;
    EXPECT_FALSE(want.Files.empty()) << t;
    want.Files.clear();
    EXPECT_EQ(**head, want) << t;
  }
}

TEST(State, BadStateIsAnErrorAndMissingStateIsNone) {
  TempDir tmp;
  auto none = LoadState(tmp / "never-installed");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->state);
  EXPECT_FALSE(none->manifest);

  for (std::string bad :
       {"{", "[]", R"({"seq":-1})", R"({"manifest":"abc"})", R"({"files":{"a":{"s":"3"}}})"}) {
    writeFile(tmp / ".vorn-launcher/state.json", bad);
    EXPECT_FALSE(LoadState(tmp.path())) << bad;
  }
}

TEST(State, ManifestIsKeptOnlyWhenItMatchesTheRecordedHash) {
  TempDir tmp;
  auto enc = tinyManifest().Encode();
  ASSERT_TRUE(enc) << enc.error().text();
  State st;
  st.Product = "game";
  st.Manifest = enc->hash;
  ASSERT_TRUE(saveState(tmp.path(), st, std::span<const uint8_t>(enc->data)));
  auto l = LoadState(tmp.path());
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->manifest);
  EXPECT_EQ(l->manifest->Build, "b1");

  // One flipped byte: the manifest is dropped, and that is no error.
  Bytes bad = enc->data;
  bad[bad.size() / 2] ^= 1;
  writeFile(tmp / ".vorn-launcher/manifest.vbm", asText(bad));
  l = LoadState(tmp.path());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE(l->state);
  EXPECT_FALSE(l->manifest);
}

TEST(Stamp, OfRegularFilesOnly) {
  TempDir tmp;
  writeFile(tmp / "f", "hello");
  // Below a second, in the 100 ns steps that every system here keeps.
  setMTime(tmp / "f", 1'600'000'000'987'654'300LL);
  auto s = stampOf(tmp / "f");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Stamp{5, 1'600'000'000'987'654'300LL}));
  EXPECT_FALSE(stampOf(tmp.path()));
  EXPECT_FALSE(stampOf(tmp / "missing"));
#ifndef _WIN32  // links need privileges on Windows, and the C++ library there cannot make them
  // A link is followed.
  fs::create_symlink(tmp / "f", tmp / "link");
  EXPECT_EQ(stampOf(tmp / "link"), s);
#endif
}

TEST(Disk, FreeSpaceWalksUpToAnExistingFolder) {
  TempDir tmp;
  auto direct = freeSpaceOfFolder(tmp.path());
  ASSERT_TRUE(direct);
  int64_t below = FreeSpaceNear(tmp / "not/yet/there");
  ASSERT_GT(below, 0);
  // The same volume; other writers may move the figure a little meanwhile.
  EXPECT_LT(std::abs(below - *direct), int64_t{256} << 20);

  writeFile(tmp / "file", "x");
  EXPECT_GT(FreeSpaceNear(tmp / "file/sub"), 0);
  EXPECT_FALSE(freeSpaceOfFolder(tmp / "not"));
}
