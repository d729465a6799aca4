#include "gamehost/data/storageroot/migration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/data/storageroot/relocation.h"
#include "platform/protected_folder.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::storageroot {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kHost = "host-a";

void writeFile(const stdfs::path& p, std::string_view body) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A progress sink that keeps every checkpoint and can fail or cancel on a
// chosen one.
class recordingProgress final : public MigrationProgress {
 public:
  std::optional<Checkpoint> PriorCheckpoint() override { return prior; }
  Error SaveCheckpoint(const Context&, const Checkpoint& c) override {
    saved.push_back(c);
    if (onSave) return onSave(c);
    return {};
  }
  sync::Signal StorageRootCancelWindow() override { return cancel; }

  std::optional<Checkpoint> prior;
  std::vector<Checkpoint> saved;
  std::function<Error(const Checkpoint&)> onSave;
  sync::Signal cancel;
};

// A migration world under one folder: the managed root "old" (with the
// journal in its state folder), the candidate "new", a seeded state row and
// a desired snapshot without instances.
struct world {
  stdfs::path base;
  std::string root;
  std::string candidate;
  std::unique_ptr<Journal> journal;
  ManualClock clock{fixtures::T0()};
  CandidateRegistry candidates{clock};
  std::shared_ptr<const DirectoryLayout> layout;
  int rebinds = 0;
  std::vector<std::string> hardened;  // identities of the folders hardened
  std::function<void(std::string_view step)> step = [](std::string_view) {};

  explicit world(stdfs::path at) : base(std::move(at)) {
    root = (base / "old").string();
    candidate = (base / "new").string();
    stdfs::create_directories(base / "old/state");
  }

  Error open() {
    journal = QB_TRY(OpenJournal(Background(), JournalLocation{root + "/state/gamehost.db"}, {.clock = &clock}));
    auto current = LoadStorageRootState(*journal, Background());
    if (!current) {
      StorageRootState seed;
      seed.RootID = "local-default";
      seed.Revision = 1;
      seed.Path = root;
      seed.Identity = QB_TRY(DirectoryIdentity(root));
      current = QB_TRY(EnsureStorageRootState(*journal, Background(), seed));
      QB_CHECK(SaveDesired(*journal, Background(), fixtures::MakeDesired(std::string(kHost), 1)));
    }
    return openLayout(*current);
  }

  Error openLayout(const StorageRootState& row) {
    auto opened = QB_TRY(OpenDirectoryLayout(Background(), {"local-default", row.Revision},
                                             newManagedDirectoryPlatform(row.Path, row.Identity)));
    layout = std::make_shared<const DirectoryLayout>(std::move(opened));
    return {};
  }

  MigrationHost host() {
    MigrationHost h;
    h.journal = journal.get();
    h.candidates = &candidates;
    h.clock = &clock;
    h.layout = [this] { return layout; };
    h.serviceRoot = [] { return std::string(); };
    h.hardenCandidate = [this](const fs::Dir& candidate) -> Error {
      hardened.push_back(*DirectoryIdentityOf(candidate));
      step("harden");
      return {};
    };
    h.rootIdentity = [](const std::string& path) { return DirectoryIdentity(path); };
    h.openManagedLayout = [this](const Context&, const StorageRootState& row, const fs::Dir& root)
        -> Result<std::shared_ptr<const DirectoryLayout>> {
      step("open");
      const std::string held = QB_TRY(DirectoryIdentityOf(root));
      if (!SameDirectoryIdentity(row.Identity, held)) return Fail(ErrUnsafeStorageRoot);
      auto opened = QB_TRY(OpenDirectoryLayoutAt({"local-default", row.Revision}, {row.Path, row.Identity},
                                                 newManagedDirectoryPlatform(row.Path, row.Identity)));
      return std::make_shared<const DirectoryLayout>(std::move(opened));
    };
    h.rebindManagedLayout = [this](std::shared_ptr<const DirectoryLayout> next) -> Error {
      ++rebinds;
      layout = std::move(next);
      step("rebind");
      return {};
    };
    h.migrateRepositoryAuthorization = [this](const Context&) -> Error {
      step("repository");
      return {};
    };
    h.requireIdle = [](const Context&, std::string_view) -> Error { return {}; };
    return h;
  }

  Command command(const RegisteredCandidate& c, std::string id = "cmd-migrate") {
    Command cmd = fixtures::MakeCommand(CommandType::ChangeStorageRoot, std::string(kHost), 1, std::move(id),
                                       std::string(kHost));
    cmd.Payload = StorageRootChangePayload{c.ID, c.Revision};
    return cmd;
  }

  RegisteredCandidate registerCandidate() {
    stdfs::create_directories(candidate);
    return candidates.Register(candidate, *DirectoryIdentity(candidate));
  }
};

// The saves of the world: path below the root -> content.
std::map<std::string, std::string> plantSaves(const std::string& root) {
  std::map<std::string, std::string> saves = {
      {"instances/inst-1/save/world/level.dat", std::string(300000, 'a') + "end"},
      {"instances/inst-1/save/world/region/r.0.0.mca", std::string(70000, 'r')},
      {"instances/inst-1/config/server.properties", "motd=hello\n"},
      {"instances/inst-2/save/Pal/Level.sav", std::string(120000, 'p')},
      {"backups/inst-1/b-1.zip", std::string(50000, 'z')},
      {"repository/index.json", "{}"},
  };
  for (const auto& [rel, body] : saves) writeFile(stdfs::path(root) / rel, body);
  return saves;
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(w_.open()); }
  test::TempDir dir_;
  world w_{dir_.path()};
  recordingProgress progress_;
  Context ctx_ = Background();
};

TEST_F(MigrationTest, MovesTheTreesCommitsAndCleansTheOldRoot) {
  auto saves = plantSaves(w_.root);
  writeFile(stdfs::path(w_.root) / "staging/job-1/part", "partial");
  writeFile(stdfs::path(w_.root) / "user-notes.txt", "mine");
  auto result = migrateStorageRoot(ctx_, w_.host(), progress_, w_.command(w_.registerCandidate()));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Succeeded()) << result->Code;
  auto row = LoadStorageRootState(*w_.journal, ctx_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "READY");
  EXPECT_EQ(row->Path, w_.candidate);
  EXPECT_EQ(row->Revision, 2u);
  EXPECT_TRUE(row->PendingOldPath.empty());
  EXPECT_EQ(w_.rebinds, 1);
  EXPECT_EQ(w_.layout->RootIdentity().first, w_.candidate);
  for (const auto& [rel, body] : saves) {
    std::ifstream in(stdfs::path(w_.candidate) / rel, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << rel;
  }
  for (std::string_view gone : {"instances", "backups", "repository", "retained", "staging"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::path(w_.root) / gone)) << gone;
  }
  EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "user-notes.txt"));
  EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "state/gamehost.db"));

  std::vector<std::pair<std::string, int>> stages;
  for (const Checkpoint& c : progress_.saved) stages.emplace_back(c.StageKey, c.Progress);
  const std::vector<std::pair<std::string, int>> want = {{"COPY", 10},   {"COPY", 25},   {"COPY", 40},
                                                         {"COPY", 55},   {"VERIFY", 75}, {"VERIFY", 85},
                                                         {"SWITCH", 90}};
  EXPECT_EQ(stages, want) << "backups, instances and repository exist; retained does not";
  EXPECT_TRUE(progress_.saved.back().Irreversible);
  EXPECT_EQ(progress_.saved.front().StateSHA256, migrationCheckpointDigest("cmd-migrate", "COPY", 1, 10));

  auto again = migrateStorageRoot(ctx_, w_.host(), progress_, w_.command(w_.registerCandidate(), "cmd-2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, "STORAGE_ROOT_UNSAFE") << "the candidate is now the current root";
}

TEST_F(MigrationTest, RefusalsLeaveTheOldRootAndTheRowUntouched) {
  plantSaves(w_.root);
  struct Case {
    const char* name;
    std::function<Command()> prepare;
    const char* code;
    ErrorCategory category;
  };
  const std::vector<Case> cases = {
      {"unknown candidate", [&] { return w_.command({"cand-99", 1}); }, "STORAGE_ROOT_CANDIDATE_STALE", 3},
      {"another revision", [&] { auto c = w_.registerCandidate(); ++c.Revision; return w_.command(c); },
       "STORAGE_ROOT_CANDIDATE_STALE", 3},
      {"not empty", [&] { auto c = w_.registerCandidate(); writeFile(stdfs::path(w_.candidate) / "x", "1"); return w_.command(c); },
       "STORAGE_ROOT_UNSAFE", 1},
      // The old folder is kept until the new one exists: a freed inode number
      // may be handed straight to the next directory, and the replacement
      // would then carry the registered identity.
      {"replaced candidate", [&] {
         auto c = w_.registerCandidate();
         stdfs::rename(w_.candidate, w_.candidate + ".old");
         stdfs::create_directories(w_.candidate);
         stdfs::remove_all(w_.candidate + ".old");
         return w_.command(c);
       },
       "STORAGE_ROOT_UNSAFE", 1},
      {"inside the root", [&] { auto p = w_.root + "/inner"; stdfs::create_directories(p); return w_.command(w_.candidates.Register(p, *DirectoryIdentity(p))); },
       "STORAGE_ROOT_UNSAFE", 1},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(w_.candidate);
    Command cmd = c.prepare();
    auto r = migrateStorageRoot(ctx_, w_.host(), progress_, cmd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Category, c.category) << c.name;
    EXPECT_EQ(LoadStorageRootState(*w_.journal, ctx_)->State, "READY") << c.name;
    EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "instances/inst-1/save/world/level.dat")) << c.name;
  }
  MigrationHost busy = w_.host();
  busy.requireIdle = [](const Context&, std::string_view) { return Error::New("instance inst-1 is not stopped"); };
  auto r = migrateStorageRoot(ctx_, busy, progress_, w_.command(w_.registerCandidate()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "HOST_NOT_IDLE");
}

TEST_F(MigrationTest, CancelAndFailuresBeforeTheSwitchAreUndone) {
  plantSaves(w_.root);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    TerminalState state;
    const char* code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"cancel before the copy", [&] { progress_.cancel.Close(); }, TerminalCanceled,
       "STORAGE_ROOT_MIGRATION_CANCELED", false},
      {"cancel during the copy",
       [&] { progress_.onSave = [&](const Checkpoint& c) -> Error { if (c.Progress == 25) progress_.cancel.Close(); return {}; }; },
       TerminalCanceled, "STORAGE_ROOT_MIGRATION_CANCELED", false},
      {"a per-tree save canceled",
       [&] { progress_.onSave = [](const Checkpoint& c) -> Error { return c.Progress == 40 ? ErrStorageRootMigrationCanceled : Error{}; }; },
       TerminalCanceled, "STORAGE_ROOT_MIGRATION_CANCELED", false},
      {"VERIFY 75 not saved",
       [&] { progress_.onSave = [](const Checkpoint& c) -> Error { return c.Progress == 75 ? ErrStorageRootMigrationCanceled : Error{}; }; },
       TerminalFailed, "STORAGE_ROOT_MIGRATION_FAILED", true},
      {"SWITCH not saved",
       [&] { progress_.onSave = [](const Checkpoint& c) -> Error { return c.Irreversible ? Error::New("disk full") : Error{}; }; },
       TerminalFailed, "STORAGE_ROOT_MIGRATION_FAILED", false},
      {"finalize blocked",
       [&] { progress_.onSave = [&](const Checkpoint& c) -> Error { if (c.Irreversible) writeFile(stdfs::path(w_.candidate) / "backups/x", "1"); return {}; }; },
       TerminalFailed, "STORAGE_ROOT_MIGRATION_FAILED", true},
  };
  for (const Case& c : cases) {
    progress_ = recordingProgress();
    stdfs::remove_all(w_.candidate);
    Command cmd = w_.command(w_.registerCandidate());
    c.arrange();
    auto r = migrateStorageRoot(ctx_, w_.host(), progress_, cmd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->State, c.state) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Retryable, c.retryable) << c.name;
    auto row = LoadStorageRootState(*w_.journal, ctx_);
    EXPECT_EQ(row->State, "READY") << c.name;
    EXPECT_EQ(row->Path, w_.root) << c.name;
    EXPECT_FALSE(stdfs::exists(stdfs::path(w_.candidate) / ".qb-migration")) << c.name;
    EXPECT_FALSE(stdfs::exists(stdfs::path(w_.candidate) / "instances")) << c.name;
    EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "instances/inst-1/save/world/level.dat")) << c.name;
  }
  // A run that recorded SWITCH before writes no earlier checkpoint again.
  progress_ = recordingProgress();
  stdfs::remove_all(w_.candidate);
  progress_.prior = fixtures::MakeCheckpoint("SWITCH", 90, fixtures::T0(), true);
  auto r = migrateStorageRoot(ctx_, w_.host(), progress_, w_.command(w_.registerCandidate()));
  ASSERT_TRUE(r && r->Succeeded());
  ASSERT_EQ(progress_.saved.size(), 1u);
  EXPECT_EQ(progress_.saved[0].StageKey, "SWITCH");
}

// With mod management, its relocation guard is asked once the leases are
// held and again once the row is marked, and the desired state must still
// be the one the leases were taken for; every refusal leaves the row READY,
// the old root whole and the candidate without the move's trees.
TEST_F(MigrationTest, TheModGuardAndTheDesiredStateHoldTheMoveBeforeAndAfterTheMark) {
  plantSaves(w_.root);
  struct Case {
    const char* name;
    int refuseAtCall;       // the guard's call that refuses (0: none)
    bool desiredChanges;    // a new desired state arrives during the checks
    const char* code;
    ErrorCategory category;
    bool retryable;
    int calls;              // the guard's calls in all
  };
  const std::vector<Case> cases = {
      {"refused with the leases held", 1, false, "MOD_STORAGE_ROOT_PROTECTED", 3, false, 1},
      {"refused after the mark", 2, false, "MOD_STORAGE_ROOT_PROTECTED", 3, false, 2},
      {"desired state moved on", 0, true, "STORAGE_ROOT_CANDIDATE_STALE", 1, true, 1},
      {"allowed", 0, false, "", 0, false, 2},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(w_.candidate);
    progress_ = recordingProgress();
    int calls = 0;
    MigrationHost host = w_.host();
    host.modRelocation = MigrationHost::ModRelocation{
        .check = [&](const Context&, std::string_view id) -> Error {
          EXPECT_EQ(id, kHost);
          return ++calls == c.refuseAtCall ? Error::New("mod roots unprotected") : Error{};
        },
        .denied = [](const Error&) {
          return MigrationOutcome{.State = TerminalFailed, .Category = 3, .Code = "MOD_STORAGE_ROOT_PROTECTED"};
        }};
    const std::uint64_t desired = guardSnapshots(*w_.journal, ctx_, kHost)->first.Revision;
    if (c.desiredChanges) {
      w_.step = [&](std::string_view step) {
        if (step == "harden") ASSERT_FALSE(SaveDesired(*w_.journal, ctx_, fixtures::MakeDesired(std::string(kHost), desired + 1)));
      };
    }
    auto r = migrateStorageRoot(ctx_, host, progress_, w_.command(w_.registerCandidate()));
    w_.step = [](std::string_view) {};
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Category, c.category) << c.name;
    EXPECT_EQ(r->Retryable, c.retryable) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    auto row = LoadStorageRootState(*w_.journal, ctx_);
    EXPECT_EQ(row->State, "READY") << c.name;
    if (r->Succeeded()) break;  // the root moved: the last case
    EXPECT_EQ(row->Path, w_.root) << c.name;
    EXPECT_TRUE(progress_.saved.empty()) << c.name << ": nothing was copied";
    EXPECT_FALSE(stdfs::exists(stdfs::path(w_.candidate) / ".qb-migration")) << c.name;
    EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "instances/inst-1/save/world/level.dat")) << c.name;
  }
  // A guard without its denial is no guard: the move is refused outright.
  MigrationHost half = w_.host();
  half.modRelocation = MigrationHost::ModRelocation{.check = [](const Context&, std::string_view) { return Error{}; },
                                                    .denied = nullptr};
  auto r = migrateStorageRoot(ctx_, half, progress_, w_.command(w_.registerCandidate(), "cmd-half"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "STORAGE_ROOT_UNAVAILABLE");
}

// A user who owns a parent of the candidate swaps it for a link to another
// folder while the copy runs, then cancels: the undo must not follow the
// link and discard the managed trees of the folder it now leads to; it
// discards the residue in the candidate it holds, wherever that now is.
TEST_F(MigrationTest, AnUndoDiscardsInTheHeldCandidateNotWhereASwappedParentLeads) {
  constexpr uid_t kUser = 60001;
  plantSaves(w_.root);
  stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::others_exec);
  const stdfs::path home = dir_.path() / "home";
  stdfs::create_directories(home / "mid");
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown((home / "mid").c_str(), kUser, kUser), 0);
  // A root-owned stand-in for a live root, shaped like the candidate.
  const stdfs::path live = dir_.path() / "live";
  for (std::string_view tree : {"instances", "backups", "repository", "retained", ".qb-migration"}) {
    writeFile(live / "cand" / tree / "keep", "live");
  }
  stdfs::permissions(live, stdfs::perms::owner_all | stdfs::perms::others_exec);
  w_.candidate = (home / "mid/cand").string();
  Command cmd = w_.command(w_.registerCandidate());

  progress_.onSave = [&](const Checkpoint& c) -> Error {
    if (c.Progress != 25) return {};
    // The swap is the user's own, made with the user's rights only.
    auto [rc, out] = test::RunCommand("setpriv --reuid=60001 --regid=60001 --clear-groups sh -c 'mv " +
                                      (home / "mid").string() + " " + (home / "mid.orig").string() + " && ln -s " +
                                      live.string() + " " + (home / "mid").string() + "'");
    EXPECT_EQ(rc, 0) << out;
    progress_.cancel.Close();
    return {};
  };
  auto r = migrateStorageRoot(ctx_, w_.host(), progress_, cmd);
  ASSERT_TRUE(stdfs::is_symlink(home / "mid")) << "the swap took place";
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Code, "STORAGE_ROOT_MIGRATION_CANCELED");
  for (std::string_view tree : {"instances", "backups", "repository", "retained", ".qb-migration"}) {
    EXPECT_TRUE(stdfs::exists(live / "cand" / tree / "keep")) << tree;
    EXPECT_FALSE(stdfs::exists(home / "mid.orig/cand" / tree)) << tree << " left in the held candidate";
  }
  EXPECT_EQ(LoadStorageRootState(*w_.journal, ctx_)->State, "READY");
  EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / "instances/inst-1/save/world/level.dat"));

  // Start-up recovery of a row left MIGRATING towards that candidate
  // refuses the same way and leaves the stand-in whole.
  auto row = *LoadStorageRootState(*w_.journal, ctx_);
  ASSERT_TRUE(MarkStorageRootMigrating(*w_.journal, ctx_, row.Revision, w_.candidate,
                                       *DirectoryIdentity((home / "mid.orig/cand").string())));
  auto identity = [](const std::string& p) { return DirectoryIdentity(p); };
  EXPECT_TRUE(Is(discardMigrationResidue(identity, w_.candidate, *DirectoryIdentity((home / "mid.orig/cand").string())),
                 ErrUnsafeStorageRoot));
  auto recovered = RecoverStorageRootState(ctx_, *w_.journal, identity, *LoadStorageRootState(*w_.journal, ctx_));
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->State, "READY");
  for (std::string_view tree : {"instances", "backups", "repository", "retained", ".qb-migration"}) {
    EXPECT_TRUE(stdfs::exists(live / "cand" / tree / "keep")) << tree;
  }
}

TEST_F(MigrationTest, AnUndoThatCannotResetTheRowKeepsTheCandidatesTrees) {
  // The row moves on under the migration (as after a commit whose answer
  // was lost): the switch and the reset both fail on its revision, and the
  // trees placed in the candidate, which the row may name, stay whole.
  auto saves = plantSaves(w_.root);
  progress_.onSave = [&](const Checkpoint& c) -> Error {
    if (!c.Irreversible) return {};
    return w_.journal->Transact(ctx_, [](sqlite::Tx& tx) -> Error {
      return tx.Exec("UPDATE storage_root_state SET revision=revision+1 WHERE singleton=1");
    });
  };
  auto r = migrateStorageRoot(ctx_, w_.host(), progress_, w_.command(w_.registerCandidate()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("undo storage root migration"), std::string::npos) << r.error().Message();
  for (const auto& [rel, body] : saves) {
    EXPECT_TRUE(stdfs::exists(stdfs::path(w_.candidate) / rel)) << rel;
    EXPECT_TRUE(stdfs::exists(stdfs::path(w_.root) / rel)) << rel;
  }
}

TEST_F(MigrationTest, RecoveryFinishesACommittedMoveAndRefusesADriftedOldRoot) {
  plantSaves(w_.root);
  MigrationHost h = w_.host();
  // The clean-up fails after the switch: the command still succeeds, the row
  // waits CLEANUP_REQUIRED and refuses further moves until a start-up cleans.
  h.migrateRepositoryAuthorization = [](const Context&) { return Error::New("repository unreachable"); };
  auto r = migrateStorageRoot(ctx_, h, progress_, w_.command(w_.registerCandidate()));
  ASSERT_TRUE(r && r->Succeeded());
  auto row = *LoadStorageRootState(*w_.journal, ctx_);
  EXPECT_EQ(row.State, "CLEANUP_REQUIRED");
  auto refused = migrateStorageRoot(ctx_, w_.host(), progress_, w_.command(w_.registerCandidate(), "cmd-2"));
  EXPECT_EQ(refused->Code, "STORAGE_ROOT_CLEANUP_REQUIRED");

  auto identity = [](const std::string& p) { return DirectoryIdentity(p); };
  auto recovered = RecoverStorageRootState(ctx_, *w_.journal, identity, row);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->State, "READY");
  EXPECT_FALSE(stdfs::exists(stdfs::path(w_.root) / "instances"));

  // A pending root replaced by another folder of the same name is left alone.
  StorageRootState drifted = *recovered;
  ASSERT_TRUE(MarkStorageRootMigrating(*w_.journal, ctx_, drifted.Revision, w_.root + "-x", "id-x"));
  ASSERT_TRUE(CommitStorageRootSwitch(*w_.journal, ctx_, drifted.Revision, w_.root + "-x", "id-x"));
  drifted = *LoadStorageRootState(*w_.journal, ctx_);
  writeFile(stdfs::path(w_.candidate) / "instances/keep/save/a", "kept");
  stdfs::rename(w_.candidate, w_.candidate + "-moved");
  stdfs::create_directories(w_.candidate + "/instances/keep/save");
  writeFile(stdfs::path(w_.candidate) / "instances/keep/save/a", "kept");
  auto again = RecoverStorageRootState(ctx_, *w_.journal, identity, drifted);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "CLEANUP_REQUIRED");
  EXPECT_TRUE(stdfs::exists(stdfs::path(w_.candidate) / "instances/keep/save/a"));
}

// ---- crash test: a child runs the migration and is killed at every step;
// sha256sum finds every save whole at its old or new place and sqlite3 finds
// the journal whole.

// Reports: 1.. for each checkpoint saved and each step after the commit.
TEST(MigrationCrashChild, MigratesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  world w(setup->path);
  ASSERT_FALSE(w.open());
  std::int64_t n = 0;
  w.step = [&](std::string_view) { test::Report(setup->reports, ++n); };
  recordingProgress progress;
  progress.onSave = [&](const Checkpoint&) -> Error {
    test::Report(setup->reports, ++n);
    return {};
  };
  auto result = migrateStorageRoot(Background(), w.host(), progress, w.command(w.registerCandidate()));
  ASSERT_TRUE(result && result->Succeeded());
  test::Report(setup->reports, 1000);
}

std::map<std::string, std::string> sha256Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  auto [status, text] = test::RunCommand("cd '" + root.string() + "' && find . -type f -print0 | xargs -0 -r sha256sum");
  EXPECT_EQ(status, 0) << text;
  std::istringstream lines(text);
  std::string digest, path;
  while (lines >> digest >> path) out[path.substr(2)] = digest;
  return out;
}

TEST(MigrationCrash, EverySaveIsWholeAtItsOldOrNewPlaceAndTheNextStartRepairs) {
  // The digests of the saves as sha256sum sees them before any move.
  test::TempDir reference;
  auto saves = plantSaves((reference.path() / "tree").string());
  const auto want = sha256Tree(reference.path() / "tree");
  ASSERT_EQ(want.size(), saves.size());
  bool completed = false;
  for (int kill_after = 1; !completed && kill_after < 40; ++kill_after) {
    SCOPED_TRACE("killed after report " + std::to_string(kill_after));
    test::TempDir dir;
    {
      world w(dir.path());
      ASSERT_FALSE(w.open());
      plantSaves(w.root);
    }
    auto child = test::CrashChild::Start("MigrationCrashChild.MigratesUntilKilled", dir.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0;
    while (child.Read(k) && k < kill_after && k != 1000) {
    }
    test::Spin(kill_after * 997 % 5000);
    child.Kill();
    while (child.Read(k)) {
    }
    if (k == 1000) completed = true;

    // Every save is whole in the old root or in the new one.
    world w(dir.path());
    const auto old = sha256Tree(stdfs::path(w.root));
    const auto moved = sha256Tree(stdfs::path(w.candidate));
    for (const auto& [rel, digest] : want) {
      auto a = old.find(rel);
      auto b = moved.find(rel);
      const bool wholeOld = a != old.end() && a->second == digest;
      const bool wholeNew = b != moved.end() && b->second == digest;
      EXPECT_TRUE(wholeOld || wholeNew) << rel;
    }
    // The journal the kill interrupted is whole, as sqlite3 sees it.
    auto [checked, verdict] =
        test::RunCommand("sqlite3 '" + w.root + "/state/gamehost.db' 'PRAGMA integrity_check' 2>&1");
    EXPECT_EQ(checked, 0) << verdict;
    EXPECT_EQ(verdict, "ok\n");
    // The next start rolls the move back or finishes it, and the saves are
    // whole at the root the row names.
    ASSERT_FALSE(w.open());
    auto row = LoadStorageRootState(*w.journal, Background());
    ASSERT_TRUE(row);
    auto recovered =
        RecoverStorageRootState(Background(), *w.journal, [](const std::string& p) { return DirectoryIdentity(p); }, *row);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    EXPECT_EQ(recovered->State, "READY");
    EXPECT_TRUE(recovered->PendingOldPath.empty());
    const auto at = sha256Tree(stdfs::path(recovered->Path));
    for (const auto& [rel, digest] : want) {
      auto it = at.find(rel);
      EXPECT_TRUE(it != at.end() && it->second == digest) << rel << " at " << recovered->Path;
    }
    const std::string other = recovered->Path == w.root ? w.candidate : w.root;
    for (std::string_view tree : {".qb-migration", "instances", "backups", "repository"}) {
      EXPECT_FALSE(stdfs::exists(stdfs::path(other) / tree)) << tree << " left in " << other;
    }
  }
  EXPECT_TRUE(completed) << "a child ran to its end";
}

// ---- a user who owns a parent of a root swaps it for a link, as uid 60001
// with its own rights, at a chosen step of the move. The folder the link
// leads to belongs to another user (60002) and holds folders of the same
// leaf names; it must come out unchanged, and the move answers success only
// with every save at the root the row names.
namespace swaps {

constexpr unsigned kUser = 60001;
constexpr unsigned kOther = 60002;

std::string asUser(const std::string& script) {
  auto [rc, out] = test::RunCommand("setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                                    " --clear-groups sh -c '" + script + "' 2>&1");
  EXPECT_EQ(rc, 0) << script << ": " << out;
  return out;
}

// Every entry below root as independent tools see it: type, mode, owner,
// digest and access list.
std::string snapshot(const stdfs::path& root) {
  auto [rc, out] = test::RunCommand("cd '" + root.string() +
                                    "' && find . -printf '%p %y %m %u:%g\\n' | sort && "
                                    "find . -type f -print0 | sort -z | xargs -0 -r sha256sum && getfacl -R -p . 2>&1");
  EXPECT_EQ(rc, 0) << out;
  return out;
}

}  // namespace swaps

class SwappedParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::others_exec);
    home_ = dir_.path() / "home";
    for (const char* d : {"", "a", "b"}) {
      stdfs::create_directories(home_ / d);
      ASSERT_EQ(::chown((home_ / d).c_str(), swaps::kUser, swaps::kUser), 0);
    }
    // The other user's folders, shaped like the user's.
    victim_ = dir_.path() / "victim";
    for (const char* d : {"", "new1", "new2"}) {
      stdfs::create_directories(victim_ / d);
      ASSERT_EQ(::chown((victim_ / d).c_str(), swaps::kOther, swaps::kOther), 0);
      stdfs::permissions(victim_ / d, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                          stdfs::perms::others_exec);
    }
    writeFile(victim_ / "new1/theirs.txt", "theirs");
    ASSERT_EQ(::chown((victim_ / "new1/theirs.txt").c_str(), swaps::kOther, swaps::kOther), 0);
    ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(swaps::kUser) + ":rx '" + (victim_ / "new2").string() + "'").first, 0);
    before_ = swaps::snapshot(victim_);
    ASSERT_FALSE(w_.open());
    saves_ = plantSaves(w_.root);
  }

  // Swaps home/<parent> for a link to the victim folder, or puts it back.
  void swap(const char* parent) {
    const std::string p = (home_ / parent).string();
    swaps::asUser("mv " + p + " " + p + ".orig && ln -s " + victim_.string() + " " + p);
  }
  void restore(const char* parent) {
    const std::string p = (home_ / parent).string();
    swaps::asUser("rm " + p + " && mv " + p + ".orig " + p);
  }

  RegisteredCandidate candidateAt(const stdfs::path& path) {
    stdfs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), swaps::kUser, swaps::kUser), 0);
    w_.candidate = path.string();
    return w_.candidates.Register(w_.candidate, *DirectoryIdentity(w_.candidate));
  }

  // The move succeeded only with every save whole at the root the row names.
  void expectNoSuccessWithoutTheSaves(const Result<MigrationOutcome>& r) {
    auto row = LoadStorageRootState(*w_.journal, ctx_);
    ASSERT_TRUE(row);
    for (const auto& [rel, body] : saves_) {
      std::ifstream in(stdfs::path(row->Path) / rel, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << rel << " at " << row->Path;
    }
    if (r && r->Succeeded()) EXPECT_EQ(row->State, "READY");
    EXPECT_EQ(swaps::snapshot(victim_), before_) << "the other user's folder changed";
  }

  // A first move, into home/a/new1, without swaps: the live root is then a
  // folder below one the user can swap.
  void moveIntoTheUsersFolder() {
    RegisteredCandidate first = candidateAt(home_ / "a/new1");
    auto moved = migrateStorageRoot(ctx_, realHost(), progress_, w_.command(first, "cmd-1"));
    ASSERT_TRUE(moved && moved->Succeeded()) << (moved ? moved->Code : moved.error().Message());
    progress_ = recordingProgress();
  }

  // The real hardening, on what the migration hands over.
  MigrationHost realHost() {
    MigrationHost h = w_.host();
    h.hardenCandidate = [this](const fs::Dir& candidate) -> Error {
      w_.step("harden");
      return platform::ProtectOpenFolder(candidate.fd(), candidate.name());
    };
    return h;
  }

  test::TempDir dir_;
  world w_{dir_.path()};
  stdfs::path home_;
  stdfs::path victim_;
  std::string before_;
  std::map<std::string, std::string> saves_;
  recordingProgress progress_;
  Context ctx_ = Background();
};

// The candidate's parent is swapped once the candidate was opened, right
// before it is hardened, and stays swapped to the end: the hardening, the
// staging tree, the placed trees and the rebind all stay with the folder
// opened, and the other user's folder of the same name is left alone.
TEST_F(SwappedParentTest, TheMoveStaysInTheHeldCandidateWhenItsParentBecomesALink) {
  RegisteredCandidate c = candidateAt(home_ / "b/new2");
  w_.step = [&](std::string_view step) {
    if (step == "harden") swap("b");
  };
  auto r = migrateStorageRoot(ctx_, realHost(), progress_, w_.command(c));
  w_.step = [](std::string_view) {};
  EXPECT_EQ(swaps::snapshot(victim_), before_) << "the other user's folder changed";
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Succeeded()) << r->Code;
  EXPECT_EQ(w_.rebinds, 1) << "the host switched to the new root without looking its path up";
  auto row = LoadStorageRootState(*w_.journal, ctx_);
  EXPECT_EQ(row->State, "READY");
  restore("b");
  expectNoSuccessWithoutTheSaves(r);
  auto p = platform::InspectProtection(w_.candidate);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uid, 0u);
  EXPECT_EQ(p->mode, 0700u);
  EXPECT_FALSE(stdfs::exists(stdfs::path(w_.root) / "instances")) << "the old trees are cleaned";
}

// Swapped before the candidate is opened: the link is refused and nothing
// of the other user's is hardened.
TEST_F(SwappedParentTest, ACandidateReachedThroughALinkIsRefusedBeforeAnythingIsHardened) {
  RegisteredCandidate c = candidateAt(home_ / "b/new2");
  MigrationHost h = realHost();
  h.requireIdle = [&](const Context&, std::string_view) -> Error {
    swap("b");
    return {};
  };
  auto r = migrateStorageRoot(ctx_, h, progress_, w_.command(c));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Code, "STORAGE_ROOT_UNSAFE");
  EXPECT_TRUE(w_.hardened.empty());
  restore("b");
  expectNoSuccessWithoutTheSaves(r);
  EXPECT_EQ(LoadStorageRootState(*w_.journal, ctx_)->Path, w_.root);
}

// A second move, out of a root in the user's folder: the source's parent
// is swapped for a link while the trees are copied and put back before the
// switch. The copy must not take the other folder's emptiness for "nothing
// to copy" and the old trees must not be removed without their copies.
TEST_F(SwappedParentTest, TheCopyNeverReadsWhereASwappedSourceParentLeads) {
  ASSERT_NO_FATAL_FAILURE(moveIntoTheUsersFolder());
  RegisteredCandidate second = candidateAt(home_ / "b/new2");
  progress_.onSave = [&](const Checkpoint& cp) -> Error {
    if (cp.StageKey == "COPY" && cp.Progress == 10) swap("a");
    if (cp.StageKey == "VERIFY" && cp.Progress == 75) restore("a");
    return {};
  };
  auto r = migrateStorageRoot(ctx_, realHost(), progress_, w_.command(second, "cmd-2"));
  if (stdfs::is_symlink(home_ / "a")) restore("a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Succeeded()) << "the root was unreachable by its path during the copy";
  expectNoSuccessWithoutTheSaves(r);
  EXPECT_EQ(LoadStorageRootState(*w_.journal, ctx_)->Path, (home_ / "a/new1").string());
}

// The same second move with the source's parent swapped after the verified
// copy and left so: the old root is cleaned through the handle held since
// the check, so the host ends READY instead of CLEANUP_REQUIRED.
TEST_F(SwappedParentTest, TheOldRootIsCleanedThroughItsHeldHandleAfterTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(moveIntoTheUsersFolder());
  RegisteredCandidate second = candidateAt(home_ / "b/new2");
  progress_.onSave = [&](const Checkpoint& cp) -> Error {
    if (cp.Irreversible) swap("a");
    return {};
  };
  auto r = migrateStorageRoot(ctx_, realHost(), progress_, w_.command(second, "cmd-2"));
  ASSERT_TRUE(stdfs::is_symlink(home_ / "a"));
  restore("a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Succeeded()) << r->Code;
  auto row = LoadStorageRootState(*w_.journal, ctx_);
  EXPECT_EQ(row->State, "READY");
  EXPECT_EQ(row->Path, (home_ / "b/new2").string());
  EXPECT_FALSE(stdfs::exists(home_ / "a/new1/instances"));
  expectNoSuccessWithoutTheSaves(r);
}

}  // namespace
}  // namespace qb::gamehost::storageroot
