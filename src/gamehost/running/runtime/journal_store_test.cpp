/*
 * Exercises JournalStateStore against the journal that the fixture supplies, checking both what
 * its calls return and, by direct SQL, what they leave in the tables. The usual path is to reserve
 * a port bundle, save a process on it, clear that process by its start marker, and then confirm
 * the exit or release the bundle. Damaged rows are made by writing SQL behind the store's back,
 * after which reads must report corruption. The last group covers mutation leases, where timeouts
 * turn a wait into a result that can be checked. An Error converts to true when it holds a
 * failure, so ASSERT_FALSE around a call means that the call succeeded.
 */
#include "gamehost/running/runtime/journal_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::runtime {
namespace {

using namespace std::chrono_literals;

// Ports are the base plus a fixed offset: 27015 gives GAME on UDP 27015, QUERY on UDP 27016 and
// RCON on TCP 27017. The check is EXPECT because gtest's ASSERT macros need a function returning
// void, and the empty fallback avoids reading a bundle that was not built.
PortBundle Bundle(std::uint16_t base) {
  auto bundle = BuildPortBundle(base, {{"GAME", "UDP", 0}, {"QUERY", "UDP", 1}, {"RCON", "TCP", 2}});
  EXPECT_TRUE(bundle.has_value());
  return bundle ? *bundle : PortBundle{};
}

// The PID and process key are the same for every handle, so two handles of one instance differ by
// their start marker alone.
ProcessHandle Handle(std::string instance, std::string marker = "start-1") {
  return ProcessHandle{std::move(instance), 4242, std::move(marker), "process-key"};
}

// The opaque ID is filled in after the record is derived from the ports, standing for rules
// already applied. SaveProcess refuses an ownership whose opaque ID is empty.
FirewallOwnership Ownership(const std::string& instance, const PortBundle& bundle) {
  auto owner = FirewallOwnershipFor(instance, bundle);
  EXPECT_TRUE(owner.has_value());
  FirewallOwnership applied = owner ? *owner : FirewallOwnership{};
  applied.OpaqueID = "rules-1";
  return applied;
}

std::string Text(const Error& err) { return err ? err.Message() : "no error"; }

class JournalStoreTest : public fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // The base SetUp has to come first, as the store is built on the journal the fixture hands
    // out.
    store_ = std::make_unique<JournalStateStore>(journal());
  }

  // inst-1 with a bundle on 27015 and a running process.
  void Running(const std::string& instance = "inst-1", std::uint16_t base = 27015) {
    PortBundle bundle = Bundle(base);
    // The reservation must precede SaveProcess, which fails with ErrNoRows for an instance without
    // a row. The amount, 1 << 30, is 1073741824 bytes and reappears in the restart test's expected
    // text.
    ASSERT_FALSE(store_->ReservePortBundle(ctx_, instance, bundle, 1 << 30));
    ASSERT_FALSE(store_->SaveProcess(ctx_, Handle(instance), Ownership(instance, bundle)));
  }

  // A journaled DELETE_INSTANCE command of inst-1 under the fence revision.
  void JournalDeletion(std::uint64_t fence) {
    // The fence doubles as sequence number and as part of the command ID, so fences 4 and 2 give
    // the distinct rows cmd-del-4 and cmd-del-2. ON CONFLICT DO NOTHING lets one test call this
    // helper more than once.
    Tamper("INSERT INTO host_watermarks(host_id) VALUES('host-a') ON CONFLICT DO NOTHING;"
           "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
           "safety_critical,command_json,command_sha256) VALUES('cmd-del-" +
           std::to_string(fence) + "','host-a'," + std::to_string(fence) + ",13,5,'inst-1'," +
           std::to_string(fence) + ",1,x'7b7d',zeroblob(32));");
  }

  Context ctx_;
  std::unique_ptr<JournalStateStore> store_;
};

TEST_F(JournalStoreTest, ReservedBundleIsStoredAsDigestedJSONAndReadBack) {
  PortBundle bundle = Bundle(27015);
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", bundle, 4096));

  auto json = Scalar<std::string>("SELECT CAST(port_bundle_json AS TEXT) FROM instance_runtime");
  // The TCP lease leads although Bundle names RCON last, so the stored order is not the order of
  // the request. The digest is taken over exactly this text, and a change in field order, spacing
  // or lease order changes it too.
  EXPECT_EQ(json, "{\"BundleID\":\"" + bundle.BundleID +
                      "\",\"BasePort\":27015,\"Leases\":[{\"Purpose\":\"RCON\",\"Protocol\":\"TCP\",\"ListenPort\":"
                      "27017,\"ExternalPort\":27017,\"Exposure\":\"INSTANCE_LOCAL\"},{\"Purpose\":\"GAME\",\"Protocol\":"
                      "\"UDP\",\"ListenPort\":27015,\"ExternalPort\":27015,\"Exposure\":\"INSTANCE_LOCAL\"},{\"Purpose\":"
                      "\"QUERY\",\"Protocol\":\"UDP\",\"ListenPort\":27016,\"ExternalPort\":27016,\"Exposure\":"
                      "\"INSTANCE_LOCAL\"}]}");
  auto digest = crypto::Sha256Sum(json);
  // SQLite's hex() writes upper case, hence the lower() before comparing with HexEncode's text.
  EXPECT_EQ(Scalar<std::string>("SELECT lower(hex(port_bundle_sha256)) FROM instance_runtime"),
            encoding::HexEncode(encoding::ByteView(digest)));
  // Each port of the bundle also has its own row in the lease table, tagged with the bundle ID.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM runtime_port_leases WHERE instance_id='inst-1' AND "
                                 "bundle_id='" + bundle.BundleID + "'"),
            3);

  auto loaded = store_->LoadPortBundle(ctx_, "inst-1");
  ASSERT_TRUE(loaded.has_value()) << Text(loaded.error());
  EXPECT_EQ(*loaded, bundle);
  auto state = store_->RuntimeState(ctx_, "inst-1");
  ASSERT_TRUE(state.has_value()) << Text(state.error());
  // Comparing the whole struct also proves that a reservation alone leaves process, firewall,
  // circuit and deletion fence at their defaults.
  EXPECT_EQ(*state, (RuntimeState{.InstanceID = "inst-1", .CommittedMemoryBytes = 4096, .Ports = bundle}));
}

TEST_F(JournalStoreTest, SameBundleRefreshesMemoryUnderARunningProcessButAnotherIsRefused) {
  Running();
  // Bundle(27015) is built anew here, so it is equality with the stored bundle that lets the call
  // through. The committed memory drops from 1073741824 to 8192 while the process stays recorded.
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", Bundle(27015), 8192));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT committed_memory_bytes FROM instance_runtime"), 8192);

  Error err = store_->ReservePortBundle(ctx_, "inst-1", Bundle(28015), 8192);
  EXPECT_TRUE(Is(err, ErrCommandTerminal));
  EXPECT_EQ(Text(err), "game host command is already terminal: running process owns the existing port bundle");
  // The refused call must leave the old ports in place, since the recorded process still owns
  // them.
  EXPECT_EQ(store_->LoadPortBundle(ctx_, "inst-1").value_or(PortBundle{}), Bundle(27015));
}

TEST_F(JournalStoreTest, PortOfAnotherInstanceConflictsAndKeepsTheEarlierBundle) {
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", Bundle(27015), 4096));
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-2", Bundle(30000), 4096));

  // 27014..27016 overlaps inst-1's UDP ports.
  Error err = store_->ReservePortBundle(ctx_, "inst-2", Bundle(27014), 4096);
  // Bundle(27014) puts QUERY on UDP 27015, which is inst-1's GAME port. The SQLite constraint
  // error must remain matchable behind the store's own message.
  EXPECT_TRUE(Is(err, sqlite::ErrConstraint)) << Text(err);
  EXPECT_TRUE(Text(err).starts_with("game host port bundle conflicts with an existing lease: ")) << Text(err);
  // Replacing a bundle touches both the JSON and the lease rows. A refused replacement has to
  // leave both as they were, or inst-2 would lose ports 30000 to 30002 without getting new ones.
  EXPECT_EQ(store_->LoadPortBundle(ctx_, "inst-2").value_or(PortBundle{}), Bundle(30000));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM runtime_port_leases WHERE instance_id='inst-2' AND "
                                 "listen_port >= 30000"),
            3);
}

TEST_F(JournalStoreTest, RefusesBadArgumentsBeforeWriting) {
  // Each case is a deferred call, so one loop can check the error kind and the exact message of
  // quite different methods. The name only labels a failing case.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string message;
  };
  PortBundle bundle = Bundle(27015);
  // SQLite integers are signed 64-bit values, so 1 << 63, or 9223372036854775808, is the first
  // amount that no longer fits. The device name case has an extension because Windows treats nul.x
  // like nul.
  std::vector<Case> cases = {
      {"no memory", [&] { return store_->ReservePortBundle(ctx_, "inst-1", bundle, 0); },
       "game host command is invalid: committed memory is outside SQLite range"},
      {"memory beyond SQLite",
       [&] { return store_->ReservePortBundle(ctx_, "inst-1", bundle, std::uint64_t{1} << 63); },
       "game host command is invalid: committed memory is outside SQLite range"},
      {"instance with a slash", [&] { return store_->ReservePortBundle(ctx_, "a/b", bundle, 1); },
       "game host command is invalid: instance ID is not a stable opaque identifier"},
      {"device name", [&] { return store_->SaveCircuit(ctx_, "nul.x", CircuitState{}); },
       "game host command is invalid: instance ID is reserved by a supported platform"},
      {"empty start marker", [&] { return store_->ClearProcess(ctx_, "inst-1", ""); },
       "game host command is invalid: process start marker is invalid"},
      {"fence revision 0", [&] { return store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 0); },
       "game host command is invalid: deletion fence revision is invalid"},
      {"incomplete ownership",
       [&] {
         // No bundle is reserved for inst-1 in this test, yet the expected error is
         // ErrInvalidCommand and not ErrNoRows: the arguments are judged before the row is looked
         // up.
         FirewallOwnership owner = Ownership("inst-1", bundle);
         owner.OpaqueID.clear();
         return store_->SaveProcess(ctx_, Handle("inst-1"), owner);
       },
       "game host command is invalid: runtime process ownership is incomplete"},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    EXPECT_TRUE(Is(err, ErrInvalidCommand)) << c.name;
    EXPECT_EQ(Text(err), c.message) << c.name;
  }
  // ReservePortBundle and SaveCircuit create rows when they succeed, so an empty table shows that
  // no refused call got as far as writing.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_runtime"), 0);
}

TEST_F(JournalStoreTest, SaveProcessNeedsTheReservedBundleAndNoRecordedProcess) {
  PortBundle bundle = Bundle(27015);
  EXPECT_TRUE(Is(store_->SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", bundle)), sqlite::ErrNoRows));

  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", bundle, 4096));
  // The ownership is valid in itself but was derived from ports 28015 to 28017, while 27015 to
  // 27017 are reserved. A process may not be recorded with rules for other ports.
  Error err = store_->SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", Bundle(28015)));
  EXPECT_EQ(Text(err), "game host command is invalid: runtime firewall ownership does not match the reserved ports");

  ASSERT_FALSE(store_->SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", bundle)));
  EXPECT_EQ(Scalar<std::string>("SELECT memory_budget_state FROM instance_runtime"), "RUNNING");
  // A second start is refused while the first is recorded, even with matching ports. ClearProcess
  // must run in between, otherwise the record of start-1 would be overwritten.
  err = store_->SaveProcess(ctx_, Handle("inst-1", "start-2"), Ownership("inst-1", bundle));
  EXPECT_EQ(Text(err), "game host command is invalid: process has no reserved runtime state");

  auto process = store_->LoadProcess(ctx_, "inst-1");
  // There are two layers to open: the Result says whether the read worked, and the optional inside
  // says whether a process is recorded.
  ASSERT_TRUE(process.has_value() && process->has_value());
  EXPECT_EQ(**process, (RunningProcess{Handle("inst-1"), Ownership("inst-1", bundle)}));
}

TEST_F(JournalStoreTest, ClearProcessChecksTheStartMarkerAndArmsTheExitEvidence) {
  // A missing row is an error, whereas a row without a process, as in the next step, is a
  // successful call that changes nothing. Callers can therefore repeat a clear.
  EXPECT_TRUE(Is(store_->ClearProcess(ctx_, "inst-9", "start-1"), sqlite::ErrNoRows));

  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", Bundle(27015), 4096));
  EXPECT_FALSE(store_->ClearProcess(ctx_, "inst-1", "start-1"));  // nothing recorded
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_process_exit_evidence"), 0);

  ASSERT_FALSE(store_->SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", Bundle(27015))));
  // The marker ties the call to one particular start. A late clear for start-0 must not erase the
  // record of start-1, which the load below still finds.
  Error err = store_->ClearProcess(ctx_, "inst-1", "start-0");
  EXPECT_TRUE(Is(err, ErrSequenceConflict));
  EXPECT_EQ(Text(err), "game host command sequence conflicts with journal: process start marker changed");
  EXPECT_TRUE(store_->LoadProcess(ctx_, "inst-1").value_or(std::nullopt).has_value());

  ASSERT_FALSE(store_->ClearProcess(ctx_, "inst-1", "start-1"));
  // The fallback is a present process on purpose: a failed load then fails this check instead of
  // passing as "no process". The check before the clear uses nullopt for the same reason.
  EXPECT_FALSE(store_->LoadProcess(ctx_, "inst-1").value_or(RunningProcess{}).has_value());
  // The joined text reads as state FREE, 0 bytes booked at run time, then 4096 bytes committed.
  // Clearing gives up the run-time booking but keeps the committed amount and the ports for a
  // later start.
  EXPECT_EQ(Scalar<std::string>("SELECT memory_budget_state || runtime_memory_bytes || '/' || "
                                "committed_memory_bytes FROM instance_runtime"),
            "FREE0/4096");
  // This is marker start-1 followed by flag 0: the evidence row now names the cleared start, but
  // its tree has not been confirmed as gone.
  EXPECT_EQ(Scalar<std::string>("SELECT start_marker || process_tree_exited FROM instance_process_exit_evidence"),
            "start-10");
  EXPECT_EQ(store_->LoadPortBundle(ctx_, "inst-1").value_or(PortBundle{}), Bundle(27015));
}

TEST_F(JournalStoreTest, ClearProcessKeepsMemoryForARestartWhenTheBudgetIsOn) {
  journal().SetMemoryBudgetEnabledFlag(true);
  Running();
  // Both markers travel in the context, so ClearProcess takes no extra parameters for them. The
  // hold asks to keep the memory, and the operation names who keeps it.
  Context held = WithMemoryRestartHold(WithMemoryOperation(ctx_, "cmd-restart"), true);
  ASSERT_FALSE(store_->ClearProcess(held, "inst-1", "start-1"));
  // The text joins state STARTING, the 1073741824 bytes reserved by Running, and the operation ID.
  // Without the hold the state would be FREE and the booking 0.
  EXPECT_EQ(Scalar<std::string>("SELECT memory_budget_state || runtime_memory_bytes || memory_operation_id "
                                "FROM instance_runtime"),
            "STARTING1073741824cmd-restart");

  // Without an operation of its own the booking gets a fresh UUIDv7.
  ASSERT_FALSE(store_->SaveProcess(ctx_, Handle("inst-1", "start-2"), Ownership("inst-1", Bundle(27015))));
  ASSERT_FALSE(store_->ClearProcess(WithMemoryRestartHold(ctx_, true), "inst-1", "start-2"));
  auto id = Scalar<std::string>("SELECT memory_operation_id FROM instance_runtime");
  // A UUID in text form has 36 characters. After eight digits, a hyphen, four digits and another
  // hyphen, index 14 is the version digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7') << id;

  // With the budget off, a hold changes nothing.
  journal().SetMemoryBudgetEnabledFlag(false);
  ASSERT_FALSE(store_->SaveProcess(ctx_, Handle("inst-1", "start-3"), Ownership("inst-1", Bundle(27015))));
  // The same held context is used as in the first clear, so the flag alone accounts for FREE
  // instead of STARTING.
  ASSERT_FALSE(store_->ClearProcess(held, "inst-1", "start-3"));
  EXPECT_EQ(Scalar<std::string>("SELECT memory_budget_state FROM instance_runtime"), "FREE");
}

TEST_F(JournalStoreTest, UnknownInstanceHasAZeroCircuitAndNoProcess) {
  auto circuit = store_->LoadCircuit(ctx_, "inst-1");
  ASSERT_TRUE(circuit.has_value());
  // A missing row reads as a closed circuit without crashes, so callers need no special case for a
  // new instance. LoadPortBundle differs and reports ErrNoRows, as there is no meaningful empty
  // bundle.
  EXPECT_EQ(*circuit, CircuitState{});
  auto process = store_->LoadProcess(ctx_, "inst-1");
  ASSERT_TRUE(process.has_value());
  EXPECT_FALSE(process->has_value());
  EXPECT_TRUE(Is(store_->LoadPortBundle(ctx_, "inst-1").error(), sqlite::ErrNoRows));

  // SaveCircuit creates the row; times keep their fraction.
  CircuitState saved{.ConsecutiveCrashes = 2,
                     .Open = true,
                     .LastCrashAt = fixtures::T0() + 1500ms,
                     .HealthySince = fixtures::T0() + 123456789ns};
  ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-1", saved));
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}), saved);
  // The row exists by now, but it carries only a circuit. A row without a bundle has to look the
  // same to LoadPortBundle as no row.
  EXPECT_TRUE(Is(store_->LoadPortBundle(ctx_, "inst-1").error(), sqlite::ErrNoRows));
}

TEST_F(JournalStoreTest, DamagedRowsAreCorruptForEveryFullRead) {
  struct Case {
    const char* name;
    std::string sql;
  };
  // Each statement breaks one rule of inst-1's row or its leases: a digest that does not fit its
  // JSON or has the wrong length, leases that differ from the bundle, a bundle with no committed
  // memory, or a process without its firewall record. The last one clears JSON and digest
  // together, so a digest comparison alone would not notice it.
  std::vector<Case> cases = {
      {"bundle digest", "UPDATE instance_runtime SET port_bundle_sha256 = zeroblob(32) WHERE instance_id='inst-1'"},
      {"process digest", "UPDATE instance_runtime SET process_sha256 = zeroblob(32) WHERE instance_id='inst-1'"},
      {"firewall digest", "UPDATE instance_runtime SET firewall_sha256 = zeroblob(32) WHERE instance_id='inst-1'"},
      {"short digest", "UPDATE instance_runtime SET circuit_json = x'7b7d', circuit_sha256 = x'00' "
                       "WHERE instance_id='inst-1'"},
      {"lease missing", "DELETE FROM runtime_port_leases WHERE instance_id='inst-1' AND protocol='TCP'"},
      {"lease extra", "INSERT INTO runtime_port_leases VALUES('inst-1','TCP',40000,'EXTRA',"
                      "(SELECT bundle_id FROM runtime_port_leases LIMIT 1))"},
      {"lease of another bundle", "UPDATE runtime_port_leases SET bundle_id='other' WHERE instance_id='inst-1' AND protocol='TCP'"},
      {"memory without meaning", "UPDATE instance_runtime SET committed_memory_bytes = 0 WHERE instance_id='inst-1'"},
      {"process without firewall", "UPDATE instance_runtime SET firewall_json = NULL, firewall_sha256 = NULL "
                                   "WHERE instance_id='inst-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables, so damage done by one cannot be what makes the next one
    // fail.
    ASSERT_FALSE(journal().With(ctx_, [](RuntimeStatement& db) {
      return db.ExecScript("DELETE FROM runtime_port_leases; DELETE FROM instance_runtime;");
    }));
    Running();
    // With a circuit saved as well, inst-1 has every digested part filled before the damage is
    // done.
    ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-1", CircuitState{.ConsecutiveCrashes = 1}));
    ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-2", Bundle(30000), 4096));
    Tamper(c.sql);

    auto state = store_->RuntimeState(ctx_, "inst-1");
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(Text(state.error()), "game host journal is corrupt");
    // One damaged row fails the whole listing; it is not skipped, which would make the instance
    // appear not to exist.
    EXPECT_TRUE(Is(store_->RuntimeStates(ctx_).error(), ErrJournalCorrupt));
    // LoadProcess fails even where the damage is in the ports, the circuit or the memory, so it
    // must check the complete row and not just the process columns.
    EXPECT_TRUE(Is(store_->LoadProcess(ctx_, "inst-1").error(), ErrJournalCorrupt));
    // Reading a single instance is judged by its own row, and the intact inst-2 stays readable
    // beside the damaged one.
    EXPECT_TRUE(store_->RuntimeState(ctx_, "inst-2").has_value());
  }
}

TEST_F(JournalStoreTest, RuntimeStatesListsEveryRowInOrder) {
  // inst-b is written first and inst-a second, so the expected order can only come from sorting by
  // instance ID, not from insertion.
  Running("inst-b", 30000);
  ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-a", CircuitState{.ConsecutiveCrashes = 3}));
  auto states = store_->RuntimeStates(ctx_);
  ASSERT_TRUE(states.has_value()) << Text(states.error());
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].InstanceID, "inst-a");
  EXPECT_EQ((*states)[0].Circuit.ConsecutiveCrashes, 3u);
  // A row that holds nothing but a circuit is listed too, with its ports absent.
  EXPECT_FALSE((*states)[0].Ports.has_value());
  EXPECT_EQ((*states)[1].Process, Handle("inst-b"));
  EXPECT_EQ((*states)[1].Firewall, Ownership("inst-b", Bundle(30000)));
}

TEST_F(JournalStoreTest, DeletedInstanceReleasesItsBundleOnlyUnderAJournaledFence) {
  Running();
  // The process is still recorded here, yet the missing fence is what gets reported. Once the
  // fence is journaled the same call fails on the process instead, so the fence is checked first.
  Error err = store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 4);
  EXPECT_TRUE(Is(err, ErrSequenceConflict));
  EXPECT_EQ(Text(err),
            "game host command sequence conflicts with journal: matching instance deletion fence is not journaled");

  JournalDeletion(4);
  // Fence 2 needs its own journaled command because the later release under 2 would otherwise be
  // refused before the stored fence is compared.
  JournalDeletion(2);
  err = store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 4);
  EXPECT_TRUE(Is(err, ErrCommandTerminal));
  EXPECT_EQ(Text(err), "game host command is already terminal: running process still owns the port bundle");

  ASSERT_FALSE(store_->ClearProcess(ctx_, "inst-1", "start-1"));
  ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-1", CircuitState{.ConsecutiveCrashes = 1}));
  ASSERT_FALSE(store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 4));
  ASSERT_FALSE(store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 2));  // a lower fence keeps the stored one
  auto state = store_->RuntimeState(ctx_, "inst-1");
  ASSERT_TRUE(state.has_value()) << Text(state.error());
  // Ports and committed memory are gone, while the circuit and the fence stay in the row. After
  // releases under 4 and then 2 the stored fence is still 4, so it never moves backwards here.
  EXPECT_EQ(*state, (RuntimeState{.InstanceID = "inst-1",
                                  .Circuit = CircuitState{.ConsecutiveCrashes = 1},
                                  .DeletionFenceRevision = 4}));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM runtime_port_leases"), 0);

  // No row at all: nothing to release, nothing written.
  Tamper("DELETE FROM instance_runtime");
  ASSERT_FALSE(store_->ReleasePortBundleAfterDeletion(ctx_, "inst-1", 4));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_runtime"), 0);
}

TEST_F(JournalStoreTest, TransactionGroupsCommitTogetherOrNotAtAll) {
  PortBundle bundle = Bundle(27015);
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", bundle, 4096));
  Error failed = Error::New("later step failed");
  Error err = store_->WithinTransaction(ctx_, [&](StateStore& tx) -> Error {
    QB_CHECK(tx.SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", bundle)));
    // The nested group succeeds by itself, but it belongs to the outer transaction. Its crash
    // count of 5 must vanish when the outer callback fails, as the load after the call shows.
    QB_CHECK(tx.WithinTransaction(ctx_, [&](StateStore& nested) {
      return nested.SaveCircuit(ctx_, "inst-1", CircuitState{.ConsecutiveCrashes = 5});
    }));
    EXPECT_TRUE(tx.LoadProcess(ctx_, "inst-1").value_or(std::nullopt).has_value());  // seen inside
    // Returning an error is what undoes the group. The same error must come back to the caller in
    // a form that Is can match.
    return failed;
  });
  EXPECT_TRUE(Is(err, failed));
  EXPECT_FALSE(store_->LoadProcess(ctx_, "inst-1").value_or(RunningProcess{}).has_value());
  // The fallback has Open set, so a load that fails cannot be mistaken for the expected default
  // circuit.
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{.Open = true}), CircuitState{});

  // The same two writes without the failing end are kept, which shows that the returned error
  // alone caused the rollback above.
  ASSERT_FALSE(store_->WithinTransaction(ctx_, [&](StateStore& tx) -> Error {
    QB_CHECK(tx.SaveProcess(ctx_, Handle("inst-1"), Ownership("inst-1", bundle)));
    return tx.SaveCircuit(ctx_, "inst-1", CircuitState{.ConsecutiveCrashes = 5});
  }));
  EXPECT_TRUE(store_->LoadProcess(ctx_, "inst-1").value_or(std::nullopt).has_value());
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}).ConsecutiveCrashes, 5u);

  EXPECT_EQ(Text(store_->WithinTransaction(ctx_, nullptr)),
            "game host runtime transaction requires an open journal and callback");
  // The nested call has a message of its own, so a missing inner callback can be told from a
  // missing outer one.
  EXPECT_EQ(Text(store_->WithinTransaction(ctx_, [&](StateStore& tx) { return tx.WithinTransaction(ctx_, nullptr); })),
            "game host nested runtime transaction requires a callback");
}

TEST_F(JournalStoreTest, CommittedMemoryLeavesTheInstanceOut) {
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-1", Bundle(27015), 1000));
  ASSERT_FALSE(store_->ReservePortBundle(ctx_, "inst-2", Bundle(30000), 200));
  ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-3", CircuitState{}));
  // Leaving out inst-1's 1000 bytes leaves 200 from inst-2 and nothing from inst-3. An unknown
  // instance such as inst-9 removes nothing from the sum, giving 1000 + 200 = 1200.
  EXPECT_EQ(store_->CommittedMemoryBytes(ctx_, "inst-1").value_or(0), 200u);
  EXPECT_EQ(store_->CommittedMemoryBytes(ctx_, "inst-9").value_or(0), 1200u);

  // The journaled budget counts what is booked at run time instead, bundle
  // or not.
  Tamper("UPDATE instance_runtime SET runtime_memory_bytes = 70 WHERE instance_id = 'inst-3'");
  journal().SetMemoryBudgetEnabledFlag(true);
  // With the budget on, inst-2's 200 committed bytes no longer count, as nothing is booked for it
  // at run time. The 70 bytes of inst-3 count although it has no bundle.
  EXPECT_EQ(store_->CommittedMemoryBytes(ctx_, "inst-1").value_or(0), 70u);
}

// ---- process-tree exit evidence

TEST_F(JournalStoreTest, ExitEvidenceHoldsForTheClearedStartOnly) {
  Running();
  EXPECT_TRUE(Is(store_->SaveProcessTreeExit(ctx_, Handle("inst-1")), ErrSequenceConflict));  // still recorded

  // The order inside the group matters: ClearProcess arms the evidence for start-1, and only then
  // can the exit be saved for that marker. The callback sees the general StateStore, so it reaches
  // the exit operation through Roles().
  ASSERT_FALSE(store_->WithinTransaction(ctx_, [&](StateStore& tx) -> Error {
    QB_CHECK(tx.ClearProcess(ctx_, "inst-1", "start-1"));
    return tx.Roles().TreeExits->SaveProcessTreeExit(ctx_, Handle("inst-1"));
  }));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT process_tree_exited FROM instance_process_exit_evidence"), 1);
  // The fallbacks in these checks are the opposite of the expected value, so a read error fails
  // the test instead of passing as an answer.
  EXPECT_TRUE(store_->ConfirmProcessTreeExit(ctx_, Handle("inst-1")).value_or(false));
  EXPECT_FALSE(store_->ConfirmProcessTreeExit(ctx_, Handle("inst-1", "start-0")).value_or(true));
  auto wire = journal().Transact(ctx_, [&](sqlite::Tx& tx) {
    // This read takes a connection and an instance ID but no start marker. It answers for the
    // instance as it stands now, which is why it turns false again once start-2 is recorded.
    return processTreeExitedForWire(ctx_, tx.Conn(), "inst-1");
  });
  EXPECT_TRUE(wire.value_or(false));

  // Another marker than the armed one changes nothing.
  EXPECT_TRUE(Is(store_->SaveProcessTreeExit(ctx_, Handle("inst-1", "start-0")), ErrSequenceConflict));

  // A new recorded process withdraws the confirmation.
  ASSERT_FALSE(store_->SaveProcess(ctx_, Handle("inst-1", "start-2"), Ownership("inst-1", Bundle(27015))));
  // The handle is the one confirmed earlier. Recording start-2 must withdraw that answer, or the
  // instance could be taken as stopped while a new process runs.
  EXPECT_FALSE(store_->ConfirmProcessTreeExit(ctx_, Handle("inst-1")).value_or(true));
  auto wire_running = journal().Transact(ctx_, [&](sqlite::Tx& tx) {
    return processTreeExitedForWire(ctx_, tx.Conn(), "inst-1");
  });
  EXPECT_FALSE(wire_running.value_or(true));

  ASSERT_FALSE(store_->ClearProcess(ctx_, "inst-1", "start-2"));  // re-arms with the flag down
  // Marker start-2 followed by flag 0: the evidence moved on to the new start and did not inherit
  // the confirmation given for start-1.
  EXPECT_EQ(Scalar<std::string>("SELECT start_marker || process_tree_exited FROM instance_process_exit_evidence"),
            "start-20");
  ASSERT_FALSE(store_->SaveProcessTreeExit(ctx_, Handle("inst-1", "start-2")));
  // The exit of start-2 was confirmed just before, so the false answers that follow come from this
  // call.
  ASSERT_FALSE(store_->ClearProcessTreeExit(ctx_, "inst-1"));
  EXPECT_FALSE(store_->ConfirmProcessTreeExit(ctx_, Handle("inst-1", "start-2")).value_or(true));
  auto wire_cleared = journal().Transact(ctx_, [&](sqlite::Tx& tx) {
    return processTreeExitedForWire(ctx_, tx.Conn(), "inst-1");
  });
  EXPECT_FALSE(wire_cleared.value_or(true));
}

TEST_F(JournalStoreTest, ExitEvidenceRefusals) {
  // Saving an exit needs a row that ClearProcess has prepared, so an unknown instance gives
  // ErrNoRows. Clearing the evidence has no such need and succeeds without a row.
  EXPECT_TRUE(Is(store_->SaveProcessTreeExit(ctx_, Handle("inst-1")), sqlite::ErrNoRows));
  Error err = store_->SaveProcessTreeExit(ctx_, Handle("inst-1", std::string(129, 'm')));
  EXPECT_EQ(Text(err), "game host command is invalid");
  EXPECT_FALSE(store_->ClearProcessTreeExit(ctx_, "inst-1"));  // no row is fine
  EXPECT_TRUE(Is(store_->ClearProcessTreeExit(ctx_, ".."), ErrInvalidCommand));
}

// ---- mutation leases

TEST_F(JournalStoreTest, OneLeasePerInstanceWhateverTheOperation) {
  auto held = store_->AcquireMutation(ctx_, "inst-1", "START");
  ASSERT_TRUE(held.has_value()) << Text(held.error());

  // Another instance never waits for it.
  auto [other_ctx, cancel_other] = WithTimeout(ctx_, 30s);
  auto other = store_->AcquireMutation(other_ctx, "inst-2", "STOP");
  ASSERT_TRUE(other.has_value()) << Text(other.error());
  EXPECT_FALSE((*other)->Release());

  // The same instance under another name waits until the context ends.
  auto [short_ctx, cancel_short] = WithTimeout(ctx_, 50ms);
  auto blocked = store_->AcquireMutation(short_ctx, "inst-1", "PROCESS_EXIT");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(Is(blocked.error(), ErrDeadlineExceeded)) << Text(blocked.error());

  // A waiter gets the lease once the holder gives it back.
  std::optional<Result<std::unique_ptr<MutationLease>>> waited;
  std::thread waiter([&] {
    auto [wait_ctx, cancel_wait] = WithTimeout(ctx_, 60s);
    waited = store_->AcquireMutation(wait_ctx, "inst-1", "STOP");
  });
  // The waiter may ask before or after this release, and it gets the lease either way, so the test
  // does not depend on thread timing.
  EXPECT_FALSE((*held)->Release());
  EXPECT_FALSE((*held)->Release());  // a second release is harmless
  waiter.join();
  ASSERT_TRUE(waited.has_value() && waited->has_value()) << Text(waited->error());
  EXPECT_FALSE((**waited)->Release());
}

TEST_F(JournalStoreTest, HolderContextGetsNestedLeases) {
  auto outer = store_->AcquireMutation(ctx_, "inst-1", "COMMAND");
  ASSERT_TRUE(outer.has_value());
  // The derived context identifies its user as the holder. A request made with plain ctx_ would
  // wait for the outer lease, as the timeout check at the end of this test shows.
  Context holder = LeaseContext(outer->get(), ctx_);

  auto nested = store_->AcquireMutation(holder, "inst-1", "STOP");
  ASSERT_TRUE(nested.has_value()) << Text(nested.error());
  // Through the transactional view too.
  ASSERT_FALSE(store_->WithinTransaction(holder, [&](StateStore& tx) -> Error {
    auto again = QB_TRY(tx.AcquireMutation(holder, "inst-1", "PROCESS_EXIT"));
    return again->Release();
  }));
  EXPECT_FALSE((*nested)->Release());

  // The nested release left the outer lease held.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 50ms);
  // This context comes from ctx_ and not from holder, so it counts as a stranger and runs into its
  // 50 ms limit. Had a nested release freed the instance, the call would succeed.
  EXPECT_FALSE(store_->AcquireMutation(short_ctx, "inst-1", "START").has_value());
  EXPECT_FALSE((*outer)->Release());
}

TEST_F(JournalStoreTest, ReleasedLeaseNoLongerTravelsInItsContext) {
  auto outer = store_->AcquireMutation(ctx_, "inst-1", "COMMAND");
  ASSERT_TRUE(outer.has_value());
  // The context is derived while the lease is held and outlives it, as can happen when work passes
  // its context on.
  Context stale = LeaseContext(outer->get(), ctx_);
  EXPECT_FALSE((*outer)->Release());

  // Someone else holds the instance now; the stale context must wait too.
  auto other = store_->AcquireMutation(ctx_, "inst-1", "STOP");
  ASSERT_TRUE(other.has_value());
  // The deadline is put on the stale context, so the request still carries the released lease. It
  // must not count as holding what the STOP operation now owns.
  auto [short_ctx, cancel] = WithTimeout(stale, 50ms);
  auto late = store_->AcquireMutation(short_ctx, "inst-1", "PROCESS_EXIT");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << Text(late.error());
  EXPECT_FALSE((*other)->Release());
}

TEST_F(JournalStoreTest, CancelledWaiterGetsTheCause) {
  auto held = store_->AcquireMutation(ctx_, "inst-1", "START");
  ASSERT_TRUE(held.has_value());
  auto [cancelled, cancel] = WithCancelCause(ctx_);
  Error why = Error::New("start timed out");
  cancel(why);
  // The lease is taken and the context is already cancelled, so the call can only fail. It must
  // report the given cause, letting the caller tell a start timeout from another cancellation.
  auto refused = store_->AcquireMutation(cancelled, "inst-1", "STOP");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), why)) << Text(refused.error());
  EXPECT_FALSE((*held)->Release());
  // A refused waiter must leave no claim behind. If it did, this request would not get the lease
  // although the holder has released it.
  EXPECT_TRUE(store_->AcquireMutation(ctx_, "inst-1", "STOP").has_value());
}

TEST_F(JournalStoreTest, MalformedLeaseRequestsAreRefused) {
  // The refused names are in lower case, start with a digit, are empty, have 65 characters, or
  // contain a hyphen. The 64-character name accepted below fixes the length limit from the other
  // side.
  for (const std::string& op : std::vector<std::string>{"start", "1START", "", std::string(65, 'A'), "ST-OP"}) {
    auto lease = store_->AcquireMutation(ctx_, "inst-1", op);
    ASSERT_FALSE(lease.has_value()) << op;
    EXPECT_EQ(Text(lease.error()), "game host command is invalid: runtime mutation operation is invalid") << op;
  }
  EXPECT_TRUE(store_->AcquireMutation(ctx_, "inst-1", std::string(64, 'A')).has_value());
  // The operation is valid here, so the refusal comes from the backslash in the instance ID. The
  // ID rule is the one that ReservePortBundle applies to a slash.
  auto bad_key = store_->AcquireMutation(ctx_, "a\\b", "START");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(Text(bad_key.error()), "game host command is invalid: instance ID is not a stable opaque identifier");
}

}  // namespace
}  // namespace qb::gamehost::runtime
