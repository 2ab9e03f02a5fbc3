/*
 * Checks CleanPath, JoinPath and DirPath with a table and with single values. The cases cover
 * empty input, repeated slashes, ".." at the start of relative and rooted paths, and names that
 * merely begin with dots.
 */
#include "framework/storage/path.h"

#include <gtest/gtest.h>

namespace framework::storage {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"./config.json", "config.json"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/..", "."},
      {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath({"./", "config.json"}), "config.json");
  EXPECT_EQ(JoinPath({"", "config.json"}), "config.json");
  EXPECT_EQ(JoinPath({"/var/lib/vardel/", "config.json"}), "/var/lib/vardel/config.json");
  // The elements join to "data/../etc/config.json" first, and cleaning then gives
  // "etc/config.json".
  EXPECT_EQ(JoinPath({"data", "../etc", "config.json"}), "etc/config.json");
  // All-empty input yields "" rather than ".", because nothing reaches CleanPath.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathTest, DirPath) {
  EXPECT_EQ(DirPath("config.json"), ".");
  EXPECT_EQ(DirPath("a/b/config.json"), "a/b");
  EXPECT_EQ(DirPath("/config.json"), "/");
  // The doubled slash in the directory part is cleaned away too.
  EXPECT_EQ(DirPath("/var//lib/config.json"), "/var/lib");
}

}  // namespace
}  // namespace framework::storage
