#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(EncodeJSONTest, Strings) {
  struct Case {
    std::string in, plain, html;
  } cases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"a\xff" "b\xe4\xbd", R"("a\ufffdb\ufffd\ufffd")", R"("a\ufffdb\ufffd\ufffd")"},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"你好 \xf0\x9f\x98\x80 /", "\"你好 \xf0\x9f\x98\x80 /\"", "\"你好 \xf0\x9f\x98\x80 /\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.plain);
    EXPECT_EQ(EncodeJSON(Json(c.in), {.html_safe = true}), c.html);
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.plain);
  }
}

TEST(EncodeJSONTest, Numbers) {
  struct Case {
    Json v;
    const char* want;
  } cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(9007199254740993LL), "9007199254740993"},
      {Json(1.5), "1.5"},
      {Json(2.0), "2"},
      {Json(0.1), "0.1"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(123456789e15), "1.23456789e+23"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(1e-100), "1e-100"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.v), c.want);
}

TEST(EncodeJSONTest, Containers) {
  OJson rec;
  rec["type"] = "ready";
  rec["b"] = true;
  rec["list"] = OJson::array();
  rec["none"] = nullptr;
  rec["a"] = OJson::object();
  EXPECT_EQ(EncodeJSON(rec), R"({"type":"ready","b":true,"list":[],"none":null,"a":{}})");
  Json map;
  map["zeta"] = 1;
  map["Alpha"] = 2;
  map["alpha"] = 3;
  map["\xc3\xa9"] = 4;
  map["<k>"] = Json::array({1, "x", nullptr});
  EXPECT_EQ(EncodeJSON(map), "{\"<k>\":[1,\"x\",null],\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}");
  EXPECT_EQ(EncodeJSON(map, {.html_safe = true}),
            "{\"\\u003ck\\u003e\":[1,\"x\",null],\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}");
}

TEST(ParseJSONTest, RepairsStringsAndReportsErrors) {
  auto r = ParseJSON("{\"a\":\"x\xffy\",\"b\":\"\\ud800z\",\"c\":\"\\udc00\",\"d\":\"\\ud83d\\ude00\","
                     "\"e\":\"\\ud800\\u0041\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], "x\xef\xbf\xbdy");
  EXPECT_EQ((*r)["b"], "\xef\xbf\xbdz");
  EXPECT_EQ((*r)["c"], "\xef\xbf\xbd");
  EXPECT_EQ((*r)["d"], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*r)["e"], "\xef\xbf\xbd" "A");

  auto dup = ParseOrderedJSON(R"({"k":1,"j":0,"k":2})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ((*dup)["k"], 2);
  EXPECT_EQ(EncodeJSON(*dup), R"({"k":2,"j":0})");

  auto big = ParseJSON(R"({"n":18446744073709551615,"m":-9223372036854775808})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(EncodeJSON(*big), R"({"m":-9223372036854775808,"n":18446744073709551615})");

  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "\"\x01\"", "{} x"}) {
    auto e = ParseJSON(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().message().rfind("invalid JSON", 0), 0u) << e.error().message();
  }
  // A NUL byte must not end the document early and hide what follows it.
  for (std::string_view bad : {std::string_view("-0e9\0garbage", 13), std::string_view("{}\0", 3),
                               std::string_view("[1,\0 2]", 7)}) {
    auto e = ParseJSON(bad);
    EXPECT_FALSE(e.ok()) << bad.size();
  }
  auto nul_in_string = ParseJSON(std::string_view("\"a\\u0000b\"", 10));
  ASSERT_TRUE(nul_in_string.ok());
  EXPECT_EQ(nul_in_string->get<std::string>(), std::string("a\0b", 3));
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_FALSE(ParseJSON(deep).ok());
  // Brackets inside strings do not count towards the depth.
  auto brackets = ParseJSON("\"" + std::string(20000, '[') + "\"");
  EXPECT_TRUE(brackets.ok());
}

// Copying, comparing and encoding a value recurse once per level, so the
// parser refuses documents deeper than 512 levels (arrays and objects alike).
TEST(ParseJSONTest, NestingIsLimitedTo512Levels) {
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; i++) s += i % 2 ? "[" : "{\"k\":";
    s += "null";
    for (size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
    return s;
  };
  auto deepest = ParseJSON(nested(512));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  Json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
  EXPECT_EQ(EncodeJSON(copy), nested(512));
  EXPECT_TRUE(ParseOrderedJSON(nested(512)).ok());

  for (size_t depth : {513, 100000}) {
    auto r = ParseJSON(nested(depth));
    ASSERT_FALSE(r.ok()) << depth;
    EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth") << depth;
    EXPECT_FALSE(ParseOrderedJSON(nested(depth)).ok()) << depth;
  }
}

TEST(JsonMembersTest, FindMember) {
  auto obj = *ParseJSON(R"({"Text":"upper","text":"lower","ID":"id"})");
  EXPECT_EQ(*FindMember(obj, "text"), "lower");
  EXPECT_EQ(*FindMember(obj, "Text", true), "upper");
  EXPECT_EQ(FindMember(obj, "id"), nullptr);
  EXPECT_EQ(*FindMember(obj, "id", true), "id");
  EXPECT_EQ(FindMember(Json::array(), "id", true), nullptr);
}

TEST(JsonMembersTest, TypedReads) {
  auto obj = *ParseJSON(R"({"s":"v","b":true,"i":-5,"u":18446744073709551615,"f":1.5,"two":2.0,
    "big":9223372036854775808,"small":-2147483649,"n":null,"list":["a",null,"c"],"map":{"x":"1","y":null},
    "bad_list":["a",1],"num_str":7,"e":1e2})");

  std::string s = "keep";
  EXPECT_FALSE(GetString(obj, "missing", &s));
  EXPECT_FALSE(GetString(obj, "n", &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(GetString(obj, "s", &s));
  EXPECT_EQ(s, "v");
  EXPECT_FALSE(GetString(obj, "S", &s, true));

  bool b = false;
  EXPECT_FALSE(GetBool(obj, "b", &b));
  EXPECT_TRUE(b);

  int64_t i64 = 0;
  EXPECT_FALSE(GetInt64(obj, "i", &i64));
  EXPECT_EQ(i64, -5);
  uint64_t u64 = 0;
  EXPECT_FALSE(GetUint64(obj, "u", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  double d = 0;
  EXPECT_FALSE(GetDouble(obj, "f", &d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(GetDouble(obj, "i", &d));
  EXPECT_EQ(d, -5);

  std::vector<std::string> list;
  EXPECT_FALSE(GetStringList(obj, "list", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  std::map<std::string, std::string> map{{"old", "kept"}};
  EXPECT_FALSE(GetStringMap(obj, "map", &map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"old", "kept"}, {"x", "1"}, {"y", ""}}));
  const Json* member = &obj;
  EXPECT_FALSE(GetObject(obj, "map", &member));
  EXPECT_EQ(member, &obj["map"]);
  EXPECT_FALSE(GetArray(obj, "absent", &member));
  EXPECT_EQ(member, nullptr);
  EXPECT_FALSE(GetArray(obj, "list", &member));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->size(), 3u);

  struct Bad {
    std::function<Error()> read;
    const char* want;
  } bad[] = {
      {[&] { return GetString(obj, "num_str", &s); }, R"(json: cannot unmarshal number into field "num_str" of type string)"},
      {[&] { return GetInt64(obj, "s", &i64); }, R"(json: cannot unmarshal string into field "s" of type int64)"},
      {[&] { return GetInt64(obj, "f", &i64); }, R"(json: cannot unmarshal number 1.5 into field "f" of type int64)"},
      {[&] { return GetInt64(obj, "two", &i64); }, R"(json: cannot unmarshal number 2 into field "two" of type int64)"},
      {[&] { return GetInt64(obj, "e", &i64); }, R"(json: cannot unmarshal number 100 into field "e" of type int64)"},
      {[&] { return GetInt64(obj, "big", &i64); },
       R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
      {[&] { int v; return GetInt(obj, "small", &v); },
       R"(json: cannot unmarshal number -2147483649 into field "small" of type int)"},
      {[&] { return GetUint64(obj, "i", &u64); }, R"(json: cannot unmarshal number -5 into field "i" of type uint64)"},
      {[&] { return GetBool(obj, "s", &b); }, R"(json: cannot unmarshal string into field "s" of type bool)"},
      {[&] { return GetDouble(obj, "b", &d); }, R"(json: cannot unmarshal bool into field "b" of type float64)"},
      {[&] { return GetStringList(obj, "bad_list", &list); },
       R"(json: cannot unmarshal number into field "bad_list" of type string)"},
      {[&] { return GetStringList(obj, "map", &list); }, R"(json: cannot unmarshal object into field "map" of type []string)"},
      {[&] { return GetStringMap(obj, "list", &map); },
       R"(json: cannot unmarshal array into field "list" of type map[string]string)"},
      {[&] { const Json* o; return GetObject(obj, "list", &o); },
       R"(json: cannot unmarshal array into field "list" of type object)"},
      {[&] { const Json* a; return GetArray(obj, "map", &a); },
       R"(json: cannot unmarshal object into field "map" of type array)"},
  };
  for (const auto& c : bad) {
    Error err = c.read();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_EQ(i64, -5);  // failed reads leave the field alone
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(GetString(Json::array(), "x", &s));
}

}  // namespace
}  // namespace base
