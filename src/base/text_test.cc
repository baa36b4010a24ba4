#include "base/text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, MatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format char
      {"你好，世界", "\"你好，世界\""},
      {"é ü", "\"é ü\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DurationTest, Format) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {1100, "1.1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {2200000, "2.2ms"},
      {500000000, "500ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {10000000000, "10s"},
      {90000000000, "1m30s"},
      {120000000000, "2m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    int64_t ns;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"30s", 30000000000},
      {"1478s", 1478000000000},
      {"-5s", -5000000000},
      {"+5s", 5000000000},
      {"1.5h", 5400000000000},
      {"2h45m", 9900000000000},
      {"1m30s", 90000000000},
      {"300ms", 300000000},
      {"-1.5h", -5400000000000},
      {"1.004s", 1004000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},
      {"12\xce\xbcs", 12000},
      {"3h30m2.5s", 12602500000000},
      {"0.3333333333333333333h", 1200000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.100000000000000000000h", 360000000000},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"1\xc2\xb1s", R"(time: unknown unit "\xc2\xb1s" in duration "1\xc2\xb1s")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(DurationTest, RoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{999999999}, int64_t{90000000000}, int64_t{-3723000000001}}) {
    auto r = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), ns);
  }
}

SysTime FromUnixNanos(int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(ns)));
}

TEST(RFC3339Test, Format) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1773050645120000000, "2026-03-09T10:04:05.12Z"},
      {1773050645000000001, "2026-03-09T10:04:05.000000001Z"},
      {1773050645123456789, "2026-03-09T10:04:05.123456789Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(FromUnixNanos(c.ns)), c.want);
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
}

TEST(RFC3339Test, Parse) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-09T10:04:05.12Z", 1773050645120000000},
      {"2026-03-09T18:04:05.12+08:00", 1773050645120000000},
      {"2026-03-09T05:04:05.12-05:00", 1773050645120000000},
      {"2026-03-09T10:04:05.123456789Z", 1773050645123456789},
      {"2026-03-09T10:04:05.1234567891Z", 1773050645123456789},  // extra digits truncated
      {"2000-02-29T00:00:00Z", 951782400000000000},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(r->time_since_epoch()).count(), c.ns) << c.in;
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, ZeroTime());

  for (const char* bad : {"", "2026-03-09", "2026-03-09T10:04:05", "2026-13-09T10:04:05Z", "2026-02-30T10:04:05Z",
                          "2026-03-09T24:00:00Z", "2026-03-09T10:04:05.Z", "2026-03-09T10:04:05Zjunk",
                          "2026-03-09T10:04:05+0800", "2026-03-09t10:04:05Z", "2026-03-09T10:04:05z", "x"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parsing time " + Quote(bad), 0), 0u) << r.error().message();
  }
}

TEST(LocalDateTest, UsesLocalZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2026-03-09T20:00:00Z is already March 10 in UTC+8.
  auto t = ParseRFC3339("2026-03-09T20:00:00Z");
  ASSERT_TRUE(t.ok());
  std::string got = LocalDate(*t);
  setenv("TZ", "UTC", 1);
  tzset();
  std::string utc = LocalDate(*t);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(utc, "2026-03-09");
  // Without zone data the zone is UTC; only check when the zone file exists.
  if (access("/usr/share/zoneinfo/Asia/Shanghai", R_OK) == 0) {
    EXPECT_EQ(got, "2026-03-10");
  }
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xc2\x85", "x"},
      {"\xe3\x80\x80\xe4\xbd\xa0\xe5\xa5\xbd\xe3\x80\x80", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80y", "y"},
      {"\xe2\x80\x8b" "z", "\xe2\x80\x8b" "z"},  // zero-width space is not white space
      {" \xff ", "\xff"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Utf8Test, ValidityAndRepair) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("abc 你好 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xbd", "a\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << Quote(bad);
  }
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xe4\xbd" "c"), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
}

TEST(Utf8Test, DecodeAndAppend) {
  size_t len;
  EXPECT_EQ(DecodeRune("\xe4\xbd\xa0", 0, &len), U'你');
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(DecodeRune("\xe4\xbd", 0, &len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(DecodeRune("a\xf0\x9f\x98\x80", 1, &len), 0x1F600u);
  EXPECT_EQ(len, 4u);
  std::string out;
  for (char32_t c : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x4F60}, char32_t{0x1F600}, char32_t{0xD800}}) {
    AppendUTF8(out, c);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Utf8Test, CutPoint) {
  const std::string s = "ab\xe4\xbd\xa0\xf0\x9f\x98\x80";  // a b 你 😀
  struct Case {
    size_t limit, want;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {6, 5}, {8, 5}, {9, 9}, {100, 9}};
  for (const auto& c : cases) EXPECT_EQ(Utf8CutPoint(s, c.limit), c.want) << c.limit;
  // Stray continuation bytes are cut anywhere.
  EXPECT_EQ(Utf8CutPoint("\x80\x80\x80\x80\x80", 3), 3u);
}

TEST(MiscTextTest, OctalAndLower) {
  EXPECT_EQ(Octal(0644), "644");
  EXPECT_EQ(Octal(0600), "600");
  EXPECT_EQ(Octal(4), "4");
  EXPECT_EQ(Octal(0), "0");
  EXPECT_EQ(AsciiLower("AbC-Ä"), "abc-Ä");
}

TEST(PercentEncodeTest, KeepsUnreservedAndAskedBytes) {
  struct Case {
    std::string in, keep, want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "", "AZaz09-_.~"},
      {"a b/c?d", "", "a%20b%2Fc%3Fd"},
      {"/tmp/a b", "/", "/tmp/a%20b"},
      {"👍", "", "%F0%9F%91%8D"},
      {std::string("a\0b", 3), "", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
}

}  // namespace
}  // namespace base
