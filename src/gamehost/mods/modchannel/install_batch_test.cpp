/*
 * Runs mod installs and mod updates against a real journal, real folders and a fake download
 * channel, then compares three things: the answered items, the files on disk and the journal's
 * states. Each call goes through a freshly built runtime over the same journal and instance root,
 * so two calls with one command id behave like two runs of that command. Expected trees and hashes
 * are recomputed from the same mod and version formulas that built the archives. The harder tests
 * interrupt a batch: a child process is killed at a chosen log step, an update hook returns an
 * error, or another account exchanges the mods folder during a swap. The interrupted command is
 * then run again, and disk and journal must agree.
 */
#include "base/sync/mutex.h"
#include "gamehost/mods/modchannel/install_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/mods/modchannel/modchannel_test_util.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/mod_channel.h"
#include "support/link_race.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace qb::gamehost::modchannel {
namespace {

namespace stdfs = std::filesystem;
using Mode = test::FakeModChannel::Mode;

// The fixed content of the test mods: version 1 and version 2 of each.
std::string modZip(const std::string& mod, int version) {
  // Both the version number and the length and letter of the pak file change with the version:
  // version 1 gives 2001 bytes of 'b', version 2 gives 2002 bytes of 'c'. The tests hash the
  // result of a second call and compare it with the journal, so equal arguments must give
  // identical archive bytes.
  return test::MakeModZip({{"mod.json", "{\"mod\":" + mod + ",\"version\":" + std::to_string(version) + "}"},
                           {"data/pak-" + mod + ".bin", std::string(2000 + version, static_cast<char>('a' + version))}});
}

// Mod 300 at version 1 becomes 3001 and mod 301 at version 2 becomes 3012. Versions must stay
// below 10, since 300 at version 10 would share 3010 with 301 at version 0. A mod id that does not
// start with a number makes stoll throw.
std::int64_t fileID(const std::string& mod, int version) { return std::stoll(mod) * 10 + version; }

// Every file of a tree by relative path, with the SHA-256 of its bytes.
std::map<std::string, std::string> treeDigests(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, so a mod that was not installed shows up as a failed
  // comparison with the expected tree instead of an exception from the iterator.
  if (!stdfs::exists(root)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    // Folders themselves leave no entry, so two trees that differ only in empty folders compare as
    // equal.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[stdfs::relative(e.path(), root).string()] = encoding::HexEncode(crypto::Sha256Sum(ss.str()));
  }
  return out;
}

// What the archive of a version unpacks to, by relative path and SHA-256.
std::map<std::string, std::string> expectedTree(const std::string& mod, int version) {
  // Repeats the content formulas of modZip; a change there has to be made here too, or every tree
  // comparison fails.
  std::string pak(2000 + version, static_cast<char>('a' + version));
  std::string manifest = "{\"mod\":" + mod + ",\"version\":" + std::to_string(version) + "}";
  return {{"mod.json", encoding::HexEncode(crypto::Sha256Sum(manifest))},
          {"data/pak-" + mod + ".bin", encoding::HexEncode(crypto::Sha256Sum(pak))}};
}

// Knows a single source and can fail exactly one resolution. failAfter is the zero-based number of
// the failing call: with 2, the third call fails and the fourth succeeds again. The default of -1
// matches no call, because the count starts at 0.
class FixedSources final : public ModSourceResolver {
 public:
  Result<trust::ModSource> ResolveModSource(const Context&, std::string_view id) override {
    sync::MutexLock lock(mu);
    // An unknown id is refused before the counter moves, so only resolutions of the configured
    // source count towards failAfter.
    if (id != source.SourceID) return Fail(Error::New("unknown mod source"));
    // The post-increment compares the number of earlier calls and counts this call even when it
    // fails, which is why the failure does not repeat.
    if (calls++ == failAfter) return Fail(Error::New("mod source gone"));
    return source;
  }
  sync::Mutex mu;
  trust::ModSource source;
  int calls GUARDED_BY(mu) = 0;
  int failAfter = -1;
};

adapter::ModAction modAction(std::string op, std::vector<std::string> mods) {
  return modtest::ModActionOf(std::move(op), std::move(mods));
}

// The folder name inst-1 is also the target that Host::command puts in its commands and the id the
// tests pass to the journal queries, so the three must change together.
runtime::InstancePaths instancePaths(const stdfs::path& dir) {
  std::string root = (dir / "instances" / "inst-1").string();
  return runtime::InstancePaths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                                root + "/temp"};
}

// One instance with its journal, the fake channel and a runtime per command.
struct Host {
  // The state folder has to exist before the journal is opened in it. A second Host on the same
  // directory opens the same database and sees the records of the first, which the crash test
  // relies on. Failures throw because a gtest ASSERT cannot be used in a constructor.
  explicit Host(const stdfs::path& dir, const test::TestCA& ca) : dir(dir), fake(ca) {
    stdfs::create_directories(dir / "state");
    auto j = OpenJournal(Background(), JournalLocation{(dir / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
    if (!j) throw std::runtime_error(j.error().Message());
    journal = std::move(*j);
    paths = instancePaths(dir);
    // Creating these two folders also creates the instance root above them, which runtime() later
    // opens.
    for (const std::string& p : {paths.Install, paths.Temporary}) stdfs::create_directories(p);
    sources.source = fake.CurseForgeSource();
    // Marks the source as carrying a sealed credential, so preparing a mod has to go through the
    // opener that runtime() supplies.
    sources.source.SealedCredential = trust::ModSourceCredential{"sealed", "sealed"};
    http = std::make_unique<http::Client>(*http::Client::New(fake.ClientOptions()));
    channel.emplace(*NewModChannelClient(*http));
  }
  // Publishes a version of every test mod; a later version is newer.
  void offer(int version) {
    for (const std::string& mod : {"300", "301", "302"}) {
      // The version becomes the month, so version 2 is dated a month after version 1. The fixed
      // leading zero limits versions to 1 through 9. Earlier versions stay published, so after
      // offer(1) and offer(2) the install has to pick the newer file.
      fake.AddCurseForgeFile(mod, {.id = fileID(mod, version), .content = modZip(mod, version),
                                   .date = "2024-0" + std::to_string(version) + "-01T00:00:00Z"});
    }
  }
  // Every call opens the root again and hands that handle to a new runtime, while journal, sources
  // and channel are shared and must outlive it. With the default logger no step is recorded.
  std::unique_ptr<ModInstallRuntime> runtime(log::Logger logger = {}) {
    auto root = fs::Dir::Open(paths.Root);
    if (!root) throw std::runtime_error(root.error().Message());
    auto rt = NewModInstallRuntime(journal.get(), paths, std::move(*root), &sources, &*channel,
                                   [](const trust::ModSource&) -> Result<crypto::SecretBytes> {
                                     // The source and its sealed value are ignored; the opener
                                     // hands out the key the fake channel defines.
                                     return crypto::SecretBytes(encoding::AsBytes(test::FakeModChannel::kAPIKey));
                                   },
                                   std::move(logger));
    if (!rt) throw std::runtime_error(rt.error().Message());
    return std::move(*rt);
  }
  // Only the id varies. Reusing an id means asking for the same command again, which may be
  // answered from the journal, so a test that wants new work needs a new id.
  Command command(std::string id) {
    return fixtures::MakeCommand(CommandType::MutateMods, "host-1", 1, std::move(id), "inst-1");
  }
  stdfs::path modDir(const std::string& mod) const { return stdfs::path(paths.Install) / "mods" / mod; }
  // Nothing of a batch remains under the instance's temporary folder.
  bool noStagedLeftovers() const {
    // A folder that was never created counts as clean. The rollback copies under mod-rollback are
    // not looked at here; the tests that care check them separately.
    for (const char* sub : {"distribution", "archive"}) {
      stdfs::path p = stdfs::path(paths.Temporary) / sub;
      if (stdfs::exists(p) && !stdfs::is_empty(p)) return false;
    }
    return true;
  }

  stdfs::path dir;
  test::FakeModChannel fake;
  std::unique_ptr<Journal> journal;
  runtime::InstancePaths paths;
  FixedSources sources;
  // Declared before channel, which is built from it, so the client is destroyed after the channel.
  std::unique_ptr<http::Client> http;
  std::optional<ModChannelClient> channel;
};

class ModInstall : public ::testing::Test {
 protected:
  // The namespace is entered once for the whole suite. An empty string means it worked; any other
  // text is the reason with which SetUp skips each test.
  static void SetUpTestSuite() { skip_ = new std::string(test::EnterNewNetworkNamespace()); }
  void SetUp() override {
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    host_ = std::make_unique<Host>(dir_.path(), ca_);
  }
  static std::string* skip_;
  test::TempDir dir_;
  test::TestCA ca_;
  // Declared after the temporary directory, so the journal and the fake are closed before their
  // folder is destroyed.
  std::unique_ptr<Host> host_;
};
std::string* ModInstall::skip_ = nullptr;

TEST_F(ModInstall, InstallsThenReplacesKeepingTheLoadOrder) {
  Host& h = *host_;
  h.offer(1);
  std::vector<std::size_t> checkpoints;
  auto results = h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300", "301"}),
                                           [&](const Context&, std::size_t i) {
                                             checkpoints.push_back(i);
                                             return Error{};
                                           });
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), 2u);
  for (const ItemResult& r : *results) {
    EXPECT_EQ(r.State, "SUCCEEDED");
    EXPECT_EQ(r.PreviousState, "NOT_INSTALLED");
    EXPECT_EQ(r.ResultingState, encoding::HexEncode(crypto::Sha256Sum(modZip(r.ItemID, 1))));
  }
  // The checkpoint ran once for each mod, in the order of the action.
  EXPECT_EQ(checkpoints, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(treeDigests(h.modDir("300")), expectedTree("300", 1));
  EXPECT_TRUE(h.noStagedLeftovers());
  // The same command again answers from the journal without a download.
  std::size_t downloads = h.fake.Downloads();
  auto again = h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300", "301"}), nullptr);
  ASSERT_TRUE(again);
  // The whole items are compared, so the answer from the journal must also repeat the previous
  // state NOT_INSTALLED, although both mods are installed by now.
  EXPECT_EQ(*again, *results);
  EXPECT_EQ(h.fake.Downloads(), downloads);

  // Lists 300 second on purpose: its zero-based load order becomes 1, a value that a replacement
  // starting again at 0 would lose.
  ASSERT_TRUE(MutateModLoad(*h.journal, Background(), h.command("c2"), modAction("ENABLE", {"301", "300"})));
  h.offer(2);
  auto replaced = h.runtime()->InstallBatch(Background(), h.command("c3"), modAction("INSTALL", {"300"}), nullptr);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  // An installed mod's state is the SHA-256 of its downloaded archive, not of the unpacked tree.
  EXPECT_EQ((*replaced)[0].PreviousState, encoding::HexEncode(crypto::Sha256Sum(modZip("300", 1))));
  EXPECT_EQ(treeDigests(h.modDir("300")), expectedTree("300", 2));
  auto states = *ModStates(*h.journal, Background(), "inst-1");
  EXPECT_TRUE(states[0].Enabled);
  EXPECT_EQ(states[0].LoadOrder, 1u);
  EXPECT_EQ(states[0].FileID, std::to_string(fileID("300", 2)));
  // A plain install keeps no rollback copy.
  stdfs::path rollback = stdfs::path(h.paths.Temporary) / "mod-rollback";
  EXPECT_TRUE(!stdfs::exists(rollback) || stdfs::is_empty(rollback));
}

TEST_F(ModInstall, OneFailedDownloadChangesNoMod) {
  Host& h = *host_;
  h.offer(1);
  for (Mode mode : {Mode::Fail, Mode::Oversized, Mode::Tampered}) {
    // Each mode needs its own command id, because a repeated id would be answered with the stored
    // outcome of the mode before it.
    std::string command = "c-" + std::to_string(static_cast<int>(mode));
    // Only file 3011, the middle mod of three, is spoiled. Mods 300 and 302 can be delivered
    // normally and must still not be installed.
    h.fake.SetDelivery(std::to_string(fileID("301", 1)), {.mode = mode});
    bool called = false;
    auto results = h.runtime()->InstallBatch(Background(), h.command(command),
                                             modAction("INSTALL", {"300", "301", "302"}),
                                             [&](const Context&, std::size_t) {
                                               called = true;
                                               return Error{};
                                             });
    // A failed download is not an error of the call: the batch answers normally, with every item
    // marked as failed and retryable.
    ASSERT_TRUE(results) << results.error().Message();
    ASSERT_EQ(results->size(), 3u);
    for (const ItemResult& r : *results) {
      EXPECT_EQ(r.State, "FAILED");
      ASSERT_TRUE(r.Failure.has_value());
      EXPECT_EQ(r.Failure->Code, "MOD_ITEM_FAILED");
      EXPECT_TRUE(r.Retryable);
    }
    // The checkpoint comes right before an item's first journal write, so its silence shows that
    // the batch ended before any swap began.
    EXPECT_FALSE(called);
    EXPECT_FALSE(stdfs::exists(h.modDir("300")));
    EXPECT_TRUE(h.noStagedLeftovers());
    EXPECT_TRUE(ModStates(*h.journal, Background(), "")->empty());
  }
}

TEST_F(ModInstall, RefusalsBeforeAnyWork) {
  Host& h = *host_;
  h.offer(1);
  // Installs 300 so that the last check of this test has a recorded mod whose folder can be taken
  // away.
  auto first = h.runtime()->InstallBatch(Background(), h.command("c0"), modAction("INSTALL", {"300"}), nullptr);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)[0].State, "SUCCEEDED");
  std::vector<std::string> many;
  for (int i = 1; i <= 101; ++i) many.push_back(std::to_string(i));
  auto with = [](auto edit) {
    adapter::ModAction a = modAction("INSTALL", {"301"});
    // Each edit starts from an otherwise acceptable action for one mod, so a refusal can be put
    // down to the single changed field.
    edit(a);
    return a;
  };
  // A folder for 302 with no journal record behind it: the install must refuse it rather than
  // replace files it does not know.
  stdfs::create_directories(h.modDir("302"));
  struct Case {
    const char* name;
    adapter::ModAction action;
    Error want;
  };
  const Case cases[] = {
      {"no mods", modAction("INSTALL", {}), ErrPrimitiveUnavailable},
      {"101 mods", modAction("INSTALL", many), ErrPrimitiveUnavailable},
      {"install scripts", with([](auto& a) { a.Profile.AllowInstallScripts = true; }), ErrPrimitiveUnavailable},
      {"no rollback", with([](auto& a) { a.Profile.RollbackRequired = false; }), ErrPrimitiveUnavailable},
      {"signature policy", with([](auto& a) { a.Profile.PublisherSignaturePolicy = "REQUIRE"; }),
       ErrPrimitiveUnavailable},
      {"update of a missing mod", modAction("UPDATE", {"301"}), ErrInvalidCommand},
      {"repeated mod", modAction("INSTALL", {"301", "301"}), ErrInvalidCommand},
      {"stray folder", modAction("INSTALL", {"302"}), ErrArchiveUnsafe},
      {"bare install folder", with([](auto& a) { a.Profile.InstallRelativePath = "install"; }), ErrArchiveUnsafe},
      {"dot-dot", with([](auto& a) { a.Profile.InstallRelativePath = "install/../mods"; }), ErrArchiveUnsafe},
      {"doubled slash", with([](auto& a) { a.Profile.InstallRelativePath = "install//mods"; }), ErrArchiveUnsafe},
      {"trailing slash", with([](auto& a) { a.Profile.InstallRelativePath = "install/mods/"; }), ErrArchiveUnsafe},
      {"backslash", with([](auto& a) { a.Profile.InstallRelativePath = "install\\mods"; }), ErrArchiveUnsafe},
  };
  std::size_t downloads = h.fake.Downloads();
  for (const Case& c : cases) {
    // All cases can share one command id because a refusal stores no item under it. The lookup
    // after the loop confirms this for 301, the mod most cases use.
    auto got = h.runtime()->InstallBatch(Background(), h.command("c-refused"), c.action, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(h.fake.Downloads(), downloads);
  EXPECT_FALSE(modItem(*h.journal, Background(), "c-refused", "301")->Found);
  // The reverse of the stray folder: the journal says 300 is installed but its folder is gone.
  // This is reported as a corrupt journal and not repaired by installing again.
  stdfs::remove_all(h.modDir("300"));
  auto missing = h.runtime()->InstallBatch(Background(), h.command("c-missing"), modAction("INSTALL", {"300"}), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrJournalCorrupt));
}

TEST_F(ModInstall, SourceChangedBeforeTheSwapFailsThatModAlone) {
  Host& h = *host_;
  h.offer(1);
  // Two resolutions during preparation, then the first swap's check fails.
  h.sources.failAfter = 2;
  auto results = h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300", "301"}), nullptr);
  ASSERT_TRUE(results) << results.error().Message();
  EXPECT_EQ((*results)[0].State, "FAILED");
  // Calls 0 and 1 prepare the two mods, call 2 is the failing check for 300, and call 3 succeeds
  // for 301. A failure during preparation would have failed both mods; at this late point each mod
  // stands alone.
  EXPECT_EQ((*results)[1].State, "SUCCEEDED");
  EXPECT_FALSE(stdfs::exists(h.modDir("300")));
  EXPECT_EQ(treeDigests(h.modDir("301")), expectedTree("301", 1));
}

// ---- crash test: the child installs until it is killed at a chosen step.

// The child's log handler: reports every durable step and, at the chosen one,
// waits to be killed.
class StepReporter final : public log::Handler {
 public:
  StepReporter(int reports, int stopAt) : reports_(reports), stopAt_(stopAt) {}
  bool Enabled(log::Level) const override { return true; }
  Error Handle(const log::Record& r) const override {
    // Only messages with these three beginnings count as steps. The step numbers of the crash test
    // depend on them, so rewording such a log message or adding another one shifts every kill
    // point.
    if (!r.message.starts_with("mod item") && !r.message.starts_with("previous mod") &&
        !r.message.starts_with("new mod")) {
      return {};
    }
    int step = ++*count_;
    // The step is reported before the wait, so the parent knows that the child has reached it
    // before sending the kill.
    test::Report(reports_, step);
    if (step == stopAt_) {
      // pause() returns after a handled signal, so the loop keeps the child at this step until it
      // is killed.
      for (;;) pause();
    }
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    // The copy shares the counter through its pointer. With a counter of its own, a logger that
    // had attributes added would start again at step 1.
    return std::make_shared<StepReporter>(*this);
  }

 private:
  int reports_;
  int stopAt_;
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

// Used by both the child and the run that recovers from it, since the second run has to ask for
// the same command with the same action.
const std::vector<std::string> kCrashMods = {"300", "301", "302"};

TEST(ModInstallCrashChild, InstallsUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  // The argument is the directory, a '#' and the step: "/tmp/x#4" gives "/tmp/x" and 4. Searching
  // from the end keeps a '#' inside the directory name harmless.
  auto hash = setup->path.rfind('#');
  std::string dir = setup->path.substr(0, hash);
  int stopAt = std::stoi(setup->path.substr(hash + 1));
  ASSERT_EQ(test::EnterNewNetworkNamespace(), "");
  test::TestCA ca;
  Host h(dir, ca);
  h.offer(1);
  h.offer(2);
  auto results = h.runtime(log::Logger(std::make_shared<StepReporter>(setup->reports, stopAt)))
                     ->InstallBatch(Background(), h.command("c-crash"), modAction("INSTALL", kCrashMods), nullptr);
  ASSERT_TRUE(results) << results.error().Message();
  // 1000 lies above every kill step. If the child finishes without stopping, the parent's read
  // loop ends on this value and its comparison with the wanted step fails, instead of waiting for
  // more reports.
  test::Report(setup->reports, 1000);
}

TEST_F(ModInstall, KilledAtEveryDurableStepFinishesOrRollsBack) {
  // Mod 300 is installed at version 1; the crashing command installs
  // version 2 of 300 (a replacement) and 301 and 302 (new): 4 + 3 + 3 steps.
  host_.reset();  // the fixture's fake holds port 443
  for (int stopAt = 1; stopAt <= 10; ++stopAt) {
    SCOPED_TRACE("killed at step " + std::to_string(stopAt));
    test::TempDir dir;
    {
      // Lives in its own block so that its journal and its fake channel are closed before the
      // child opens the same database.
      Host first(dir.path(), ca_);
      first.offer(1);
      ASSERT_TRUE(first.runtime()->InstallBatch(Background(), first.command("c-first"), modAction("INSTALL", {"300"}),
                                                nullptr));
    }
    auto child = test::CrashChild::Start("ModInstallCrashChild.InstallsUntilKilled",
                                         dir.path().string() + "#" + std::to_string(stopAt));
    ASSERT_TRUE(child.Started());
    std::int64_t step = 0;
    // Ends when the wanted step is reported or when nothing more can be read; the check below
    // tells the two apart.
    while (step < stopAt && child.Read(step)) {
    }
    ASSERT_EQ(step, stopAt);
    child.Kill();

    Host next(dir.path(), ca_);
    next.offer(1);
    next.offer(2);
    auto results = next.runtime()->InstallBatch(Background(), next.command("c-crash"), modAction("INSTALL", kCrashMods),
                                                nullptr);
    ASSERT_TRUE(results) << results.error().Message();
    ASSERT_EQ(results->size(), 3u);
    // Whatever the kill left prepared has been settled by this run, so later commands for the
    // instance are not held up.
    EXPECT_FALSE(*HasPendingModMutation(*next.journal, Background(), "inst-1"));
    auto states = *ModStates(*next.journal, Background(), "inst-1");
    std::map<std::string, ModState> byMod;
    for (const ModState& s : states) byMod[s.ModID] = s;
    for (std::size_t i = 0; i < kCrashMods.size(); ++i) {
      const std::string& mod = kCrashMods[i];
      const ItemResult& r = (*results)[i];
      // The version expected on disk: 2 after success; after a failure, 1 for mod 300, which had
      // an earlier version to return to, and 0, meaning no folder and no state, for the two new
      // mods.
      int installed = r.State == "SUCCEEDED" ? 2 : (mod == "300" ? 1 : 0);
      if (installed == 0) {
        EXPECT_FALSE(stdfs::exists(next.modDir(mod))) << mod;
        EXPECT_FALSE(byMod.contains(mod)) << mod;
      } else {
        EXPECT_EQ(treeDigests(next.modDir(mod)), expectedTree(mod, installed)) << mod;
        EXPECT_EQ(byMod[mod].SHA256, encoding::HexEncode(crypto::Sha256Sum(modZip(mod, installed)))) << mod;
      }
    }
    // Steps after the kill point complete; the interrupted mod is settled
    // as failed (never retried by the same command).
    int committedBefore = stopAt >= 4 ? 1 : 0;
    // The commits are steps 4, 7 and 10, the last step of each mod. A kill at step 7 therefore
    // leaves two mods committed, and one at step 5 leaves only the first.
    if (stopAt >= 7) ++committedBefore;
    if (stopAt >= 10) ++committedBefore;
    int succeeded = 0;
    for (const ItemResult& r : *results) succeeded += r.State == "SUCCEEDED";
    // A lower bound, because the second run can still install mods the killed run had not begun.
    // After a kill at step 5, 300 is already committed and 302 can succeed as well.
    EXPECT_GE(succeeded, committedBefore);
    EXPECT_TRUE(next.noStagedLeftovers());
  }
}

}  // namespace
}  // namespace qb::gamehost::modchannel

namespace qb::gamehost::modchannel {
namespace {

// ---- update batches

struct Hooks {
  // The hooks capture this object and the journal by reference, so both must outlive the returned
  // value; the command is copied. The errors are read when a hook runs, not when the lifecycle is
  // built.
  ModUpdateLifecycle lifecycle(Journal& journal, const Command& command) {
    ModUpdateLifecycle l;
    l.Binding = "{\"update\":1}";
    l.Prepare = [this](const Context&) {
      ++prepared;
      return Error{};
    };
    l.Validate = [this, &journal, command](const Context& ctx) -> Error {
      ++validated;
      // Asks the journal, from inside the hook, whether this batch may be validated now. The count
      // is raised first, so a refusal here still shows as a validation that was called.
      QB_CHECK(CheckModUpdateValidation(journal, ctx, command.ID, command.TargetID));
      return validateError;
    };
    l.StopBeforeRollback = [this](const Context&) {
      ++stopped;
      return stopError;
    };
    l.RestoreAfterRollback = [this](const Context&, const std::vector<ModState>& states) {
      restoredStates = states;
      ++restored;
      return Error{};
    };
    return l;
  }
  int prepared = 0, validated = 0, stopped = 0, restored = 0;
  // A default Error means success, so a fresh Hooks lets the batch pass.
  Error validateError, stopError;
  std::vector<ModState> restoredStates;
};

TEST_F(ModInstall, UpdateBatchSucceedsOrRollsBackAsAWhole) {
  Host& h = *host_;
  h.offer(1);
  ASSERT_TRUE(h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300", "301"}), nullptr));
  h.offer(2);

  // Validation fails after both mods were swapped: both come back.
  Hooks failing;
  failing.validateError = Error::New("game did not start");
  Command c2 = h.command("c2");
  ModUpdateOutcome rolled = h.runtime()->UpdateBatchWithLifecycle(
      Background(), c2, modAction("UPDATE", {"300", "301"}), nullptr, failing.lifecycle(*h.journal, c2));
  // A completed rollback is reported by the flag alone; the validation error that caused it does
  // not appear in Err.
  EXPECT_FALSE(rolled.Err) << rolled.Err.Message();
  EXPECT_TRUE(rolled.RolledBack);
  EXPECT_TRUE(rolled.Items.empty());
  EXPECT_EQ(failing.validated, 1);
  EXPECT_EQ(failing.stopped, 1);
  EXPECT_EQ(failing.restored, 1);
  ASSERT_EQ(failing.restoredStates.size(), 2u);
  // The restore hook receives the states from before the update: file 3001, not 3002.
  EXPECT_EQ(failing.restoredStates[0].FileID, std::to_string(fileID("300", 1)));
  for (const std::string& mod : {"300", "301"}) EXPECT_EQ(treeDigests(h.modDir(mod)), expectedTree(mod, 1)) << mod;
  auto states = *ModStates(*h.journal, Background(), "inst-1");
  EXPECT_EQ(states[1].SHA256, encoding::HexEncode(crypto::Sha256Sum(modZip("301", 1))));
  // Once rolled back, the batch can no longer be validated, so a late check with the same command
  // is refused.
  EXPECT_TRUE(Is(CheckModUpdateValidation(*h.journal, Background(), "c2", "inst-1"), ErrJournalCorrupt));
  EXPECT_TRUE(h.noStagedLeftovers());
  // Asked again, the stored outcome answers and no hook runs.
  Hooks quiet;
  ModUpdateOutcome again = h.runtime()->UpdateBatchWithLifecycle(
      Background(), c2, modAction("UPDATE", {"300", "301"}), nullptr, quiet.lifecycle(*h.journal, c2));
  EXPECT_TRUE(again.RolledBack);
  EXPECT_EQ(quiet.prepared + quiet.validated + quiet.stopped + quiet.restored, 0);
  // The same command with another binding is not the same batch.
  ModUpdateLifecycle other = quiet.lifecycle(*h.journal, c2);
  // The binding belongs to the identity of the batch: the same id and action with other bytes are
  // refused rather than answered with the stored outcome.
  other.Binding = "{\"update\":2}";
  EXPECT_TRUE(Is(h.runtime()
                     ->UpdateBatchWithLifecycle(Background(), c2, modAction("UPDATE", {"300", "301"}), nullptr, other)
                     .Err,
                 ErrJournalCorrupt));

  Hooks passing;
  Command c3 = h.command("c3");
  ModUpdateOutcome done = h.runtime()->UpdateBatchWithLifecycle(
      Background(), c3, modAction("UPDATE", {"300", "301"}), nullptr, passing.lifecycle(*h.journal, c3));
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_FALSE(done.RolledBack);
  ASSERT_EQ(done.Items.size(), 2u);
  EXPECT_EQ(passing.prepared, 1);
  EXPECT_EQ(passing.stopped, 0);
  for (const std::string& mod : {"300", "301"}) EXPECT_EQ(treeDigests(h.modDir(mod)), expectedTree(mod, 2)) << mod;
  // The old folders must be kept until validation has passed, since a rollback needs them, so only
  // a finished batch may leave this empty.
  stdfs::path rollback = stdfs::path(h.paths.Temporary) / "mod-rollback";
  EXPECT_TRUE(!stdfs::exists(rollback) || stdfs::is_empty(rollback));  // cleaned after success
  EXPECT_TRUE(h.noStagedLeftovers());
  auto stored = ModUpdateRecoveryFor(*h.journal, Background(), "c3", "inst-1");
  ASSERT_TRUE(stored && stored->Found);
  EXPECT_EQ(stored->Recovery.Phase, "SUCCEEDED");
  EXPECT_EQ(stored->Recovery.Binding, "{\"update\":1}");
  // Asking for a known command under another instance is an error, not merely a record that was
  // not found.
  EXPECT_TRUE(Is(ModUpdateRecoveryFor(*h.journal, Background(), "c3", "inst-2").error(), ErrJournalCorrupt));
}

TEST_F(ModInstall, InterruptedRollbackIsFinishedByTheNextRun) {
  Host& h = *host_;
  h.offer(1);
  ASSERT_TRUE(h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300"}), nullptr));
  h.offer(2);
  Hooks broken;
  broken.validateError = Error::New("game did not start");
  // Makes the rollback itself fail at its first hook, so the batch stays pending with neither
  // items nor the rolled-back flag.
  broken.stopError = Error::New("cannot stop");
  Command c2 = h.command("c2");
  ModUpdateOutcome stuck = h.runtime()->UpdateBatchWithLifecycle(
      Background(), c2, modAction("UPDATE", {"300"}), nullptr, broken.lifecycle(*h.journal, c2));
  EXPECT_TRUE(stuck.Err);
  EXPECT_FALSE(stuck.RolledBack);
  EXPECT_TRUE(*HasPendingModMutation(*h.journal, Background(), "inst-1"));
  // Another command cannot start a batch while this one is pending.
  Hooks other;
  Command c3 = h.command("c3");
  EXPECT_TRUE(Is(h.runtime()
                     ->UpdateBatchWithLifecycle(Background(), c3, modAction("UPDATE", {"300"}), nullptr,
                                                other.lifecycle(*h.journal, c3))
                     .Err,
                 ErrJournalCorrupt));
  Hooks working;
  // These hooks would let validation pass, yet the batch is still rolled back: a pending update is
  // undone by its own command, not carried on to success.
  ModUpdateOutcome finished = h.runtime()->UpdateBatchWithLifecycle(
      Background(), c2, modAction("UPDATE", {"300"}), nullptr, working.lifecycle(*h.journal, c2));
  EXPECT_FALSE(finished.Err) << finished.Err.Message();
  EXPECT_TRUE(finished.RolledBack);
  EXPECT_EQ(working.stopped, 1);
  EXPECT_EQ(working.restored, 1);
  EXPECT_EQ(treeDigests(h.modDir("300")), expectedTree("300", 1));
  EXPECT_FALSE(*HasPendingModMutation(*h.journal, Background(), "inst-1"));
}

TEST_F(ModInstall, UpdateBatchArguments) {
  Host& h = *host_;
  Hooks hooks;
  Command c = h.command("c1");
  struct Case {
    const char* name;
    void (*edit)(ModUpdateLifecycle&);
  };
  const Case cases[] = {
      {"empty binding", [](ModUpdateLifecycle& l) { l.Binding.clear(); }},
      {"65,537-byte binding", [](ModUpdateLifecycle& l) { l.Binding.assign(65537, 'b'); }},
      {"no validation", [](ModUpdateLifecycle& l) { l.Validate = nullptr; }},
      {"no stop", [](ModUpdateLifecycle& l) { l.StopBeforeRollback = nullptr; }},
      {"no restore", [](ModUpdateLifecycle& l) { l.RestoreAfterRollback = nullptr; }},
  };
  for (const Case& k : cases) {
    ModUpdateLifecycle l = hooks.lifecycle(*h.journal, c);
    k.edit(l);
    EXPECT_TRUE(Is(h.runtime()->UpdateBatchWithLifecycle(Background(), c, modAction("UPDATE", {"300"}), nullptr, l).Err,
                   ErrInvalidCommand))
        << k.name;
  }
  // The lifecycle is complete here, so what is refused is the INSTALL action: this entry takes
  // updates only.
  EXPECT_TRUE(Is(h.runtime()
                     ->UpdateBatchWithLifecycle(Background(), c, modAction("INSTALL", {"300"}), nullptr,
                                                hooks.lifecycle(*h.journal, c))
                     .Err,
                 ErrInvalidCommand));
  // All the refusals above used the id c1, and none of them may leave the journal holding files
  // for it.
  EXPECT_FALSE(*modBatchRetainsFiles(*h.journal, Background(), "c1"));
}

// The game's account owns the install folder and exchanges its mods folder
// with a link to another account's mods right before a swap (replacing an
// installed mod, and installing a new one), leaving the link there for the
// rest of the swap. The other tree never changes, and a mod answered
// SUCCEEDED is in the instance's own mods folder.
TEST_F(ModInstall, AModsFolderExchangedForALinkNeverLetsASwapIntoAnotherTree) {
  if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
  Host& h = *host_;
  h.offer(1);
  auto first = h.runtime()->InstallBatch(Background(), h.command("c1"), modAction("INSTALL", {"300"}), nullptr);
  ASSERT_TRUE(first && (*first)[0].State == "SUCCEEDED");
  const stdfs::path victim = dir_.path() / "victim";
  // The other tree has the same mods/300 layout as the instance, so a swap that followed the link
  // would find a matching folder to move.
  stdfs::create_directories(victim / "mods" / "300" / "data");
  std::ofstream(victim / "mods" / "300" / "mod.json") << "{\"mod\":300,\"owner\":\"victim\"}";
  std::ofstream(victim / "mods" / "300" / "data" / "pak-300.bin") << std::string(500, 'v');
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  // Opens the temporary directory to other accounts, which the racing process needs to reach the
  // install folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Renaming an entry needs write permission on its parent, so owning the install folder is enough
  // to exchange mods. The tree below it keeps its owner.
  ASSERT_EQ(::chown(h.paths.Install.c_str(), 60001, 60001), 0);
  // Taken after the ownership changes, so that the setup itself is not counted as a difference.
  const test::TreeState before = test::SnapshotTree(victim.string());
  const stdfs::path mods = stdfs::path(h.paths.Install) / "mods";

  h.offer(2);
  struct Round {
    std::string command, mod;
  };
  for (const Round& round : {Round{"c2", "300"}, Round{"c3", "301"}}) {
    // Kept outside the callback, so the racer lives on after the callback returns and the link can
    // stay in place during the swap.
    std::optional<test::LinkRacer> racer;
    auto results = h.runtime()->InstallBatch(
        Background(), h.command(round.command), modAction("INSTALL", {round.mod}),
        [&](const Context&, std::size_t) -> Error {
          // Started from the checkpoint, when the path checks and the download are over and the
          // renames are still to come. A single exchange is allowed, with a pause of 0.9 seconds.
          auto started = test::LinkRacer::Start(
              {.folder = mods.string(), .decoy = (victim / "mods").string(), .max_swaps = 1, .pause_us = 900'000});
          if (!started) return started.error();
          racer.emplace(std::move(*started));
          // Polls about every millisecond for roughly a minute. The swap may only go on once the
          // link is in place; otherwise the round would pass without testing anything, so the
          // callback returns an error instead.
          for (int i = 0; i < 60000 && !stdfs::is_symlink(mods); ++i) ::usleep(1000);
          return stdfs::is_symlink(mods) ? Error{} : Error::New("the racer never exchanged the folder");
        });
    ASSERT_TRUE(racer) << round.mod << ": the swap never began: "
                       << (results ? (results->empty() ? "no items" : (*results)[0].State) : results.error().Message());
    EXPECT_EQ(racer->Stop(), 1u) << racer->output();
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << round.mod;
    // The first run may succeed or fail, depending on what it meets. Only a claimed success
    // obliges the new version to be in the instance's own folder.
    if (results && !results->empty() && (*results)[0].State == "SUCCEEDED") {
      EXPECT_EQ(treeDigests(h.modDir(round.mod)), expectedTree(round.mod, 2)) << round.mod << ": success elsewhere";
    }
    // A swap left half done is undone by the next run of its command, in
    // the instance's own folder.
    auto again = h.runtime()->InstallBatch(Background(), h.command(round.command), modAction("INSTALL", {round.mod}),
                                           nullptr);
    ASSERT_TRUE(again) << round.mod << ": " << again.error().Message();
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << round.mod << " again";
    if ((*again)[0].State == "SUCCEEDED") {
      EXPECT_EQ(treeDigests(h.modDir(round.mod)), expectedTree(round.mod, 2)) << round.mod << ": success elsewhere";
    }
  }
  // Version 2 of 300 was on offer in both runs of c2, so this requires that neither replaced the
  // mod: the first was stopped by the link, and the second settled the command without trying
  // again.
  EXPECT_EQ(treeDigests(h.modDir("300")), expectedTree("300", 1)) << "the installed mod stays as it was";
}

}  // namespace
}  // namespace qb::gamehost::modchannel
