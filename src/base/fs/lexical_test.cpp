/*
 * Runs both text checks over tables of cases. Expectations do not stop at the first mismatch, and
 * each one prints its paths so that the failing row can be told apart.
 */
#include "base/fs/lexical.h"

#include <gtest/gtest.h>

namespace qb::fs {
namespace {

TEST(LexicalTest, CleanAbsolutePaths) {
  struct Case {
    std::string_view path;
    bool clean;
  } cases[] = {
      {"/", true},         {"/srv", true},        {"/srv/games/a", true}, {"/srv/.hidden", true},
      {"/srv/..x", true},  {"", false},           {"srv", false},         {"srv/games", false},
      {"/srv/", false},    {"//srv", false},      {"/srv//a", false},     {"/srv/./a", false},
      {"/srv/..", false},  {"/..", false},        {"/.", false},          {"/srv/a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCleanAbsolute(c.path), c.clean) << c.path;
}

// "/srvx" shares its first characters with "/srv" without lying below it, so a bare prefix
// comparison would fail here. "srv/a" against "/srv" mixes a relative with an absolute path, for
// which no relative path exists.
TEST(LexicalTest, InsideIsStrictlyBelow) {
  struct Case {
    std::string_view outer, inner;
    bool inside;
  } cases[] = {
      {"/srv", "/srv/a", true},      {"/srv", "/srv/a/b", true},   {"/", "/srv", true},
      {"/srv", "/srv", false},       {"/srv/a", "/srv", false},    {"/srv", "/srvx", false},
      {"/srv", "/other/a", false},   {"/srv/a", "/srv/b", false},  {"", "/srv", false},
      {"/srv", "", false},           {"/srv", "srv/a", false},     {"/srv", "/srv/..x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LexicallyInside(c.outer, c.inner), c.inside) << c.outer << " " << c.inner;
}

}  // namespace
}  // namespace qb::fs
