/*
 * Opens a journal in an empty directory and counts the rows of its migration table.
 */
#include <gtest/gtest.h>

#include "gamehost/journal/journal.h"
#include "gamehost/journal/migrations.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

TEST(JournalStore, FreshJournalRecordsEveryMigration) {
  test::TempDir dir;
  auto journal = OpenJournal(Background(), {dir.File("state/gamehost.db")});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto n = (*journal)->With(Background(), [](RuntimeStatement& c) {
    return c.QueryOne<std::int64_t>("SELECT count(*) FROM gamehost_schema_migrations");
  });
  ASSERT_TRUE(n) << n.error().Message();
  // The count is written out, so adding a migration means raising it here.
  EXPECT_EQ(*n, 43);
  // Close returns an Error, which tests false on success.
  EXPECT_FALSE((*journal)->Close());
}

}  // namespace
}  // namespace qb::gamehost
