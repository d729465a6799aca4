// The directory path on real files: the whole instance root removed in
// journaled batches and proved gone, with the manifest and the batch chain
// recomputed independently (python's hashlib over the journal's rows);
// trees it cannot prove are refused before anything goes; a file rewritten
// after its batch was journaled is not deleted; a root that never existed
// is proved absent; and the observer's progress follows the entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/directory_files.h"
#include "gamehost/data/deletion/directory_observer.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/directory_deletion.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using fixtures::JournalPath;
using fixtures::MakeCommand;
using fixtures::T0;
namespace fsys = std::filesystem;

constexpr std::string_view kCommandID = "0190f5a2-4c1d-7b3e-8a9f-100000000031";

using namespace testutil;

// Stands in for the process side of a deletion: stopping and finishing only count their calls,
// which lets a test see whether a repeated command ran again. The path checks are the real ones,
// against the layout the fixture supplies.
class DirectoryController final : public DeletionController, public DirectoryDeletionController {
 public:
  DirectoryDeletionController* DirectoryDeletion() override { return this; }
  Error StopAndRevoke(const Context&, const InstanceDeletionIntent&,
                      const std::function<Error(std::string_view)>& phase) override {
    // Counted before the phase is reported, so a stop whose checkpoint fails still shows up in the
    // count.
    ++stops;
    return phase("CLEANING_RUNTIME");
  }
  Error VerifyPath(const Context& ctx, const std::string& path) override {
    // Both checks must pass: the layout's own rule for managed paths, then the local deletion
    // check, which is given the first part of the root's identity.
    QB_CHECK(layout->VerifyManagedPath(ctx, path));
    return verifyLocalDeletionPath(ctx, *layout, path, layout->RootIdentity().first);
  }
  Error FinishDirectoryDeletion(const Context&, const InstanceDeletionIntent&) override {
    ++finishes;
    return {};
  }
  std::shared_ptr<const DirectoryLayout> layout;
  int stops = 0;
  int finishes = 0;
};

// The journal's guard, refusing while interrupt says so: the path checks
// the command's authority before every batch and every removal.
class InterruptingGuard final : public DispatchGuard {
 public:
  explicit InterruptingGuard(Journal& journal) : inner_(journal) {}
  Result<GuardState> CurrentGuard(const Context& ctx, const GuardRequest& request) override {
    // Asked anew on each request, before the journal's guard, so a test can let the run go on
    // until the journal reaches a chosen state and refuse from there.
    if (interrupt && interrupt()) return Fail(Error::New("interrupted"));
    return inner_.CurrentGuard(ctx, request);
  }
  // Empty by default, which leaves the journal's guard in charge; assigning nullptr lifts an
  // interruption.
  std::function<bool()> interrupt;

 private:
  JournalGuard inner_;
};

// Drives the real executor and journal over a real tree. Most tests go through the dispatcher, so
// that acceptance, guard and stored results take part as well.
class DirectoryDeletionTest : public DeletionPathTest<DirectoryController> {
 protected:
  void SetUp() override {
    DeletionPathTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // set-up would carry on with a half-built fixture.
    if (HasFatalFailure()) return;
    // 300 small files in two folders, a file above the 64 MiB batch bound
    // is not needed to show the 128-entry bound: three batches at least.
    for (int i = 0; i < 300; ++i) {
      // Odd numbers go to install and even ones to save/world, 150 each, with sizes from 50 to 349
      // bytes. For i = 27 the file is install/f27, holding 77 times the letter b.
      write(root_ / (i % 2 ? "install" : "save/world") / ("f" + std::to_string(i)), std::string(50 + i, 'a' + i % 26));
    }
    // An empty folder, so the tree also has a directory entry without children.
    fsys::create_directories(root_ / "log");
    // A neighbour outside the instance's root, whose digest must be the same after the deletion.
    write(managed_ / "instances" / "other" / "save" / "world.db", "other");
    // An Error is true when something failed, so ASSERT_FALSE on one asserts success; a Result is
    // the other way round and is true when it holds a value.
    ASSERT_FALSE(testutil::saveDeletionSnapshots(journal(), kHost, kInstance));
    guard_ = std::make_unique<InterruptingGuard>(journal());
    HandlerSet handlers;
    handlers.DeleteInstance = std::make_shared<CommandHandlerFunc>(
        [this](const Context& ctx, Execution& e, const Command& c) { return executor_->Execute(ctx, &e, c); });
    auto dispatcher = Dispatcher::New(&journal(), guard_.get(), handlers, nullptr);
    ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
    dispatcher_ = std::move(*dispatcher);
  }

  Command command() const { return testutil::directoryDeletionCommand(kHost, kOwner, kInstance, kCommandID); }

  // The query sits inside double quotes on a shell command line, so its own string literals must
  // use single quotes. The output keeps sqlite3's closing newline, which is why callers compare
  // with "1\n" and not "1".
  std::string sql(const std::string& query) {
    auto [status, out] = test::RunCommand("sqlite3 '" + JournalPath(dir_) + "' \"" + query + "\"");
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  Result<directoryDeletionRecord> stored() {
    return journal().With(Background(), [&](RuntimeStatement& db) { return loadDirectoryDeletion(db, kCommandID); });
  }

  // Declared before dispatcher_, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the guard outlives its user.
  std::unique_ptr<InterruptingGuard> guard_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DirectoryDeletionTest, RemovesTheRootInDigestedBatchesAndProvesItGone) {
  const auto other = digests({managed_ / "instances" / "other"});
  // find prints the starting folder too, so the line count covers the root along with what is
  // below it. It must be taken now, because nothing is left to count after the dispatch.
  auto [count_status, counted] = test::RunCommand("find '" + root_.string() + "' | wc -l");
  ASSERT_EQ(count_status, 0);
  // Sums the sizes of regular files only, by joining them with plus signs for bc; directories
  // carry no size in the deletion's totals.
  auto [bytes_status, bytes] = test::RunCommand("find '" + root_.string() + "' -type f -printf '%s\\n' | paste -sd+ | bc");
  ASSERT_EQ(bytes_status, 0);

  auto got = dispatcher_->Dispatch(Background(), command());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  const CommandResult& r = *got.Outcome.Result;
  EXPECT_EQ(r.State, 1u);
  // symlink_status does not follow links, so even a dangling link left at the root's place would
  // count as existing.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_EQ(digests({managed_ / "instances" / "other"}), other) << "nothing outside the root is touched";
  EXPECT_EQ(controller_->stops, 1);
  EXPECT_EQ(controller_->finishes, 1);

  ASSERT_TRUE(r.InstanceDeletionResult && r.InstanceDeletionResult->DirectoryEvidence);
  const deletionwire::Evidence& e = *r.InstanceDeletionResult->DirectoryEvidence;
  EXPECT_EQ(e.Version, 2u);
  EXPECT_EQ(e.TotalEntries, std::stoull(counted)) << "every file, folder and the root itself";
  EXPECT_EQ(e.CompletedEntries, e.TotalEntries);
  EXPECT_EQ(e.TotalBytes, std::stoull(bytes));
  EXPECT_EQ(e.CompletedBytes, e.TotalBytes);
  EXPECT_TRUE(e.RootAbsent && e.DurabilityVerified && e.RuntimeCleanupVerified);
  EXPECT_FALSE(r.InstanceDeletionResult->RetainedManifest->Datasets.size());

  // The manifest is the SHA-256 of the entry digests in ordinal order, the
  // chain folds each committed batch's digest into the tag's digest.
  const std::string db = JournalPath(dir_);
  // Prints three fields separated by single spaces: the manifest in 64 hex digits, the chain in 64
  // more, and the number of batches. They therefore start at offsets 0, 65 and 130. The assert
  // inside makes the script fail if a batch was left uncommitted.
  auto [py_status, py] = test::RunCommand(
      "python3 -c \"import hashlib,sqlite3\n"
      "c=sqlite3.connect('" + db + "')\n"
      "m=hashlib.sha256()\n"
      "for (d,) in c.execute('SELECT entry_sha256 FROM instance_directory_deletion_entries_v2 ORDER BY ordinal'): m.update(d)\n"
      "h=hashlib.sha256(b'quillbrook/directory-deletion-batches/v2').digest()\n"
      "n=0\n"
      "for (d,s) in c.execute(\\\"SELECT batch_sha256,state FROM instance_directory_deletion_batches_v2 ORDER BY batch_sequence\\\"):\n"
      "  assert s=='COMMITTED'; h=hashlib.sha256(h+d).digest(); n+=1\n"
      "print(m.hexdigest(), h.hex(), n)\"");
  ASSERT_EQ(py_status, 0) << py;
  EXPECT_EQ(py.substr(0, 64), encoding::HexEncode(encoding::ByteView(e.ManifestSHA256)));
  EXPECT_EQ(py.substr(65, 64), encoding::HexEncode(encoding::ByteView(e.CommittedBatchesSHA256)));
  // There are at least 305 entries: 300 files, the folders install, save, save/world and log, and
  // the root. At 128 a batch that takes three, such as 128 + 128 + 49.
  EXPECT_GE(std::stoi(py.substr(130)), 3) << "at most 128 entries a batch";
  // next_ordinal is the first ordinal after the batch, so the difference is the number of entries
  // in it.
  EXPECT_EQ(sql("SELECT max(next_ordinal-first_ordinal) <= 128 FROM instance_directory_deletion_batches_v2"), "1\n");
  EXPECT_EQ(sql("SELECT json_extract(CAST(entry_json AS TEXT),'$.relative') FROM instance_directory_deletion_entries_v2 "
                "ORDER BY ordinal DESC LIMIT 1"),
            ".\n")
      << "the root goes last";

  // The stored result is returned again; nothing runs twice.
  auto again = dispatcher_->Dispatch(Background(), command());
  ASSERT_FALSE(again.Err) << again.Err.Message();
  ASSERT_TRUE(again.Outcome.Result);
  EXPECT_EQ(again.Outcome.Result->InstanceDeletionResult, r.InstanceDeletionResult);
  EXPECT_EQ(controller_->stops, 1);
}

TEST_F(DirectoryDeletionTest, RefusesATreeItCannotProveBeforeAnythingGoes) {
  // Each case plants one object and takes it away again, so the next starts from the plain tree.
  // The second hard link has its other name outside the root, so the link count of install/f1 is
  // what gives it away.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> undo;
  } cases[] = {
      {"a symbolic link", [&] { fsys::create_symlink(managed_ / "instances" / "other", root_ / "save" / "link"); },
       [&] { fsys::remove(root_ / "save" / "link"); }},
      {"a second hard link", [&] { fsys::create_hard_link(root_ / "install" / "f1", managed_ / "hard"); },
       [&] { fsys::remove(managed_ / "hard"); }},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo((root_ / "log" / "pipe").c_str(), 0600), 0); },
       [&] { fsys::remove(root_ / "log" / "pipe"); }},
  };
  // One command: a refused run froze nothing, so the next enumerates anew.
  const Command c = command();
  // The executor is called directly below, without the dispatcher, so the command has to be put
  // into the journal by hand.
  ASSERT_TRUE(Accept(journal(), Background(), c));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.plant();
    // Taken after planting, so the comparison shows what the run did and not what the case added.
    const auto before = digests({root_});
    // With a null execution the observer publishes no checkpoint and authority holds, which leaves
    // the tree itself as the reason to refuse.
    auto r = executor_->Execute(Background(), nullptr, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(directoryFailureReason(r.error()), "UNSAFE_PATH") << r.error().Message();
    EXPECT_EQ(digests({root_}), before) << "nothing is removed";
    EXPECT_EQ(sql("SELECT count(*) FROM instance_directory_deletion_entries_v2"), "0\n") << "nothing is frozen";
    k.undo();
  }
}

TEST_F(DirectoryDeletionTest, AFileRewrittenAfterItsBatchWasJournaledStaysAndTheSameBatchIsAppliedAgain) {
  // The first run stops right after its first batch was journaled, before
  // any entry of it is touched.
  guard_->interrupt = [this] {
    return sql("SELECT count(*) FROM instance_directory_deletion_batches_v2") != "0\n";
  };
  auto first = dispatcher_->Dispatch(Background(), command());
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(digests({root_}).size(), 300u) << "nothing of the batch was removed";
  auto record = stored();
  ASSERT_TRUE(record) << record.error().Message();
  auto prepared = directoryPreparedBatch(journal(), Background(), kCommandID, *record);
  // Two tests in one: the read succeeded, and it found a batch that is prepared but not committed.
  ASSERT_TRUE(prepared && *prepared);
  const std::uint64_t first_ordinal = (*prepared)->First;
  auto entries = directoryEntries(journal(), Background(), kCommandID, *record);
  ASSERT_TRUE(entries) << entries.error().Message();
  const fsys::path victim = root_ / (*entries)[first_ordinal].Relative;
  // The rewrite below needs a regular file. Post order alone does not promise one in first place,
  // since the empty log folder has no children to come before it.
  ASSERT_FALSE((*entries)[first_ordinal].Directory);

  // Same size, same time, other content: only the digest tells.
  const std::string original = read(victim);
  std::string other = original;
  // Changes one byte and keeps the length; a file that already begins with x gets y, so the
  // content differs either way.
  other[0] = other[0] == 'x' ? 'y' : 'x';
  const fsys::path stamp = dir_.path() / "stamp";
  // cp -p carries the file's times over to a stamp outside the root, from which touch -r can set
  // them again after each write.
  ASSERT_EQ(test::RunCommand("cp -p '" + victim.string() + "' '" + stamp.string() + "'").first, 0);
  write(victim, other);
  ASSERT_EQ(test::RunCommand("touch -r '" + stamp.string() + "' '" + victim.string() + "'").first, 0);
  guard_->interrupt = nullptr;
  auto changed = dispatcher_->Dispatch(Background(), command());
  ASSERT_TRUE(changed.Err);
  // The failure carries two things at once: the reason code found here, and the journal error it
  // unwraps to, checked next.
  EXPECT_EQ(directoryFailureReason(changed.Err), "FILE_CHANGED") << changed.Err.Message();
  EXPECT_TRUE(Is(changed.Err, ErrJournalCorrupt));
  // Not deleted: it waits whole in its quarantine beside its old place.
  const fsys::path body =
      victim.parent_path() / directoryQuarantineName(kCommandID, first_ordinal) / "body";
  EXPECT_EQ(read(body), other) << "a file that is not what was digested is never removed";

  // Put back as it was digested, the same journaled batch finishes the
  // deletion: no second prepared row was written.
  write(body, original);
  ASSERT_EQ(test::RunCommand("touch -r '" + stamp.string() + "' '" + body.string() + "'").first, 0);
  auto done = dispatcher_->Dispatch(Background(), command());
  ASSERT_FALSE(done.Err) << done.Err.Message();
  ASSERT_TRUE(done.Outcome.Result);
  EXPECT_EQ(done.Outcome.Result->State, 1u);
  EXPECT_FALSE(fsys::exists(root_));
  // A batch journaled a second time would repeat its first_ordinal, and the two counts would
  // differ.
  EXPECT_EQ(sql("SELECT count(*)=count(DISTINCT first_ordinal) FROM instance_directory_deletion_batches_v2"), "1\n");
  // Three dispatches reached the deletion: the interrupted one, the one that met the changed file
  // and the one that finished.
  EXPECT_EQ(sql("SELECT attempt FROM instance_directory_deletions_v2"), "3\n") << "one more attempt a run";
}

TEST_F(DirectoryDeletionTest, ARootThatNeverExistedIsProvedAbsent) {
  fsys::remove_all(root_);
  // Takes the parent folder away as well, the neighbour instance included, so absence has to be
  // proved from the storage root.
  fsys::remove_all(managed_ / "instances");
  auto got = dispatcher_->Dispatch(Background(), command());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->InstanceDeletionResult);
  const auto& deletion = *got.Outcome.Result->InstanceDeletionResult;
  ASSERT_TRUE(deletion.RootAbsenceEvidence);
  EXPECT_FALSE(deletion.DirectoryEvidence);
  // An absent root leaves no deletion record, so there are no entries or batches behind this
  // evidence.
  EXPECT_EQ(sql("SELECT count(*) FROM instance_directory_deletions_v2"), "0\n");
  // Without its parent folder, the storage root stands for it, named by the
  // deletion's own identity of a directory it holds.
  auto identity = directoryRootIdentity(Background(), *layout_, managed_.string());
  ASSERT_TRUE(identity);
  EXPECT_EQ(deletion.RootAbsenceEvidence->ParentIdentitySHA256, crypto::Sha256Sum(*identity));
  // Ties the proof to one host, one instance and the directory that was examined, so evidence for
  // another instance would give a different digest.
  EXPECT_EQ(deletion.RootAbsenceEvidence->TargetBindingSHA256,
            crypto::Sha256Sum("quillbrook/creation-root/" + std::string(kHost) + "/" + std::string(kInstance) + "/" +
                              *identity));
  // The process is still stopped once, even though there are no files to remove.
  EXPECT_EQ(controller_->stops, 1);
}

// After the server acknowledged a verified deletion of an instance on
// custom storage, the deletion owes the clean-up of the custom root until
// its record is marked directory-deleted or released; a record a retained
// dataset refers to stays, marked.
TEST_F(DirectoryDeletionTest, AnAcknowledgedDeletionOwesItsStorageCleanUpUntilTheRecordIsReleased) {
  // The short way to a verified deletion: with the root already gone the command succeeds on proof
  // of absence, and the test can turn to what follows it.
  fsys::remove_all(root_);
  auto got = dispatcher_->Dispatch(Background(), command());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // The binding is written straight into the journal, which makes this instance one with custom
  // storage.
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_storage_bindings(instance_id,host_id,sequence,state,record_json) "
                   "VALUES(?,?,1,'BOUND','{}')",
                   kInstance, kHost);
  }));
  auto owed = AcknowledgedLocalDeletions(journal(), Background(), kHost);
  ASSERT_TRUE(owed);
  EXPECT_TRUE(owed->empty()) << "not before the acknowledgement";
  ASSERT_FALSE(MarkAcknowledged(journal(), Background(), kCommandID, T0() + std::chrono::hours(1)));
  owed = AcknowledgedLocalDeletions(journal(), Background(), kHost);
  ASSERT_TRUE(owed);
  EXPECT_EQ(*owed, std::vector<std::string>{std::string(kCommandID)});

  // A retained dataset keeps the record, marked; without one it goes.
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_storage_retained(dataset_id,instance_id) VALUES('d1',?)", kInstance);
  }));
  // Releasing succeeds while a dataset still refers to the record, but it only sets
  // directory_deleted; the row itself stays.
  ASSERT_FALSE(ReleaseVerifiedDeletedInstanceStorage(journal(), Background(), kCommandID));
  EXPECT_EQ(sql("SELECT directory_deleted FROM instance_storage_bindings"), "1\n");
  owed = AcknowledgedLocalDeletions(journal(), Background(), kHost);
  ASSERT_TRUE(owed);
  EXPECT_TRUE(owed->empty()) << "a marked record owes nothing more";
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("DELETE FROM instance_storage_retained");
  }));
  // The same call again, now without a reference, removes the row; a record already marked does
  // not stop it.
  ASSERT_FALSE(ReleaseVerifiedDeletedInstanceStorage(journal(), Background(), kCommandID));
  EXPECT_EQ(sql("SELECT count(*) FROM instance_storage_bindings"), "0\n");
  EXPECT_TRUE(ReleaseVerifiedDeletedInstanceStorage(journal(), Background(), "0190f5a2-4c1d-7b3e-8a9f-1000000000ff"))
      << "only a finished deletion releases a record";
}

// The clock stands still here, so after the first update the one-second throttle would skip the
// rest; force is true throughout to reach the percentage code.
TEST(DirectoryDeletionObserver, ProgressRunsFromTenToNinetyOverTheEntriesAndNeverFalls) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::DeleteInstance, std::string(kHost), 1, std::string(kCommandID));
  directoryDeletionRecord record;
  record.Attempt = 1;
  record.TotalEntries = 10;
  directoryDeletionObserver observer(nullptr, c, record, clock);
  // None of 10 entries are done: 10 + 80 * 0 = 10, which replaces the starting value of 1.
  ASSERT_FALSE(observer.update(Background(), "HASHING_BATCH", true));
  EXPECT_EQ(observer.highest(), 10);
  // Half of the entries gives 10 + 80 * 0.5 = 50; the empty phase leaves HASHING_BATCH in place.
  ASSERT_FALSE(observer.update(Background(), "", true, [](deletionwire::Progress& p) { p.CompletedEntries = 5; }));
  EXPECT_EQ(observer.highest(), 50) << "no bytes: the entries alone";
  ASSERT_FALSE(observer.update(Background(), "", true, [](deletionwire::Progress& p) { p.CompletedEntries = 10; }));
  EXPECT_EQ(observer.highest(), 90);
  ASSERT_FALSE(observer.update(Background(), "VERIFYING_ROOT", true));
  EXPECT_EQ(observer.highest(), 95);
  // The entries alone would now give 10, but the highest value so far is kept.
  ASSERT_FALSE(observer.update(Background(), "", true, [](deletionwire::Progress& p) { p.CompletedEntries = 0; }));
  EXPECT_EQ(observer.highest(), 95) << "never falls";
  // Issued in the future: observed times are its issue time, rounded up.
  EXPECT_EQ(observer.progress().ObservedAt, std::chrono::ceil<std::chrono::milliseconds>(c.IssuedAt));
  EXPECT_TRUE(Is(observer.update(Background(), "NOT_A_PHASE", true), ErrInvalidCommand));
  EXPECT_FALSE(observer.requireAuthority(Background())) << "without an execution authority holds";
}

TEST(DirectoryDeletionEntries, AListOutOfOrderOrWithDuplicatesIsCorrupt) {
  directoryDeletionRecord record;
  record.RootIdentity = "root";
  record.ParentIdentity = "parent";
  // The smallest list with a file, a folder and the root. Each ParentIdentity names the Identity
  // of the folder above, and the last entry must match the record's root and parent identities.
  const std::vector<directoryDeletionEntry> good = {
      {.Relative = "a/f", .Identity = "f", .ParentIdentity = "a", .Size = 3},
      {.Relative = "a", .Identity = "a", .ParentIdentity = "root", .Directory = true},
      {.Relative = ".", .Identity = "root", .ParentIdentity = "parent", .Directory = true},
  };
  EXPECT_FALSE(validateDirectoryEntries(good, record));
  struct Case {
    const char* name;
    std::function<void(std::vector<directoryDeletionEntry>&)> spoil;
  } cases[] = {
      {"root not last", [](auto& l) { std::swap(l[1], l[2]); }},
      {"a child after its folder", [](auto& l) { std::swap(l[0], l[1]); }},
      {"a duplicate path", [](auto& l) { l[1].Relative = "a/f"; }},
      {"a folder with a size", [](auto& l) { l[1].Size = 1; }},
      {"another parent identity", [](auto& l) { l[0].ParentIdentity = "b"; }},
      {"a path that climbs", [](auto& l) { l[0].Relative = "../f"; }},
  };
  // Each case spoils a fresh copy of the good list, so the changes do not add up. The error kind
  // alone is compared, so a case does not show which of the rules caught it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto list = good;
    k.spoil(list);
    EXPECT_TRUE(Is(validateDirectoryEntries(list, record), ErrJournalCorrupt));
  }
}

}  // namespace
}  // namespace qb::gamehost::deletion
