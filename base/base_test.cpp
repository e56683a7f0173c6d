/*
 * Exercises the base library with GoogleTest: errors as values, contexts, text and UTF-8 helpers,
 * JSON, MIME types, time stamps and task groups. Text-like functions run through tables of input
 * and expected output, while the context tests use real threads and clocks. A ten-second sleep
 * there is a ceiling that would be reached if waking failed, not a normal cost. ASSERT guards
 * values that later lines dereference; EXPECT lets a test go on after a mismatch. Tests build
 * their own data and can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mime.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/time.h"

using namespace vorn;
using namespace std::chrono_literals;

// Lookups walk the cause chain and compare identities or payload types, not texts, so prefixes
// added by wrap do not affect them.
TEST(Error, WrapKeepsIdentityAndPayloadReachable) {
  const Error sentinel = Error::sentinel("not found");
  struct Payload {
    int code;
  };
  Error inner = Error::wrapped("GET x: not found", sentinel);
  Error outer = wrap(inner, "download: ");
  EXPECT_EQ(outer.text(), "download: GET x: not found");
  EXPECT_TRUE(is(outer, sentinel));
  EXPECT_FALSE(is(outer, Error::sentinel("not found")));  // same text, other identity
  EXPECT_FALSE(is(Error("not found"), sentinel));

  // The wrap has an empty payload of its own, so as() passes over it to the cause. The returned
  // pointer points into the error's shared node, so an error holding that node must outlive its
  // use.
  Error typed = wrap(Error::withPayload("api", Payload{403}), "sign in: ");
  ASSERT_NE(as<Payload>(typed), nullptr);
  EXPECT_EQ(as<Payload>(typed)->code, 403);
  EXPECT_EQ(as<Payload>(outer), nullptr);

  // A payload and a cause on one error: both stay reachable through a wrap.
  struct Other {
    int n;
  };
  Error both = wrap(Error::withPayload("refused", Payload{401},
                                       Error::withPayload("401 Unauthorized", Other{7}, sentinel)),
                    "sign in: ");
  // An error that has both a payload and a cause keeps its own text. The chain is wrap, Payload
  // 401, Other 7, sentinel, and "401 Unauthorized" does not show in the outer text.
  EXPECT_EQ(both.text(), "sign in: refused");
  ASSERT_NE(as<Payload>(both), nullptr);
  EXPECT_EQ(as<Payload>(both)->code, 401);
  ASSERT_NE(as<Other>(both), nullptr);
  EXPECT_EQ(as<Other>(both)->n, 7);
  EXPECT_TRUE(is(both, sentinel));
}

// On success VORN_TRY yields 7, which outer doubles to 14. On failure it returns from outer before
// the multiplication and passes the inner error on.
TEST(Error, TryPropagates) {
  auto inner = [](bool ok) -> Result<int> {
    if (!ok) return fail("broken");
    return 7;
  };
  auto outer = [&](bool ok) -> Result<int> { return VORN_TRY(inner(ok)) * 2; };
  EXPECT_EQ(*outer(true), 14);
  EXPECT_EQ(outer(false).error().text(), "broken");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  std::atomic<int> fired = 0;
  // The handle has to stay in scope, because destroying it would remove the callback before the
  // cancel.
  auto reg = child.onDone([&] { fired++; });
  EXPECT_FALSE(child.done());
  // Cancelling ends the parent, then the child, and runs the callbacks on this thread before it
  // returns, so the checks below need no waiting.
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(*child.err(), Canceled));
  EXPECT_EQ(fired, 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(fired, 1);
  // A child of an ended parent is born ended, and a late callback runs at once.
  auto [late, c3] = withCancel(child);
  EXPECT_TRUE(late.done());
  auto reg2 = late.onDone([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

// Ending a context travels down to its children and not up to its parent.
TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesSleepers) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto st = ctx.sleep(10s);  // wakes at the deadline, not after 10 s
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), DeadlineExceeded));
  // A passed deadline is a time-out like any other; a cancellation is not.
  EXPECT_TRUE(is(st.error(), TimedOut));
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  // Canceled has no cause, so the walk stops without meeting TimedOut, whereas DeadlineExceeded
  // carries TimedOut as its cause.
  EXPECT_FALSE(is(Canceled, TimedOut));
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = withTimeout(ctx, 1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Being declared last, the thread is joined before ctx and cancel are destroyed. If the cancel
  // came before the sleep started, the result would be the same, since sleep checks for an ended
  // context first.
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto st = ctx.sleep(10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), Canceled));
  // The background context has no state to wait on, so this is a plain sleep that succeeds.
  EXPECT_TRUE(Context::background().sleep(1ms).has_value());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool ran = false;
  {
    // The handle dies at the end of this block and takes the callback with it, so the later cancel
    // has nothing to run.
    auto reg = ctx.onDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"bin/game.exe", R"("bin/game.exe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff utf8", R"("bad\xff utf8")"},
      {"Grüße 日本", "\"Grüße 日本\""},
      {"\u200b", R"("\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Every reader of UTF-8 in the project goes through this decoder: the feed's
// text, store names, quoting and lower-casing. Each invalid form is refused
// at its first byte, so callers replace or escape exactly one byte.
TEST(Text, Utf8Decoding) {
  struct Case {
    std::string in;
    uint32_t rune;  // of the first sequence
    size_t size;    // 0: invalid
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x8E\xAE", 0x1F3AE, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\x80", 0, 0},                // a continuation byte alone
      {"\xC3", 0, 0},                // cut short
      {"\xE2\x82", 0, 0},           // cut short
      {"\xC3" "A", 0, 0},            // no continuation
      {"\xC0\xAF", 0, 0},           // overlong "/"
      {"\xC1\xBF", 0, 0},           // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate DFFF
      {"\xF4\x90\x80\x80", 0, 0}, // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    auto [r, n] = decodeRune(c.in, 0);
    EXPECT_EQ(n, c.size) << quote(c.in);
    // Valid sequences must survive decoding and appending byte for byte: C3 A9 gives 0xE9 with
    // size 2, and 0xE9 gives C3 A9 back. For invalid input just the size of 0 is checked, not the
    // rune.
    if (c.size != 0) {
      EXPECT_EQ(r, c.rune) << quote(c.in);
      std::string back;
      appendRune(back, r);
      EXPECT_EQ(back, c.in.substr(0, n)) << quote(c.in);
    }
    // The whole input is valid exactly when its first sequence covers it; a size of 0 cannot
    // match, as no input here is empty.
    EXPECT_EQ(isValidUtf8(c.in), c.size == c.in.size()) << quote(c.in);
    // With text around it, a cut-short sequence is followed by a space, which must not be taken as
    // its continuation.
    EXPECT_EQ(isValidUtf8("ok " + c.in + " ok"), c.size == c.in.size()) << quote(c.in);
  }
  // A sequence ending exactly at the end of the text is whole.
  EXPECT_TRUE(isValidUtf8("Grüße 日本"));
  EXPECT_FALSE(isValidUtf8("Grüße\xC3"));
}

TEST(Text, HtmlEscapeAndHexDigits) {
  // The ampersands of the inserted entities must not be escaped again.
  EXPECT_EQ(htmlEscape(R"(<a href="x?a=1&b='2'">Tom & Jerry</a>)"),
            "&lt;a href=&quot;x?a=1&amp;b=&#39;2&#39;&quot;&gt;Tom &amp; Jerry&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("Grüße"), "Grüße");
  // Covers all 256 byte values, including those that turn negative where char is signed. For 'f'
  // the expected value is 102 - 97 + 10 = 15; for 'g' it is -1.
  for (int c = 0; c < 256; c++) {
    char ch = static_cast<char>(c);
    int want = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : -1;
    EXPECT_EQ(hexValue(ch), want) << c;
  }
}

TEST(Mime, TypeByExtension) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/brand/img/bg-aurora.webp", "image/webp"},
      {"COVER.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"app.min.js", "text/javascript; charset=utf-8"},
      {"archive.tar.gz", ""},
      {"README", ""},
      {"dir.png/file", ""},  // a dot in a folder name is no extension
      {".png", "image/png"},
      {"x.", ""},
  };
  // Just the part from the last dot counts, in either letter case, and an unknown or absent
  // extension gives an empty type.
  for (const auto& c : cases) EXPECT_EQ(mimeType(c.name), c.want) << c.name;
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trim("  \t a b \n"), "a b");
  // Trimming covers Unicode spaces too, here U+3000 and U+00A0.
  EXPECT_EQ(trim("\u3000key\u00a0"), "key");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(toLower("Data/MAP.bin"), "data/map.bin");
  // Lower-casing works one code point at a time: a final sigma becomes the ordinary σ, and İ
  // becomes a plain i with no combining dot. Invalid bytes, as on the next line, stay as they are.
  EXPECT_EQ(toLower("ÄÖÜ ΣΑΣ Ǆ İ"), "äöü σασ ǆ i");
  EXPECT_EQ(toLower("\xff\xfe" "A"), "\xff\xfe" "a");
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_FALSE(equalFold("a", "b"));
}

TEST(Text, Hex) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(hexEncode(b), "00abff");
  // Decoding takes both letter cases, while encoding writes lower case.
  EXPECT_EQ(*hexDecode("00ABff"), b);
  EXPECT_EQ(hexDecode("0g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(hexDecode("abc").error().text(), "encoding/hex: odd length hex string");
}

TEST(Text, Base64) {
  // The standard form pads to a multiple of four characters and the URL form leaves padding out.
  // "f" is 01100110, which splits into 011001 (Z) and 10 filled up to 100000 (g). The last row
  // yields the two characters in which the alphabets differ.
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.std);
    EXPECT_EQ(base64UrlEncode(asBytes(c.plain)), c.url);
    EXPECT_EQ(asText(*base64Decode(c.std)), c.plain);
    EXPECT_EQ(asText(*base64UrlDecode(c.url)), c.plain);
  }
  // Refused are missing or surplus padding, the other alphabet and data after padding. "Zh=="
  // fails because its unused low bits are not zero, so a byte string has one accepted spelling.
  for (auto bad : {"Zg", "Zg=", "Zm9v=", "Z===", "Zh==", "-_-_", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // A single character carries 6 bits, too few for a byte.
  for (auto bad : {"Zg==", "+/+/", "Z", "Zh"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Json, LenientReading) {
  auto v = *json::parse(R"({"InstallDir":"D:/Games","limitmbs":2.5,"workers":null,"extra":1})");
  std::string dir = "old";
  double limit = 0;
  int workers = 8;
  EXPECT_TRUE(json::field(v, "installDir", dir));
  EXPECT_TRUE(json::field(v, "limitMBs", limit));
  EXPECT_TRUE(json::field(v, "workers", workers));  // null leaves the field as it was
  EXPECT_TRUE(json::field(v, "missing", workers));
  EXPECT_EQ(dir, "D:/Games");
  EXPECT_EQ(limit, 2.5);
  EXPECT_EQ(workers, 8);

  // An exact match wins over a case-insensitive one.
  auto w = *json::parse(R"({"KEY":1,"key":2})");
  int k = 0;
  // Json sorts its keys, so "KEY" comes first and a search that ignored case from the start would
  // return 1.
  EXPECT_TRUE(json::field(w, "key", k));
  EXPECT_EQ(k, 2);

  // Wrong types and out-of-range integers fail.
  uint8_t small = 0;
  // Nothing is converted or clamped: 256 is above the uint8_t maximum, -1 below its minimum, 1.5
  // is not an integer and "1" is a string. 255 is the last value that fits.
  EXPECT_FALSE(json::get(*json::parse("256"), small));
  EXPECT_FALSE(json::get(*json::parse("-1"), small));
  EXPECT_FALSE(json::get(*json::parse("1.5"), small));
  EXPECT_FALSE(json::get(*json::parse("\"1\""), small));
  EXPECT_TRUE(json::get(*json::parse("255"), small));
  EXPECT_EQ(small, 255);
}

TEST(Json, ParseAndWrite) {
  EXPECT_FALSE(json::parse("{} x"));
  EXPECT_TRUE(json::parse("{} x", true));
  EXPECT_FALSE(json::parse(""));
  json::Ordered o;
  // Adding "z" before "a" shows that the output keeps insertion order and does not sort.
  o["z"] = 1;
  o["a"] = json::Ordered::array({1, 2});
  EXPECT_EQ(json::compact(o), R"({"z":1,"a":[1,2]})");
  EXPECT_EQ(json::indented(o), "{\n\t\"z\": 1,\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}");
}

TEST(Time, ParseAndFormat) {
  // Formatting keeps the offset of the input and drops trailing zeros of the fraction, so
  // .500000000 becomes .5.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z"},
      {"2026-12-15T10:20:30.500000000Z", "2026-12-15T10:20:30.5Z"},
      {"2024-02-29T23:59:59.123456789+02:00", "2024-02-29T23:59:59.123456789+02:00"},
      {"1969-12-31T23:59:59-00:30", "1969-12-31T23:59:59-00:30"},
  };
  for (auto& c : cases) {
    auto t = Time::parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->format(), c.out);
  }
  // One o'clock at +01:00 is midnight UTC, so the offset is subtracted to reach 0.
  EXPECT_EQ(Time::parse("1970-01-01T01:00:00+01:00")->unixSeconds, 0);
  // These cover empty input, a missing time, month 13, 29 February in a common year, a missing
  // offset, a dot without digits and a space in place of the T.
  for (auto bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                   "2026-12-15T10:20:30", "2026-12-15T10:20:30.Z", "2026-12-15 10:20:30Z"}) {
    EXPECT_FALSE(Time::parse(bad)) << bad;
  }
}

TEST(Text, FmtBytes) {
  // The unit is chosen from the exact size before rounding, which is why 1048575 stays in KiB. GiB
  // is the largest unit and has two decimals: 5 << 40 is 5 * 1024 = 5120 GiB.
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // rounds up but stays in its unit
      {1048576, "1.0 MiB"},
      {67108864, "64.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {1610612736, "1.50 GiB"},
      {int64_t{5} << 40, "5120.00 GiB"},
  };
  for (auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

namespace vorn {
namespace {

// joinAll waits for every task, also those still running when finished ones
// were reaped by later starts.
TEST(TaskGroup, JoinAllWaitsForEveryTask) {
  std::atomic<int> ran{0};
  std::atomic<bool> hold{true};
  TaskGroup g;
  // This task spins until hold is cleared, so it is still running while the 50 later ones start
  // and finish.
  g.go([&] {
    while (hold.load()) std::this_thread::yield();
    ran++;
  });
  for (int i = 0; i < 50; i++) g.go([&] { ran++; });
  // Must come before joinAll, which would otherwise wait forever for the spinning task. The total
  // is 1 + 50 = 51.
  hold = false;
  g.joinAll();
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace vorn
