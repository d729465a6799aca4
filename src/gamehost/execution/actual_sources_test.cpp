/*
 * Runs the local observation sources against a real journal, first with nothing recorded and then
 * with a saved process, and checks that the population run follows from that process. The process
 * is written through the runtime's journal store and read back through the sources, so the two
 * sides meet only in the journal.
 */
#include "gamehost/execution/actual_sources.h"

#include <gtest/gtest.h>

#include "gamehost/population/population.h"
#include "gamehost/runtime/journal_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution {
namespace {

using namespace ::qb::gamehost::testing;

class ActualSourcesTest : public JournalFixture {
 protected:
  // The sources take a database handle, not the journal, so each call runs in a transaction of its
  // own and f gets that transaction's connection.
  template <typename F>
  auto inTx(F&& f) {
    return journal().Transact(Background(), [&](sqlite::Tx& tx) { return f(tx.Conn()); });
  }
};

TEST_F(ActualSourcesTest, EachFactComesFromItsOwner) {
  ActualObservationSources sources = LocalActualObservationSources();
  ASSERT_TRUE(sources.ProcessTreeExited && sources.PopulationRun && sources.InstallationReceipt);
  EXPECT_FALSE(sources.ModStates);  // no mod channel on this node

  // Nothing recorded: no population run, no exit evidence, no receipt.
  auto none = inTx([&](RuntimeStatement& db) { return sources.PopulationRun(db, "inst-1"); });
  // Having nothing recorded is a successful read with an empty value, so the result is checked
  // before its content.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto exited = inTx([&](RuntimeStatement& db) { return sources.ProcessTreeExited(db, "inst-1"); });
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_FALSE(*exited);
  auto receipt = inTx([&](RuntimeStatement& db) { return sources.InstallationReceipt(db, "inst-1"); });
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_TRUE(receipt->empty());

  // A recorded process: its run generation, as the population owner makes it.
  runtime::JournalStateStore store(journal());
  auto bundle = runtime::BuildPortBundle(27015, {{"GAME", "UDP", 0}});
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(store.ReservePortBundle(Background(), "inst-1", *bundle, 4096));
  auto firewall = runtime::FirewallOwnershipFor("inst-1", *bundle);
  ASSERT_TRUE(firewall);
  firewall->OpaqueID = "rules-1";  // as the platform applied them
  runtime::ProcessHandle process{.InstanceID = "inst-1", .PID = 42, .StartMarker = "start-1", .OpaqueID = "pidfd-1"};
  ASSERT_FALSE(store.SaveProcess(Background(), process, *firewall));
  auto run = inTx([&](RuntimeStatement& db) { return sources.PopulationRun(db, "inst-1"); });
  ASSERT_TRUE(run) << run.error().Message();
  // The expected generation is built from the same four values as the saved handle: instance, PID,
  // start marker and opaque ID.
  EXPECT_EQ(*run, population::PopulationRunGeneration({"inst-1", 42, "start-1", "pidfd-1"}));
  EXPECT_EQ(run->size(), 32u);
}

}  // namespace
}  // namespace qb::gamehost::execution
