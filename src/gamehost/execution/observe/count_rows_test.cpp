// The games' count rows are closed over the wire's count kinds: each kind
// has exactly one row, each row one game, and the observer reads the row's
// source; a console row carries the command it types.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "gamehost/adapter/count_parsers.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/execution/observe/observe_handlers.h"

namespace qb::gamehost::execution::observe {
namespace {

TEST(CountRows, EveryKindHasOneRowAndTheObserverAReaderOfIt) {
  for (std::string_view kind : adapter::countkind::kAll) {
    const auto rows = std::count_if(std::begin(adapter::kParsers), std::end(adapter::kParsers),
                                    [&](const adapter::CountParser& row) { return row.Kind == kind; });
    EXPECT_EQ(rows, 1) << kind;
    const adapter::CountParser* row = adapter::CountParserForKind(kind);
    if (row == nullptr) continue;
    EXPECT_TRUE(CountsFrom(row->Source)) << kind;
    const bool console = row->Source == adapter::CountSource::Console;
    EXPECT_EQ(!row->Console.Command.empty() && !row->Console.EmptyReply.empty() && !row->Console.TotalPattern.empty(),
              console)
        << kind;
  }
  std::set<std::string_view> games;
  for (const adapter::CountParser& row : adapter::kParsers) {
    EXPECT_NE(std::find(adapter::countkind::kAll.begin(), adapter::countkind::kAll.end(), row.Kind),
              adapter::countkind::kAll.end())
        << "a row of a kind the wire does not have: " << row.Kind;
    EXPECT_TRUE(games.insert(row.GameID).second) << "two rows for " << row.GameID;
  }
}

}  // namespace
}  // namespace qb::gamehost::execution::observe
