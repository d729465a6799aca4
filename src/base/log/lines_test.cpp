/*
 * Gathers what the line walk hands out into pairs of text and ending, compares them with a table
 * of expected lines, and checks that a false return ends the walk.
 */
#include "base/log/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qb::log {
namespace {

using Lines = std::vector<std::pair<std::string, LineEnd>>;

Lines linesOf(std::string_view text) {
  Lines out;
  ForEachLine(text, [&](std::string_view line, LineEnd end) {
    // The line is a view into text, so it is copied to be kept.
    out.emplace_back(std::string(line), end);
    return true;
  });
  return out;
}

TEST(LogLines, NulRunsAreSkippedAndEndTheLineTheyCut) {
  // Made by count, since a literal would be cut at its first NUL.
  const std::string nul(5, '\0');
  const struct {
    std::string text;
    Lines want;
  } cases[] = {
      {"", {}},
      {"a\n\nb\n", {{"a", LineEnd::Newline}, {"", LineEnd::Newline}, {"b", LineEnd::Newline}}},
      {"a\nb", {{"a", LineEnd::Newline}, {"b", LineEnd::None}}},
      {"a\n" + nul + "b\n", {{"a", LineEnd::Newline}, {"b", LineEnd::Newline}}},
      {"a\nha" + nul + "b\n", {{"a", LineEnd::Newline}, {"ha", LineEnd::NulRun}, {"b", LineEnd::Newline}}},
      {"a\nha" + nul, {{"a", LineEnd::Newline}, {"ha", LineEnd::NulRun}}},
      {nul + "b", {{"b", LineEnd::None}}},
      {nul, {}},
      {"a\r\n", {{"a\r", LineEnd::Newline}}},
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(LogLines, StopsWhenTheCallerSaysSo) {
  int calls = 0;
  // The second call returns 2 < 2, false, so "c" is not handed out.
  ForEachLine("a\nb\nc\n", [&](std::string_view, LineEnd) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qb::log
