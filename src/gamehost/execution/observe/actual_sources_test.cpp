/*
 * Reads the sources against a journal fixture, each inside a transaction. The order matters: the
 * empty answers are checked first, because the later steps save mods and a process for the same
 * "inst-1" through the stores that own them, and then read them back.
 */
#include "gamehost/execution/observe/actual_sources.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/observe/population/population.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::observe {
namespace {

using fixtures::JournalFixture;

class ActualSourcesTest : public JournalFixture {
 protected:
  // Hands the reader the transaction's own connection and returns what Transact makes of its
  // answer, so a test sees the value or the error.
  template <typename F>
  auto inTx(F&& f) {
    return journal().Transact(Background(), [&](sqlite::Tx& tx) { return f(tx.Conn()); });
  }
};

TEST_F(ActualSourcesTest, EachFactComesFromItsOwner) {
  ActualObservationSources sources = LocalActualObservationSources();
  // An empty std::function throws when called, so all four are checked before the first use.
  ASSERT_TRUE(sources.ProcessTreeExited && sources.PopulationRun && sources.InstallationReceipt && sources.ModStates);

  // Nothing recorded: no population run, no exit evidence, no receipt.
  auto none = inTx([&](RuntimeStatement& db) { return sources.PopulationRun(db, "inst-1"); });
  // Nothing recorded is a success with empty bytes, not an error.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto exited = inTx([&](RuntimeStatement& db) { return sources.ProcessTreeExited(db, "inst-1"); });
  ASSERT_TRUE(exited) << exited.error().Message();
  EXPECT_FALSE(*exited);
  auto receipt = inTx([&](RuntimeStatement& db) { return sources.InstallationReceipt(db, "inst-1"); });
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_TRUE(receipt->empty());

  // Installed mods of the snapshot's instances, each as its own field 9;
  // a mod of an instance the snapshot does not carry stays out.
  for (const char* instance : {"inst-1", "inst-9"}) {
    ModItemRecord r{.CommandID = "cmd-1", .InstanceID = instance, .ModID = "42", .Operation = "INSTALL",
                    .Phase = "COMMITTED"};
    r.Next = ModState{.InstanceID = instance, .ModID = "42", .SourceID = "curseforge-asa", .FileID = "7",
                      .SHA256 = std::string(64, 'c'), .SizeBytes = 9, .InstallRelativePath = "install/mods",
                      .Warning = std::string(kModHashIdentityWarning)};
    // Gives the second instance's record a command of its own, so the two records do not share
    // "cmd-1".
    if (std::string_view(instance) == "inst-9") r.CommandID = "cmd-2";
    ASSERT_FALSE(saveModItem(journal(), Background(), r));
  }
  auto mods = inTx([&](RuntimeStatement& db) { return sources.ModStates(db, {"inst-1"}); });
  ASSERT_TRUE(mods) << mods.error().Message();
  ASSERT_FALSE(mods->empty());
  // A protobuf tag: field 9 shifted left by 3, plus wire type 2 for length-delimited data, which
  // makes 74.
  EXPECT_EQ((*mods)[0], 9 << 3 | 2);
  // The mod of "inst-9" was saved just like the other, so its absence comes from the set of
  // instances passed in.
  EXPECT_EQ(std::string(mods->begin(), mods->end()).find("inst-9"), std::string::npos);

  // A recorded process: its run generation, as the population owner makes it.
  runtime::JournalStateStore store(journal());
  auto bundle = runtime::BuildPortBundle(27015, {{"GAME", "UDP", 0}});
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // The ports are reserved first; the firewall ownership is then derived from the same bundle, and
  // SaveProcess takes it along with the process.
  ASSERT_FALSE(store.ReservePortBundle(Background(), "inst-1", *bundle, 4096));
  auto firewall = runtime::FirewallOwnershipFor("inst-1", *bundle);
  ASSERT_TRUE(firewall);
  firewall->OpaqueID = "rules-1";  // as the platform applied them
  runtime::ProcessHandle process{.InstanceID = "inst-1", .PID = 42, .StartMarker = "start-1", .OpaqueID = "pidfd-1"};
  ASSERT_FALSE(store.SaveProcess(Background(), process, *firewall));
  auto run = inTx([&](RuntimeStatement& db) { return sources.PopulationRun(db, "inst-1"); });
  ASSERT_TRUE(run) << run.error().Message();
  // The expected value is built from the four saved values in the order instance, PID, start
  // marker, opaque ID.
  EXPECT_EQ(*run, population::PopulationRunGeneration({"inst-1", 42, "start-1", "pidfd-1"}));
  // Equality alone would also hold for two empty values, so the length is checked too.
  EXPECT_EQ(run->size(), 32u);
}

}  // namespace
}  // namespace qb::gamehost::execution::observe
