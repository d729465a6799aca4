/*
 * Runs the sealed content store over temporary directories, using an in-memory journal for the
 * basic rules and a real mod journal for recording, replay and retirement. The fixture lays out a
 * small tool tree whose manifest agrees with its files; tests seal it with copy, keep the
 * resulting seal, and hand that seal back inside a content row to read, inspect or plan. Opening a
 * store sweeps its container, so leftovers and damage are planted before open is called. Expected
 * digests come from the external sha256sum tool, not from the code being tested. The two tests
 * that race a directory exchange need root and are skipped otherwise.
 */
#include "desktop/service/workshop/workshop_contents.h"
#include "desktop/service/workshop/workshop_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
namespace domain = mm::domain;

// These strings are used in the target, in the item's folder path and in the manifest text, so the
// three agree only while all of them are built from the same constants.
constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kManifest = "987654321";
const domain::ID kInstance("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01");

// Every call builds an equal value, which lets tests compare targets taken at different times. The
// observation version 5 matters: the seal must repeat it, and a plan that names 6 is stale.
mm::modwire::WorkshopTarget target() {
  return mm::modwire::WorkshopTarget{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), *domain::NewDecimal(1), kApp,
                                  kItem, *domain::NewDecimal(5), ""};
}

// Creates missing parents and replaces what the file held, so it serves both to plant a file and
// to alter a sealed one.
void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The first 64 characters of the tool's output are the hex digest. The path is put between single
// quotes, so it may contain spaces but no single quote.
std::string sha256sum(const stdfs::path& p) {
  auto [status, out] = test::RunCommand("sha256sum '" + p.string() + "'");
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

// The recorded contents: a reference is recorded once a commit succeeded
// (or the test says the journal kept it), and retired by retireAndRemove.
class memoryContentJournal final : public workshopContentJournal {
 public:
  // Keyed by the reference's text. Sweep tests store empty contents here because the reclaim
  // answer looks only at the key.
  std::map<std::string, WorkshopContent> rows;
  std::set<std::string> retired;
  // References that the journal holds although their commit reported an error; they have no row,
  // so only HasWorkshopContentReference knows them.
  std::set<std::string> keptDespiteError;
  // Returned by every retirement; the empty default means success.
  Error retireError;

  Result<bool> HasWorkshopContentReference(const Context&, const domain::Digest& ref) override {
    return rows.contains(ref.String()) || keptDespiteError.contains(ref.String());
  }
  Result<bool> WorkshopContentReclaimable(const Context&, const domain::Digest& ref) override {
    // An unknown reference is reclaimable, which is what lets a sweep delete copies that no commit
    // recorded. A row protects its copy until the reference is also in the retired set.
    return !rows.contains(ref.String()) || retired.contains(ref.String());
  }
  Result<WorkshopContent> WorkshopContentForPlan(const Context&, const mm::modwire::Binding& binding,
                                                 const domain::ID& account, const domain::Decimal& session,
                                                 const WorkshopSeal& expected) override {
    for (const auto& [ref, row] : rows) {
      // The binding picks the row, and only then are account, session and seal compared. A known
      // binding with another seal is therefore stale, while an unknown binding is not found.
      if (row.Binding == binding) {
        if (row.AccountID != account || row.SessionRevision != session || !(row.Seal == expected)) {
          return Fail(domain::CodePlanStale.AsError());
        }
        return row;
      }
    }
    return Fail(domain::CodeNotFound.AsError());
  }
  Error RetireWorkshopContentReference(const Context&, const domain::Digest& ref) override {
    // The reference is noted before the error is returned, so a test can tell that a failing
    // retirement was attempted.
    retired.insert(ref.String());
    return retireError;
  }
};

// Gives each test its own temporary directory, source tree and journal. Stores opened here hold a
// pointer to the journal and callbacks into the fixture, so they must not outlive it.
class WorkshopContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = executor_dir("state");
    workspace = tmp.path() / "tool";
    item = workspace / "steamapps/workshop/content" / kApp / kItem;
    // The keys sort by byte as Info.json, Mods/a.pak, b.txt, because capitals come before lower
    // case. The sealed copy numbers its files in that order: slot 0 is Info.json, slot 1
    // Mods/a.pak and slot 2 b.txt.
    files = {{"Info.json", R"({"name":"pack"})"}, {"Mods/a.pak", std::string(5000, 'a')}, {"b.txt", "bee"}};
    std::int64_t total = 0;
    for (const auto& [path, text] : files) {
      put(item / path, text);
      // The sum is 15 + 5000 + 3 = 5018 bytes, and goes into the manifest below as the item's
      // size, so changing a file here keeps the two in step.
      total += static_cast<std::int64_t>(text.size());
    }
    put(workspace / "steamapps/workshop" / (std::string("appworkshop_") + kApp + ".acf"),
        std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") + kApp + "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" +
            kItem + "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" + std::to_string(total) + "\"\n\t\t\t\"manifest\"\t\t\"" +
            kManifest + "\"\n\t\t}\n\t}\n}\n");
  }

  // Store and journal directories come from the executor's own helper instead of a plain
  // create_directory, so that they are private ones.
  std::string executor_dir(const std::string& name) {
    auto made = mm::executor::ensureTestPrivateDirectory(ctx, tmp.path().string(), name, false);
    EXPECT_TRUE(made) << made.error().Message();
    return made.value_or("");
  }

  // Opens a store over the state directory, which also runs the sweep. Without an argument it uses
  // the in-memory journal and no instance storage; a failed opening is recorded as a test failure
  // and gives null, so callers assert the pointer before using it.
  std::unique_ptr<localWorkshopContents> open(workshopContentStorage storage = {},
                                             workshopContentJournal* records = nullptr) {
    auto store = newWorkshopContentsWithStorage(
        ctx, *fs::Dir::Open(state), records != nullptr ? records : &journal,
        [this](const Context&, const domain::ID&, std::uint64_t bytes) -> Result<workshopRelease> {
          // Each service-wide reservation is noted and its release counted, so a test can check
          // both the amount asked for and that it was given back.
          reserved.push_back(bytes);
          return workshopRelease([this] { ++released; });
        },
        std::move(storage));
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // The tree digest worked out by sha256sum: one line "path\tsize\tsha256\n"
  // per file in byte order of the path, hashed as a whole.
  std::string treeDigest() {
    std::string lines;
    for (const auto& [path, text] : files) {
      // Sizes come from the texts in the fixture and hashes from the files on disk; the map
      // already iterates in the byte order the digest needs.
      lines += path + "\t" + std::to_string(text.size()) + "\t" + sha256sum(item / path) + "\n";
    }
    // The list file lies beside the source tree, not in it, so it never becomes part of the item.
    const stdfs::path list = tmp.path() / "lines";
    put(list, lines);
    return sha256sum(list);
  }

  // The tool's tree as the seal hands it over: held.
  fs::Dir heldWorkspace() const {
    auto held = fs::Dir::Open(workspace.string());
    EXPECT_TRUE(held) << held.error().Message();
    return held ? std::move(*held) : fs::Dir();
  }

  // Seals the fixture's item with limits of 1 MiB and 100 files, well above its 5018 bytes and 3
  // files. The two errors choose where the copy fails: checkError before the commit, commitError
  // in it.
  Error copy(localWorkshopContents& store, WorkshopSeal* sealed, Error commitError = {}, Error checkError = {}) {
    return store.copy(
        ctx, kInstance, heldWorkspace(), target(), 1 << 20, 100, [&] { return checkError; },
        [&](const WorkshopSeal& seal) {
          *sealed = seal;
          // The row is added only when the commit reports success, so the journal and the commit's
          // answer agree. A test that needs them to differ passes its own commit.
          if (!commitError) journal.rows[seal.Reference.String()] = content(seal);
          return commitError;
        });
  }

  // Builds the row a journal would hold for the seal. Account, session and binding are fixed, so a
  // plan made from the same values matches it.
  WorkshopContent content(const WorkshopSeal& seal) {
    WorkshopContent c;
    c.Binding = binding;
    c.AccountID = domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a09");
    c.SessionRevision = *domain::NewDecimal(2);
    c.Target = target();
    c.Seal = seal;
    c.EventSeq = 3;
    return c;
  }

  // Collects every visited file by its path. On failure the map holds just the files visited
  // before the error, and err is overwritten even on success, so one variable can serve several
  // reads.
  std::map<std::string, std::string> readAll(localWorkshopContents& store, const WorkshopContent& c,
                                             Error* err = nullptr) {
    std::map<std::string, std::string> seen;
    Error e = store.read(ctx, c, [&](const std::string& path, std::int64_t size, mm::ports::Reader& r) -> Error {
      std::string text = QB_TRY(mm::executor::streamtest::readAll(r));
      // The announced size must equal the bytes the reader delivers; a difference fails the visit.
      if (static_cast<std::int64_t>(text.size()) != size) return Error::New("short visit");
      seen[path] = text;
      return {};
    });
    if (err != nullptr) *err = e;
    return seen;
  }

  Context ctx;
  test::TempDir tmp;
  std::string state;
  stdfs::path workspace, item;
  std::map<std::string, std::string> files;  // in byte order of the path
  memoryContentJournal journal;
  std::vector<std::uint64_t> reserved;
  int released = 0;
  mm::modwire::Binding binding{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02"), kInstance,
                            domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a03"),
                            domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a04"), 1, 7};
};

TEST(WorkshopContentLimits, ReservationAndLimits) {
  // 1073741824 data bytes, plus 1002 × (4096 + 1024) = 5130240 for 1000 files and two more, plus
  // 34603008 for 33 MiB, give 1113475072.
  EXPECT_EQ(workshopCopyReservation(1ull << 30, 1000, 4096), 1113475072u);
  mm::signing::AcquisitionBinding b;
  b.MaximumBytes = *domain::NewDecimal(900);
  b.MaximumFiles = *domain::NewDecimal(50);
  mm::integration::WorkshopCheckPolicy p;
  p.MaxDownloadBytes = 1000;
  p.MaxExpandedBytes = 800;
  p.MaxFiles = 60;
  // Bytes are the smallest of 900, 1000 and 800, files the smaller of 50 and 60. Here the policy
  // decides the bytes and the authorization the files.
  EXPECT_EQ(workshopLimits(b, p), std::make_pair(std::uint64_t{800}, std::uint64_t{50}));
  p.MaxFiles = 10;
  p.MaxExpandedBytes = 5000;
  // Now the roles are reversed: 900 from the authorization is below 1000 and 5000, and the
  // policy's 10 files are below 50.
  EXPECT_EQ(workshopLimits(b, p), std::make_pair(std::uint64_t{900}, std::uint64_t{10}));
}

TEST_F(WorkshopContentsTest, ACopyIsSealedReservedAndReadBack) {
  auto store = open();
  ASSERT_TRUE(store);
  int sealedNotices = 0;
  store->onSealed = [&] { ++sealedNotices; };
  WorkshopSeal seal;
  ASSERT_FALSE(copy(*store, &seal));
  // Validate returns an error, so false means that the reference is well formed.
  EXPECT_FALSE(seal.Reference.Validate());
  EXPECT_EQ(seal.SHA256.String(), treeDigest());
  EXPECT_EQ(seal.Manifest, kManifest);
  EXPECT_EQ(seal.ObservationVersion, target().ObservationVersion);
  EXPECT_EQ(seal.FileCount, 3u);
  EXPECT_EQ(seal.TotalBytes, 5000u + 3 + 15);
  const std::uint64_t cluster = *workshopClusterSize(*fs::Dir::Open(state));
  // One reservation is made, computed from the limits passed to copy and not from the item's real
  // size, since the space is claimed before the copying starts.
  EXPECT_EQ(reserved, (std::vector<std::uint64_t>{workshopCopyReservation(1 << 20, 100, cluster)}));
  // The reservation ends with the copy, also when it succeeds; it does not last as long as the
  // sealed directory.
  EXPECT_EQ(released, 1);

  const stdfs::path dir = stdfs::path(state) / "workshop-content" / seal.Reference.String();
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"0", "1", "2", "acf", "index.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter the sealed directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(sha256sum(dir / "1"), sha256sum(item / "Mods/a.pak"));  // in byte order of the path

  const WorkshopContent sealed = content(seal);
  Error err;
  EXPECT_EQ(readAll(*store, sealed, &err), files);
  EXPECT_FALSE(err) << err.Message();
  auto inspected = store->inspect(ctx, sealed, 1024);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(std::string(inspected->Info.begin(), inspected->Info.end()), files["Info.json"]);
  ASSERT_EQ(inspected->Files.size(), 3u);
  EXPECT_EQ(inspected->Files[1].Path.String(), "Mods/a.pak");
  EXPECT_EQ(inspected->Files[1].SHA256.String(), sha256sum(item / "Mods/a.pak"));
  // The description is 15 bytes, so a budget of 4 refuses it. The error carries both the domain
  // code and the specific cause, and callers may test for either.
  auto tight = store->inspect(ctx, sealed, 4);
  ASSERT_FALSE(tight);
  EXPECT_TRUE(domain::HasCode(tight.error(), domain::CodeInvalidInput));
  EXPECT_TRUE(Is(tight.error(), ErrWorkshopDescriptionBudgetExceeded));

  // A sealed copy changed afterwards is refused by its reader.
  put(dir / "2", "bea");
  readAll(*store, sealed, &err);
  EXPECT_TRUE(err);
}

TEST_F(WorkshopContentsTest, AnUncommittedCopyIsRemoved) {
  auto store = open();
  ASSERT_TRUE(store);
  const stdfs::path container = stdfs::path(state) / "workshop-content";
  WorkshopSeal seal;
  const Error refused = domain::CodePlanStale.AsError();
  // The commit would succeed here; the refusal comes from the check alone and must reach the
  // caller with its code.
  EXPECT_TRUE(domain::HasCode(copy(*store, &seal, {}, refused), domain::CodePlanStale));
  EXPECT_TRUE(stdfs::is_empty(container));

  const Error lost = Error::New("journal write failed");
  EXPECT_TRUE(Is(copy(*store, &seal, lost), lost));
  EXPECT_TRUE(stdfs::is_empty(container));
  // Both failed copies gave their reservation back.
  EXPECT_EQ(released, 2);

  // The journal kept the seal although the commit reported an error: the
  // copy stays, and the error is still returned.
  auto keep = [&](const WorkshopSeal& s) {
    // From here on the journal answers that it has the reference, although the caller is told that
    // the commit failed. Deleting the copy then would leave a recorded seal without its content.
    journal.keptDespiteError.insert(s.Reference.String());
    return lost;
  };
  Error err = store->copy(ctx, kInstance, heldWorkspace(), target(), 1 << 20, 100, [] { return Error(); }, keep);
  EXPECT_TRUE(Is(err, lost));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(container), stdfs::directory_iterator()), 1);
}

TEST_F(WorkshopContentsTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  auto store = open();
  ASSERT_TRUE(store);
  auto ok = [] { return Error(); };
  auto commit = [](const WorkshopSeal&) { return Error(); };
  const struct {
    const char* name;
    domain::ID instance;
    std::uint64_t bytes, files;
  } cases[] = {
      {"an invalid instance", domain::ID("not-an-id"), 10, 10},
      {"no bytes", kInstance, 0, 10},
      {"more bytes than 2^63-1", kInstance, 1ull << 63, 10},
      {"no files", kInstance, 10, 0},
      {"100001 files", kInstance, 10, 100001},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(domain::HasCode(store->copy(ctx, c.instance, heldWorkspace(), target(), c.bytes, c.files, ok, commit),
                                domain::CodeInvalidInput))
        << c.name;
  }
  // No case got as far as reserving space, so the arguments are checked first.
  EXPECT_TRUE(reserved.empty());

  // This reserve reports success but hands back an empty release function. Copy refuses that as a
  // failed write instead of carrying on with a reservation it cannot end.
  auto noRelease = newWorkshopContentsWithStorage(
      ctx, *fs::Dir::Open(state), &journal,
      [](const Context&, const domain::ID&, std::uint64_t) -> Result<workshopRelease> { return workshopRelease(); },
      {});
  ASSERT_TRUE(noRelease);
  EXPECT_TRUE(domain::HasCode((*noRelease)->copy(ctx, kInstance, heldWorkspace(), target(), 10, 10, ok, commit),
                              domain::CodeWriteFailed));
  // With neither a reserve function nor instance storage, opening still works, and it is the copy
  // that is refused.
  auto noReserve = newWorkshopContentsWithStorage(ctx, *fs::Dir::Open(state), &journal, {}, {});
  ASSERT_TRUE(noReserve);
  EXPECT_TRUE(domain::HasCode((*noReserve)->copy(ctx, kInstance, heldWorkspace(), target(), 10, 10, ok, commit),
                              domain::CodeInvalidInput));
}

TEST_F(WorkshopContentsTest, TheSweepRemovesUnrecordedCopiesAndStopsAtDamage) {
  const stdfs::path container = stdfs::path(state) / "workshop-content";
  // The three names are all well formed, so only the journal's answer decides: no row, a live row,
  // and a row whose preflight is retired.
  const std::string leftover(64, 'a'), recorded(64, 'b'), retiredRef(64, 'c');
  for (const auto& name : {leftover, recorded, retiredRef}) put(container / name / "0", "x");
  journal.rows[recorded] = {};
  journal.rows[retiredRef] = {};
  journal.retired.insert(retiredRef);
  // The returned store is dropped at once; the sweep has already run during the opening.
  ASSERT_TRUE(open());
  EXPECT_FALSE(stdfs::exists(container / leftover));
  EXPECT_TRUE(stdfs::exists(container / recorded));
  EXPECT_FALSE(stdfs::exists(container / retiredRef));

  const struct {
    const char* name;
    void (*plant)(const stdfs::path&) = nullptr;
  } damage[] = {
      {"a file", [](const stdfs::path& p) { put(p / std::string(64, 'd'), "x"); }},
      {"a link", [](const stdfs::path& p) { stdfs::create_directory_symlink("/tmp", p / std::string(64, 'e')); }},
      {"an upper-case name", [](const stdfs::path& p) { stdfs::create_directory(p / std::string(64, 'F')); }},
      {"a short name", [](const stdfs::path& p) { stdfs::create_directory(p / "abc"); }},
  };
  for (const auto& d : damage) {
    const stdfs::path dir = tmp.path() / d.name;
    stdfs::create_directories(dir);
    d.plant(dir);
    EXPECT_TRUE(domain::HasCode(sweepWorkshopCandidates(ctx, *fs::Dir::Open(dir.string()), journal), domain::CodeRecoveryRequired))
        << d.name;
  }
  // The same damage in the store's own container makes the whole opening fail, so no store is
  // handed out over it.
  put(container / std::string(64, 'd'), "x");
  auto refused = newWorkshopContentsWithStorage(ctx, *fs::Dir::Open(state), &journal, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(domain::HasCode(refused.error(), domain::CodeRecoveryRequired));
}

// The mod state folder may lie below a storage root in a folder of the
// desktop user, who can swap it for a link at any moment: while a process
// of that user exchanges the folder with a link to another user's copy of
// the tree, the opening sweep removes leftovers only beneath the folder it
// was handed, and the other tree never changes (digests, owners, modes,
// access lists as the tools see them).
TEST_F(WorkshopContentsTest, AFolderSwappedForALinkNeverLeadsTheSweepOut) {
  // Changing owners to other uids needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  const std::string leftover(64, 'a');
  const stdfs::path victim = tmp.path() / "victim";
  put(victim / "workshop-content" / leftover / "0", "the other user's");
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "' && chmod -R go-rwx '" +
                             victim.string() + "'").first, 0);
  // Taken after the owner and modes were set, so that those changes are part of the state compared
  // later.
  const test::TreeState before = test::SnapshotTree(victim.string());
  // The owner of a directory may rename the entries in it, so uid 60001 can now exchange the state
  // folder. Mode 0755 lets other uids pass through.
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + tmp.path().string() + "' && chmod 0755 '" +
                             tmp.path().string() + "'").first, 0);
  const stdfs::path container = stdfs::path(state) / "workshop-content";
  auto racer = test::LinkRacer::Start({.folder = state, .decoy = victim.string(), .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  for (int round = 0; round < 300; ++round) {
    // The folder as the opening holds it: from its anchor, at one moment.
    auto held = fs::Dir::Open(state);
    // An open that loses against the exchange is skipped. The result of an opening that goes ahead
    // is ignored too, because the test asks only whether the other tree changed.
    if (!held) continue;
    (void)newWorkshopContentsWithStorage(ctx, *held, &journal, {}, {});
  }
  const size_t swaps = racer->Stop();
  // Without a single swap the comparison below would prove nothing.
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " swaps";
  // Unraced, the sweep removes the folder's own leftover.
  put(container / leftover / "0", "left");
  ASSERT_TRUE(newWorkshopContentsWithStorage(ctx, *fs::Dir::Open(state), &journal, {}, {}));
  EXPECT_FALSE(stdfs::exists(container / leftover));
}

TEST_F(WorkshopContentsTest, AnInstanceContainerIsUsedWhereItHoldsTheCopy) {
  const std::string instanceDir = executor_dir("instance-content");
  std::vector<std::pair<std::string, std::uint64_t>> pathReservations;
  workshopContentStorage storage;
  storage.resolveDir = [&](const Context&, const domain::ID& instance,
                           bool) -> Result<workshopContentStorage::placement> {
    if (instance != kInstance) return Fail(Error::New("unknown instance"));
    // The container is opened anew on each call, and the volume root differs from the container's
    // path, so the reservation below shows which of the two is used.
    return workshopContentStorage::placement{instanceDir, tmp.path().string(), *fs::Dir::Open(instanceDir)};
  };
  storage.reservePath = [&](const Context&, const std::string& path, std::uint64_t n) -> Result<workshopRelease> {
    pathReservations.emplace_back(path, n);
    return workshopRelease([] {});
  };
  auto store = open(storage);
  ASSERT_TRUE(store);
  WorkshopSeal seal;
  ASSERT_FALSE(copy(*store, &seal));
  // The instance's own storage takes the place of the service-wide reservation; space is claimed
  // once, on the volume root.
  EXPECT_TRUE(reserved.empty());
  ASSERT_EQ(pathReservations.size(), 1u);
  EXPECT_EQ(pathReservations[0].first, tmp.path().string());
  const stdfs::path inInstance = stdfs::path(instanceDir) / seal.Reference.String();
  ASSERT_TRUE(stdfs::exists(inInstance / "index.json"));
  EXPECT_EQ(readAll(*store, content(seal)), files);

  // Moved to the service-wide container, it is found there.
  const stdfs::path inRoot = stdfs::path(state) / "workshop-content" / seal.Reference.String();
  stdfs::rename(inInstance, inRoot);
  Error err;
  EXPECT_EQ(readAll(*store, content(seal), &err), files);
  EXPECT_FALSE(err) << err.Message();

  // An empty directory of the same reference puts an entry in both containers, so a removal that
  // stopped at the first match would leave the other behind.
  stdfs::create_directory(inInstance);
  ASSERT_FALSE(store->remove(ctx, kInstance, seal.Reference));
  EXPECT_FALSE(stdfs::exists(inInstance));
  EXPECT_FALSE(stdfs::exists(inRoot));
  // Removing again succeeds, so a caller may repeat a removal. A malformed reference is still an
  // error here, unlike in retireAndRemove.
  EXPECT_FALSE(store->remove(ctx, kInstance, seal.Reference));
  EXPECT_TRUE(domain::HasCode(store->remove(ctx, kInstance, domain::Digest("xyz")), domain::CodeInvalidInput));
}

// The instance's container in a folder its user owns: the user exchanges
// the container with another private directory holding a tampered copy of
// the same reference while the copy is read. The read works beneath the
// container the service holds, so it reads the sealed copy every time and
// never the directory now at the container's name.
TEST_F(WorkshopContentsTest, AReadWorksBeneathTheHeldContainerWhateverLiesAtItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  const stdfs::path home = tmp.path() / "home";
  stdfs::create_directory(home);
  auto homeDir = fs::Dir::Open(home.string());
  ASSERT_TRUE(homeDir) << homeDir.error().Message();
  auto container = mm::executor::ensureModPrivateDirectoryAt(ctx, *homeDir, "instance-content", false);
  ASSERT_TRUE(container) << container.error().Message();
  const std::string containerPath = (home / "instance-content").string();
  workshopContentStorage storage;
  storage.resolveDir = [&](const Context&, const domain::ID&, bool) -> Result<workshopContentStorage::placement> {
    // As the service's resolver does: the container held from its anchor.
    return workshopContentStorage::placement{containerPath, tmp.path().string(), QB_TRY(container->Clone())};
  };
  storage.reservePath = [](const Context&, const std::string&, std::uint64_t) -> Result<workshopRelease> {
    return workshopRelease([] {});
  };
  auto store = open(storage);
  ASSERT_TRUE(store);
  WorkshopSeal seal;
  ASSERT_FALSE(copy(*store, &seal));
  const std::string ref = seal.Reference.String();
  ASSERT_TRUE(stdfs::exists(stdfs::path(containerPath) / ref / "index.json"));

  // The decoy: a private directory with the same copy, one slot changed
  // (same size, other bytes).
  const stdfs::path decoy = home / "decoy";
  // The -a option keeps owners and modes, so the decoy differs from the sealed container in
  // content alone.
  ASSERT_EQ(test::RunCommand("cp -a '" + containerPath + "' '" + decoy.string() + "'").first, 0);
  {
    // Opening for input and output overwrites in place; output alone would truncate the file. Only
    // the first byte of the 15 in slot 0 changes.
    std::ofstream slot(decoy / ref / "0", std::ios::binary | std::ios::in | std::ios::out);
    slot << "X";
  }
  const test::TreeState before = test::SnapshotTree(decoy.string());
  // Only the parent folder changes hands, not what is in it: uid 60001 can exchange the names but
  // does not become the owner of either container.
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + home.string() + "' && chmod 0755 '" + tmp.path().string() +
                             "'").first, 0);

  auto racer = test::LinkRacer::Start({.uid = 60001,
                                       .gid = 60001,
                                       .folder = containerPath,
                                       .decoy = decoy.string(),
                                       .max_swaps = 3000,
                                       .pause_us = 50,
                                       .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int refused = 0;
  for (int round = 0; round < 200; ++round) {
    Error err;
    const auto seen = readAll(*store, content(seal), &err);
    // A refused read counts as a failure just like wrong bytes, because the exchange must not even
    // interrupt a reader.
    if (err || seen != files) ++refused;
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(refused, 0) << "reads refused or not the sealed copy, after " << swaps << " swaps";
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(decoy.string())), "");
  Error err;
  EXPECT_EQ(readAll(*store, content(seal), &err), files);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(WorkshopContentsTest, ACommitReadsOnlyTheContentItsPlanNames) {
  auto store = open();
  ASSERT_TRUE(store);
  WorkshopSeal seal;
  ASSERT_FALSE(copy(*store, &seal));
  const WorkshopContent sealed = content(seal);
  // The evidence repeats the seal field by field. A plan is accepted only if the seal made from it
  // equals the recorded one, so each variation below changes a single field.
  mm::hostcontrol::WorkshopPlanEvidence evidence;
  evidence.Target = target();
  evidence.Binding = binding;
  evidence.Manifest = seal.Manifest;
  evidence.SealedRef = seal.Reference;
  evidence.TreeSHA256 = seal.SHA256;
  evidence.FileCount = seal.FileCount;
  evidence.TotalBytes = seal.TotalBytes;
  const mm::ports::Principal principal{sealed.AccountID, sealed.SessionRevision};
  int visits = 0;
  // The visitor returns without draining the reader, so a visit may skip a file's bytes and the
  // read still succeeds.
  auto visit = [&](const std::string&, std::int64_t, mm::ports::Reader&) -> Error {
    ++visits;
    return {};
  };

  mm::hostcontrol::WorkshopPlanEvidence other = evidence;
  other.Manifest = "111";
  EXPECT_TRUE(domain::HasCode(store->readForPlan(ctx, principal, other, visit), domain::CodePlanStale));
  other = evidence;
  other.Target.ObservationVersion = *domain::NewDecimal(6);
  EXPECT_TRUE(domain::HasCode(store->readForPlan(ctx, principal, other, visit), domain::CodePlanStale));
  // A stale plan is refused before the first file is handed out, and it leaves nothing in the
  // consumed list.
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(store->takeConsumed(kInstance).empty());

  ASSERT_FALSE(store->readForPlan(ctx, principal, evidence, visit));
  ASSERT_FALSE(store->readForPlan(ctx, principal, evidence, visit));
  // Two reads of three files make six visits, yet the reference is listed once as consumed. Taking
  // the list also empties it, so the next call returns nothing.
  EXPECT_EQ(visits, 6);
  EXPECT_EQ(store->takeConsumed(kInstance), (std::vector<domain::Digest>{seal.Reference}));
  EXPECT_TRUE(store->takeConsumed(kInstance).empty());

  // Retirement removes the copy even when the journal could not retire it.
  EXPECT_FALSE(store->retireAndRemove(ctx, kInstance, domain::Digest("bad")));
  EXPECT_TRUE(journal.retired.empty());
  journal.retireError = Error::New("busy");
  // The journal's error is returned, but the copy is deleted all the same.
  EXPECT_TRUE(Is(store->retireAndRemove(ctx, kInstance, seal.Reference), journal.retireError));
  EXPECT_TRUE(journal.retired.contains(seal.Reference.String()));
  EXPECT_FALSE(stdfs::exists(stdfs::path(state) / "workshop-content" / seal.Reference.String()));
}

TEST_F(WorkshopContentsTest, OverTheModJournalACopyIsRecordedReplayedAndReclaimedOnlyWhenRetired) {
  auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(executor_dir("db")));
  ASSERT_TRUE(opened) << opened.error().Message();
  mm::journal::Journal modJournal = std::move(*opened);
  workshopJournalStores stores(modJournal);
  const stdfs::path container = stdfs::path(state) / "workshop-content";
  const std::string orphan(64, 'a');
  put(container / orphan / "0", "x");
  auto store = open({}, &stores);
  ASSERT_TRUE(store);
  EXPECT_FALSE(stdfs::exists(container / orphan)) << "no row names it";

  WorkshopSeal seal;
  WorkshopContent recorded;
  ASSERT_FALSE(store->copy(ctx, kInstance, heldWorkspace(), target(), 1 << 20, 100, [] { return Error(); },
                           [&](const WorkshopSeal& s) {
                             seal = s;
                             WorkshopContent c = content(s);
                             // The sequence number is left for the journal to assign, and the
                             // stored row it returns, not the one built here, is kept for the
                             // comparisons that follow.
                             c.EventSeq = 0;
                             auto [stored, err] = stores.RememberWorkshopContent(ctx, c, 0);
                             recorded = stored;
                             return err;
                           }));
  EXPECT_EQ(recorded.EventSeq, 2u) << "after its SEALING event";
  EXPECT_EQ(*stores.FindWorkshopContent(ctx, binding, recorded.AccountID, recorded.SessionRevision, ""), recorded);
  EXPECT_EQ(readAll(*store, recorded), files);

  // The replay delivers the journal's own SEALED event and settles it.
  std::vector<mm::modwire::AcquisitionEvent> delivered;
  int wakes = 0;
  ASSERT_FALSE(replayLocalWorkshopContents(
      ctx, ctx, binding.HostID, &stores,
      [&](const Context&, const mm::modwire::AcquisitionEvent& e) {
        delivered.push_back(e);
        return Error();
      },
      [&] { ++wakes; }));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], mm::journal::LastWorkshopEvent(modJournal, ctx, binding.CommandID)->Event);
  EXPECT_EQ(wakes, 1);
  // After the replay the content no longer waits for delivery, but its preflight is still open,
  // and that keeps the copy from being reclaimed.
  EXPECT_TRUE(mm::journal::PendingWorkshopContents(modJournal, ctx, binding.HostID, 64)->empty());
  EXPECT_EQ(*mm::journal::PendingWorkshopPreflights(modJournal, ctx,
                                                    binding.HostID), std::vector<WorkshopContent>{recorded});

  // A recorded copy survives the next opening's sweep until it is retired.
  store = open({}, &stores);
  ASSERT_TRUE(store);
  EXPECT_TRUE(stdfs::exists(container / seal.Reference.String()));
  ASSERT_FALSE(store->retireAndRemove(ctx, kInstance, seal.Reference));
  EXPECT_TRUE(*mm::journal::WorkshopContentReclaimable(modJournal, ctx, seal.Reference));
  EXPECT_FALSE(stdfs::exists(container / seal.Reference.String()));
}

}  // namespace
}  // namespace qb::desktop::service
