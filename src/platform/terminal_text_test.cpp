#include "platform/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::platform {
namespace {

TEST(TerminalText, KeepsTextAndTurnsRowChangesIntoBoundaries) {
  struct Case {
    std::vector<std::string> reads;
    std::string want;
  } cases[] = {
      // Clear screen, cursor home, text, cursor to row 5, text.
      {{"\x1b[2J\x1b[Hfirst\x1b[5;1Hsecond"}, "first\x1esecond"},
      {{"\x1b[32mgreen\x1b[0m\r\n"}, "green\r\n"},
      // A window title ended by BEL vanishes with its text.
      {{"\x1b]0;Server title\x07text"}, "text"},
      {{"\x1bPpayload\x1b\\after"}, "after"},
      {{"\x1b(Bx"}, "x"},
      // A sequence split across reads is still one sequence.
      {{"\x1b[3", "1mred\x1b", "[0m"}, "red"},
      // Leaving a row without text on it is no boundary; index is.
      {{"\x1b[A\x1b[5Bz\x1b" "Dy"}, "z\x1ey"},
      {{"a\x1b[2Sb"}, "a\x1e" "b"},
      // A count that is not a number moves nothing.
      {{"a\x1b[?5Ab"}, "ab"},
      {{"a\n\x1b[3Ab"}, "a\nb"},
  };
  for (const Case& c : cases) {
    TerminalTextFilter filter(true);
    std::string got;
    for (const std::string& r : c.reads) filter.Feed(r, got);
    EXPECT_EQ(got, c.want) << c.reads.front();
  }
  TerminalTextFilter plain(false);
  std::string flat;
  plain.Feed("one\x1b[5;1Htwo", flat);
  EXPECT_EQ(flat, "onetwo");
}

}  // namespace
}  // namespace qb::platform
