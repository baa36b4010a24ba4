#include "farhand/server/binding.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "farhand/protocol/protocol.h"
#include "farhand/server/codec.h"

namespace farhand::server {
namespace {

using base::Json;

protocol::Error CodeOf(const base::Error& err) { return protocol::ToProtocolError(err); }

struct Record {
  std::string path;
  bool flag = false;
  int64_t offset = 0;
  int64_t limit = 0;
  uint16_t cols = 0;
  std::vector<std::string> names;
  std::map<std::string, std::string> env;
};

base::Error Bind(const std::string& params, Record* r) {
  Json raw = params.empty() ? Json() : Json::parse(params);
  ParamReader reader(raw);
  reader.String("path", &r->path)
      .Bool("flag", &r->flag)
      .Int64("offset", &r->offset)
      .Int("limit", &r->limit)
      .Uint16("cols", &r->cols)
      .StringList("names", &r->names)
      .StringMap("env", &r->env);
  return reader.error();
}

TEST(ParamReaderTest, AcceptsWellTypedMembers) {
  Record r;
  ASSERT_FALSE(Bind(R"({"path":"/a","flag":true,"offset":-5,"limit":9223372036854775807,"cols":65535,)"
                    R"("names":["x",null],"env":{"A":"1","B":null},"unknown":[1,2]})",
                    &r));
  EXPECT_EQ(r.path, "/a");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.offset, -5);
  EXPECT_EQ(r.limit, INT64_MAX);
  EXPECT_EQ(r.cols, 65535);
  EXPECT_EQ(r.names, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
}

TEST(ParamReaderTest, AbsentAndNullLeaveZeroValues) {
  for (const char* params : {"", "null", "{}", R"({"path":null,"offset":null,"names":null})"}) {
    Record r;
    EXPECT_FALSE(Bind(params, &r)) << params;
    EXPECT_EQ(r.path, "") << params;
    EXPECT_EQ(r.offset, 0) << params;
    EXPECT_TRUE(r.names.empty()) << params;
  }
}

TEST(ParamReaderTest, RejectsUndecodableParams) {
  const char* cases[] = {
      R"("a string")",           R"([1,2])",        R"(5)",
      R"({"path":5})",           R"({"flag":"yes"})", R"({"offset":1.5})",
      R"({"offset":"1"})",       R"({"offset":9223372036854775808})",
      R"({"cols":70000})",       R"({"cols":-1})",  R"({"names":"x"})",
      R"({"names":[1]})",        R"({"env":["a"]})", R"({"env":{"A":1}})",
      R"({"path":"/a\u0000b"})", R"({"names":["a\u0000"]})", R"({"env":{"A":"\u0000"}})",
      R"({"env":{"A\u0000":"x"}})",
  };
  for (const char* params : cases) {
    Record r;
    base::Error err = Bind(params, &r);
    ASSERT_TRUE(err) << params;
    EXPECT_EQ(CodeOf(err).Code, "EINVAL") << params;
    EXPECT_EQ(CodeOf(err).Message.rfind("invalid params: ", 0), 0u) << CodeOf(err).Message;
    EXPECT_EQ(err.message(), "EINVAL: " + CodeOf(err).Message);
  }
}

TEST(PathRulesTest, AbsoluteCheckAndErrorMapping) {
  EXPECT_FALSE(CheckAbsolute("/x"));
  for (const char* p : {"", "x", "./x", "~/x"}) {
    base::Error err = CheckAbsolute(p);
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err).Code, "EINVAL");
    EXPECT_EQ(CodeOf(err).Message, std::string("path must be absolute: ") + p);
  }
  EXPECT_EQ(CodeOf(MapFsError(ENOENT, "open", "/x")).Code, "ENOENT");
  EXPECT_EQ(CodeOf(MapFsError(ENOENT, "open", "/x")).Message, "open /x: no such file or directory");
  EXPECT_EQ(CodeOf(MapFsError(EEXIST, "mkdir", "/x")).Code, "EEXIST");
  EXPECT_EQ(CodeOf(MapFsError(ENOTEMPTY, "rename", "/x")).Code, "EEXIST");
  EXPECT_EQ(CodeOf(MapFsError(EACCES, "open", "/x")).Code, "EIO");
  EXPECT_EQ(CodeOf(MapFsError(EACCES, "open", "/x")).Message, "open /x: permission denied");
  EXPECT_EQ(CodeOf(MapFsError2(EXDEV, "rename", "/a", "/b")).Message, "rename /a /b: invalid cross-device link");
}

TEST(CodecTest, Base64RoundTripAndStrictness) {
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x80", 3)}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Decode("aGVs\r\nbG8=").value_or("?"), "hello");
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "a", "====", "aGVsbG8=aGVs", "aGV*bG8=", "Y===", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

class Sha256Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Sha256::UsePortableForTesting(GetParam()); }
  void TearDown() override { Sha256::UsePortableForTesting(false); }
};
INSTANTIATE_TEST_SUITE_P(Implementations, Sha256Test, ::testing::Values(false, true));

TEST_P(Sha256Test, KnownDigests) {
  EXPECT_EQ(Revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Revision("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  EXPECT_EQ(Revision(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Feeding in uneven pieces gives the same digest.
  Sha256 h;
  for (size_t i = 0; i < million.size();) {
    size_t n = std::min<size_t>(million.size() - i, 1 + i % 97);
    h.Update(million.data() + i, n);
    i += n;
  }
  EXPECT_EQ(h.HexDigest(), Revision(million));
}

}  // namespace
}  // namespace farhand::server
