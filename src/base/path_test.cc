#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Each row: input, then the expected Clean, DirName and BaseName (the values
// Go's path/filepath gives on Unix).
struct PathCase {
  const char* in;
  const char* clean;
  const char* dir;
  const char* base;
};

const PathCase kPathCases[] = {
    {"", ".", ".", "."},
    {".", ".", ".", "."},
    {"..", "..", ".", ".."},
    {"/", "/", "/", "/"},
    {"//", "/", "/", "/"},
    {"a", "a", ".", "a"},
    {"a/", "a", "a", "a"},
    {"a/b", "a/b", "a", "b"},
    {"a/b/", "a/b", "a/b", "b"},
    {"/a", "/a", "/", "a"},
    {"/a/b/c", "/a/b/c", "/a/b", "c"},
    {"a//b///c", "a/b/c", "a/b", "c"},
    {"./a/./b/.", "a/b", "a/b", "."},
    {"a/b/../c", "a/c", "a", "c"},
    {"a/../..", "..", ".", ".."},
    {"../../a", "../../a", "../..", "a"},
    {"/../a", "/a", "/", "a"},
    {"/a/../../b", "/b", "/", "b"},
    {"a/b/../../..", "..", ".", ".."},
    {"abc/def/../../..", "..", ".", ".."},
    {"~/x.json", "~/x.json", "~", "x.json"},
};

struct JoinCase {
  std::string (*join)();
  const char* want;
};

TEST(PathTest, MatchesGoFilepath) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(std::string("input ") + c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(DirName(c.in), c.dir);
    EXPECT_EQ(BaseName(c.in), c.base);
  }
  const JoinCase joins[] = {
      {[] { return Join("a", "b"); }, "a/b"},
      {[] { return Join("a/", "/b"); }, "a/b"},
      {[] { return Join("/", "b"); }, "/b"},
      {[] { return Join("", "b"); }, "b"},
      {[] { return Join("a", ""); }, "a"},
      {[] { return Join("", ""); }, ""},
      {[] { return Join("/x//", "y/z"); }, "/x/y/z"},
      {[] { return Join("a", "b", "c"); }, "a/b/c"},
      {[] { return Join("a", "../b"); }, "b"},
      {[] { return Join("/home/u", ".orlix", "parleyd", "state.json"); }, "/home/u/.orlix/parleyd/state.json"},
      {[] { return Join(std::string("dir"), std::string_view("f")); }, "dir/f"},
  };
  for (size_t i = 0; i < std::size(joins); ++i) EXPECT_EQ(joins[i].join(), joins[i].want) << "join row " << i;
}

}  // namespace
}  // namespace base
