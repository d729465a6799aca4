// The listing of revoked creations the control session still owes an
// answer for: the host's unacknowledged install commands whose creation
// was revoked, in sequence order.
#include <gtest/gtest.h>

#include "gamehost/command/errors.h"
#include "gamehost/control/control_processor.h"
#include "gamehost/journal/acceptance.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace testing;

class PendingRevokedTest : public JournalFixture {};

// Four installs are accepted over two hosts. install-2 is never revoked and install-b belongs to
// the other host, so a listing that ignored either condition would return too many entries.
TEST_F(PendingRevokedTest, ListsTheHostsUnacknowledgedRevokedCreationsInOrder) {
  for (auto [host, seq, id] : {std::tuple{"host-a", 1u, "install-1"}, std::tuple{"host-a", 2u, "install-2"},
                               std::tuple{"host-a", 3u, "install-3"}, std::tuple{"host-b", 1u, "install-b"}}) {
    ASSERT_TRUE(Accept(journal(), Background(), MakeCommand(CommandType::Install, host, seq, id)));
  }
  // The rows go in as 3, 1, b, so the expected order 1, 3 has to come from the command sequence
  // and not from the order of revocation.
  Tamper("INSERT INTO instance_creation_revocations VALUES('install-3', 1), ('install-1', 1), ('install-b', 1)");
  auto listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Command.ID, "install-1");
  EXPECT_EQ((*listed)[1].Command.ID, "install-3");

  // The revocation row stays. Setting the acknowledgement time alone must take install-1 off the
  // list.
  Tamper("UPDATE command_journal SET acknowledged_at = 5 WHERE command_id = 'install-1'");
  listed = PendingRevokedCreationCommands(journal(), Background(), "host-a");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Command.ID, "install-3");
  // An empty host is an invalid command, not a host with nothing pending.
  EXPECT_TRUE(Is(PendingRevokedCreationCommands(journal(), Background(), "").error(), ErrInvalidCommand));
}

}  // namespace
}  // namespace qb::gamehost
