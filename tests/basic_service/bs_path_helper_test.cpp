// Path functions as a table of inputs and results.
#include "bs_path_helper.h"

#include <gtest/gtest.h>

namespace {

using bs::path_helper::BaseDir;
using bs::path_helper::BaseName;
using bs::path_helper::CombinePath;

// When both sides bring a "/" separator to the joint, one of them is dropped: "a/" and "/b" give
// "a/b", while "a//" and "//b" have four slashes and keep three. An empty side returns the other
// one without a separator.
TEST(BsPathHelper, CombinePath) {
  struct Case { std::string a, b, sep, expect; };
  const Case cases[] = {
      {"", "b", "/", "b"},       {"a", "", "/", "a"},         {"", "", "/", ""},
      {"a", "b", "/", "a/b"},    {"a/", "b", "/", "a/b"},     {"a", "/b", "/", "a/b"},
      {"a/", "/b", "/", "a/b"},  {"a//", "//b", "/", "a///b"}, {"a/", "b", "\\", "a/\\b"},
      {"a", "b", "\\", "a\\b"},  {"a/", "b", "//", "a/b"},    {"a", "b", "//", "a//b"},
      {"a", "b", "", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombinePath(c.a, c.b, c.sep), c.expect) << c.a << " + " << c.b << " sep " << c.sep;
  }
}

TEST(BsPathHelper, BaseNameAndBaseDir) {
  struct Case { std::string path, name, dir; };
  // Together with the 300-character name this makes a path of 602 bytes, so a result cut to a
  // small fixed buffer would show.
  const std::string long_dir = "/" + std::string(300, 'd');
  const Case cases[] = {
      {"/usr/lib", "lib", "/usr"},   {"/usr/", "usr", "/"},   {"usr", "usr", "."},
      {"/", "/", "/"},               {"", ".", "."},          {"dir\\file", "dir\\file", "."},
      {long_dir + "/" + std::string(300, 'f'), std::string(300, 'f'), long_dir},
      {std::string("/a/b\0/c", 7), "b", "/a"},  // bytes after a zero byte are ignored
  };
  for (const auto& c : cases) {
    // The backslash passed here does not split "dir\\file", which stays one name in directory ".".
    EXPECT_EQ(BaseName(c.path, "\\"), c.name) << c.path;
    EXPECT_EQ(BaseDir(c.path, "\\"), c.dir) << c.path;
  }
  EXPECT_EQ(bs::path_helper::FormartPath("a\\b", "/"), "");
}

}  // namespace
