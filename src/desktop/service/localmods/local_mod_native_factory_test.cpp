/*
 * Checks two halves of the native factory: how classifyNativeRun sorts packages into active,
 * preserved and retired, and when localModWorkshopFiles agrees to open an instance for reading.
 * The first half works on values alone: small builders make the target, the last target, the
 * descriptions and the baseline, and the cases vary one of them at a time. The second half needs a
 * real disk, with chmod, setfacl and sha256sum on the machine. There, the marks in a journal and
 * the access entries on a directory tree together decide the outcome, so each instance gets its
 * own ID and its marks cannot affect another's.
 */
#include "desktop/service/localmods/local_mod_native_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_roots_test_util.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_takeover.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/protection.h"
#include "platform/sid.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"

namespace qb::desktop::service {
namespace {

namespace pw = modmanager::executor::native::palworld::testutil;
using modmanager::domain::CodePlanStale;
using modmanager::domain::HasCode;
using modmanager::journal::NativeOutput;
using modmanager::journal::SetMember;

// Builds one entry of a target set for the catalogue's package. The content digest comes from the
// catalogue whatever version is passed, so member(true) and member(true, "v1.1.0") differ in the
// version text alone.
SetMember member(bool enabled, const std::string& version = "v1.2.0") {
  const auto c = pw::catalogue();
  SetMember m;
  m.Package.Identity = c.r.Identity;
  m.Package.InstalledVersion = modmanager::domain::InstalledVersion{version, c.r.Version.ContentSHA256};
  m.Package.Enabled = enabled;
  return m;
}

// The key must be the description's own package reference, since classification looks packages up
// by ID. The same map serves as next and as prior, so a difference between two runs has to come
// from the members or the baseline.
std::map<modmanager::domain::ID, modmanager::executor::native::palworld::Description> described() {
  const auto d = pw::betterChat();
  return {{d.PackageRef(), d}};
}

// What the last run left: BetterChat's code and install record, observed.
std::vector<NativeOutput> deployedBaseline(bool withManifest) {
  NativeOutput code;
  code.Target = {modmanager::ports::RootInstall, pw::kPrefix + "/main.lua"};
  code.Owners = {pw::kPackageRef};
  code.Classification = "CODE";
  code.ObservedSHA256 = pw::sha(pw::kScript);
  std::vector<NativeOutput> out{code};
  if (withManifest) {
    // A copy of the code entry with two fields replaced: root, owner and observed digest stay
    // those of the script. What marks it as the install record is its path and its
    // GENERATED_CONTROL classification.
    NativeOutput manifest = code;
    manifest.Target.Relative = pw::kManaged + "/InstallManifest.json";
    manifest.Classification = "GENERATED_CONTROL";
    out.push_back(manifest);
  }
  return out;
}

TEST(NativeRunClassification, AFirstRunDeploysEveryEnabledPackageFresh) {
  // With the last target, the prior descriptions and the baseline all empty there is nothing to
  // reuse, upgrade or retire, so FRESH is the one intent left for an enabled package.
  auto run = classifyNativeRun({member(true)}, described(), {}, {}, {});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Active.size(), 1U);
  EXPECT_TRUE(run->Preserved.empty());
  EXPECT_TRUE(run->Retired.empty());
  EXPECT_EQ(run->ActiveIntents.at(pw::kPackageRef), "FRESH");
  ASSERT_EQ(run->Packages.size(), 1U);
  EXPECT_EQ(run->Packages[0].DeploymentResult, "VERIFIED");
  EXPECT_EQ(run->Packages[0].LoadState, "NOT_CHECKED");
  // Exactly the package's outputs, sorted, each owned by it alone.
  std::vector<std::string> outputs;
  // Gathers the paths for the order and count checks below. The owner is compared as a whole list,
  // so a second owner or a repeated one fails as well.
  for (const auto& o : run->Layout.Outputs) {
    outputs.push_back(o.Target.Relative.String());
    EXPECT_EQ(o.Owners, std::vector<modmanager::domain::ID>{pw::kPackageRef});
  }
  EXPECT_TRUE(std::is_sorted(outputs.begin(), outputs.end()));
  // Compares counts against the description itself, so an output added to the package needs no
  // change here, while one dropped or doubled by classification shows.
  EXPECT_EQ(outputs.size(), pw::betterChat().Outputs().size());
  EXPECT_TRUE(run->UpgradeCollisionFiles.empty());
  // The two fixed roots are always there; no directory lies outside them.
  EXPECT_EQ(run->Layout.OutputRoots.front().Relative.String(), "game/Mods/ManagedMods");
  for (const auto& d : run->Layout.Directories) {
    const std::string& r = d.Relative.String();
    EXPECT_TRUE(r.starts_with("game/Mods/ManagedMods") || r.starts_with("game/Mods/NativeMods/UE4SS")) << r;
  }

  // A disabled package that was never deployed has nothing to keep on disk. It is in no active
  // list, yet it still gets a package result, so Packages follows the target and not the
  // deployment.
  auto disabled = classifyNativeRun({member(false)}, described(), {}, {}, {});
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->Active.empty());
  EXPECT_EQ(disabled->Packages[0].DeploymentResult, "NOT_DEPLOYED_DISABLED");
}

TEST(NativeRunClassification, TheLastRunDecidesReuseUpgradePreserveAndRemoval) {
  // REUSE takes both an unchanged version and an install record in the baseline. The next case
  // keeps the version and drops only the record, and the intent falls back to FRESH although the
  // script is still listed.
  auto reuse = classifyNativeRun({member(true)}, described(), {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(reuse) << reuse.error().Message();
  EXPECT_EQ(reuse->ActiveIntents.at(pw::kPackageRef), "REUSE");
  auto fresh = classifyNativeRun({member(true)}, described(), {member(true)}, described(), deployedBaseline(false));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ActiveIntents.at(pw::kPackageRef), "FRESH");

  auto upgrade =
      classifyNativeRun({member(true)}, described(), {member(true, "v1.1.0")}, described(), deployedBaseline(true));
  ASSERT_TRUE(upgrade) << upgrade.error().Message();
  EXPECT_EQ(upgrade->ActiveIntents.at(pw::kPackageRef), "UPGRADE");
  // An upgraded package is in two lists at once: active with its new description and retired with
  // its old one. Code that treats Active and Retired as disjoint by package would go wrong here.
  EXPECT_EQ(upgrade->Retired.size(), 1U);

  // Same disabled target as in the first test, but now the last run deployed the package at this
  // version. The result is therefore PRESERVED_DISABLED instead of NOT_DEPLOYED_DISABLED.
  auto preserved = classifyNativeRun({member(false)}, described(), {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(preserved) << preserved.error().Message();
  EXPECT_EQ(preserved->Preserved.size(), 1U);
  EXPECT_EQ(preserved->Packages[0].DeploymentResult, "PRESERVED_DISABLED");
  auto stale =
      classifyNativeRun({member(false)}, described(), {member(true, "v1.1.0")}, described(), deployedBaseline(true));
  // The target says v1.2.0 disabled while v1.1.0 is what was deployed. Such a package is neither
  // preserved nor upgraded: the whole classification fails and gives no partial run.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(HasCode(stale.error(), CodePlanStale));

  // The package is gone from the target and from the next descriptions, so all that is known of it
  // comes from the last run. It must still appear in Packages, or its removal would go unreported.
  auto removed = classifyNativeRun({}, {}, {member(true)}, described(), deployedBaseline(true));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->Retired.size(), 1U);
  ASSERT_EQ(removed->Packages.size(), 1U);
  EXPECT_TRUE(removed->Packages[0].PendingRemoval);
  EXPECT_EQ(removed->Packages[0].DeploymentResult, "REMOVED");
  // False although the last target had it enabled: the wish is read from the new target, where the
  // package is absent.
  EXPECT_FALSE(removed->Packages[0].DesiredEnabled);
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

// The factory's Workshop files over real directories: an install the mod
// manager took over is read through them, one it never took over and one
// whose takeover is still pending are not, and neither is an unusable
// account.
class LocalModWorkshopFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directory(dir.path() / "db");
    // Sets the mode outright, to owner access only, because create_directory leaves it to the
    // process umask.
    stdfs::permissions(dir.path() / "db", stdfs::perms::owner_all);
    auto opened = modmanager::journal::Journal::Open(Background(), *qb::fs::Dir::Open((dir.path() / "db").string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::make_unique<modmanager::journal::Journal>(std::move(*opened));
  }
  // An Error converts to true when something failed, so EXPECT_FALSE here means the journal closed
  // properly. The ASSERT_FALSE around takeOver and the protection calls reads the same way.
  void TearDown() override { EXPECT_FALSE(journal->Close()); }

  // An instance's four roots as the game host leaves them before any mod
  // commit: the install and configuration closed to others and open to the
  // local users' group (users), or readable by the game and the users'
  // group only (users "rx").
  gamehost::deployment::ModManagementRoots instanceTree(const std::string& name, const std::string& users = "rwx") {
    gamehost::deployment::ModManagementRoots roots = makeInstanceRoots(dir.path() / name);
    // For the default users this gives "u:60001:rx,g:users:rwx". The account is written as a
    // number, so no user of that ID has to exist on the machine.
    const std::string entries = "u:" + std::to_string(kGame) + ":rx,g:users:" + users;
    for (const std::string* p : {&roots.Install, &roots.Config}) {
      // Three steps joined by &&, so the first failure gives the exit code: take away all access
      // of others, add the entries to what exists, then set them as defaults on directories so
      // that files created later inherit them.
      auto [rc, out] =
          test::RunCommand("chmod -R o= '" + *p + "' && setfacl -R -m " + entries + " '" + *p + "' && find '" + *p +
                           "' -type d -exec setfacl -d -m " + entries + " {} + 2>&1");
      // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a function
      // returning void.
      EXPECT_EQ(rc, 0) << out;
    }
    return roots;
  }

  // Must name the same account as the access entries of instanceTree. Both derive from kGame, here
  // as SID text and there as the plain number.
  gamehost::runtime::InstanceIdentity identityOf(const std::string& instance) const {
    return {.InstanceID = instance, .Name = "game", .OpaqueID = ::qb::platform::SIDForUID(kGame)};
  }

  // The takeover as a commit runs it, its marks kept in the mod journal.
  Error takeOver(const gamehost::deployment::ModManagementRoots& roots, const std::string& instance) {
    const modmanager::domain::ID id{instance};
    const modmanager::domain::Decimal revision = *modmanager::domain::NewDecimal(1);
    // Begin leaves the instance pending in the journal and Complete ends that state; in between,
    // localModWorkshopFiles refuses it. The callbacks capture the locals by reference, so marks
    // must not outlive this call.
    modmanager::executor::TakeoverJournal marks;
    // The parameter hides the outer roots: in these callbacks the name means the digest text of
    // the roots that the takeover passes in, not the directories.
    marks.CompleteFor = [&](const Context& c, const std::string& roots) {
      return modmanager::journal::LocalProtectionComplete(*journal, c, id, kHost, revision,
                                                          modmanager::domain::Digest{roots}, false);
    };
    marks.Begin = [&](const Context& c, const std::string& roots) {
      return modmanager::journal::BeginLocalProtection(*journal, c, id, kHost, revision,
                                                       modmanager::domain::Digest{roots});
    };
    marks.Recheck = [](const Context&) { return Error(); };
    marks.Complete = [&](const Context& c, const std::string& roots) {
      return modmanager::journal::CompleteLocalProtection(*journal, c, id, kHost, revision,
                                                          modmanager::domain::Digest{roots});
    };
    auto options = QB_TRY(localModFileOptions(roots, identityOf(instance)));
    ManualClock clock;
    auto files = modmanager::executor::takeoverManagedFiles(Background(), marks, {"INSTALL", "CONFIG"}, options, 0,
                                                           clock);
    return files ? Error() : files.error();
  }

  static constexpr std::uint32_t kGame = 60001;
  const modmanager::domain::ID kHost{"018f3a4e-7b1c-7d2e-9f00-0000000000d1"};
  // Declared before journal and so destroyed after it, which keeps the directory in place for as
  // long as the journal object lives.
  test::TempDir dir;
  std::unique_ptr<modmanager::journal::Journal> journal;
};

TEST_F(LocalModWorkshopFilesTest, OnlyATakenOverInstallIsRead) {
  const std::string instance = "018f3a4e-7b1c-7d2e-9f00-0000000000a1";
  const auto roots = instanceTree("a");

  // Never taken over: the local users may write in it, so nothing read
  // there could be trusted.
  auto before = localModWorkshopFiles(Background(), *journal, roots, identityOf(instance));
  ASSERT_FALSE(before);
  EXPECT_TRUE(HasCode(before.error(), modmanager::domain::CodeFileConflict)) << before.error().Message();

  ASSERT_FALSE(takeOver(roots, instance));
  auto files = localModWorkshopFiles(Background(), *journal, roots, identityOf(instance));
  ASSERT_TRUE(files) << files.error().Message();
  const modmanager::ports::ManagedPath server{modmanager::ports::RootInstall, std::string("game/server.bin")};
  auto listed = (*files)->Inventory(Background(), {modmanager::ports::RootInstall, std::string("game")}, 10);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<modmanager::ports::ManagedPath>{server});
  auto digest = (*files)->Digest(Background(), server, *modmanager::domain::NewDecimal(1024));
  ASSERT_TRUE(digest) << digest.error().Message();
  // An independent digest of the same file. sha256sum prints 64 hex digits before the file name,
  // hence the substr(0, 64) below.
  auto [rc, sum] = test::RunCommand("sha256sum '" + roots.Install + "/game/server.bin'");
  ASSERT_EQ(rc, 0) << sum;
  EXPECT_EQ(digest->String(), sum.substr(0, 64));
  // A read-only port: it offers nothing that writes.
  static_assert(!std::is_base_of_v<modmanager::ports::InstanceFiles, modmanager::executor::ManagedInspectionFiles>);
}

// An install not yet taken over that only the service may change is read
// by the looser rules it meets before a takeover; an instance under local
// protection is held to the strict ones.
TEST_F(LocalModWorkshopFilesTest, AnInstallNotTakenOverIsReadOnlyWhileUnprotected) {
  const std::string instance = "018f3a4e-7b1c-7d2e-9f00-0000000000a4";
  const auto roots = instanceTree("c", "rx");
  const modmanager::ports::ManagedPath server{modmanager::ports::RootInstall, std::string("game/server.bin")};
  auto files = localModWorkshopFiles(Background(), *journal, roots, identityOf(instance));
  ASSERT_TRUE(files) << files.error().Message();
  auto digest = (*files)->Digest(Background(), server, *modmanager::domain::NewDecimal(1024));
  ASSERT_TRUE(digest) << digest.error().Message();
  auto [rc, sum] = test::RunCommand("sha256sum '" + roots.Install + "/game/server.bin'");
  ASSERT_EQ(rc, 0) << sum;
  EXPECT_EQ(digest->String(), sum.substr(0, 64));
  // The managed file port that may write never takes the looser rules.
  auto options = localModFileOptions(roots, identityOf(instance));
  ASSERT_TRUE(options) << options.error().Message();
  // Switched on by hand, so the refusal below shows that ManagedFiles itself turns the looser
  // rules down, and not merely that the option was unset.
  options->AllowPreTakeoverInspection = true;
  auto writable = modmanager::executor::ManagedFiles::Open(Background(), *options);
  ASSERT_FALSE(writable);
  EXPECT_TRUE(HasCode(writable.error(), modmanager::domain::CodeFileConflict)) << writable.error().Message();

  // One object anyone else may write, or a directory the local users could
  // rename the root out of, is not trusted.
  auto [wrc, wout] = test::RunCommand("setfacl -m g:users:rwx '" + roots.Install + "/game/server.bin' 2>&1");
  ASSERT_EQ(wrc, 0) << wout;
  // The same files object read this very file a moment ago. Its refusal now shows that access is
  // checked again on reading, not just when the object is opened.
  auto changed = (*files)->Digest(Background(), server, *modmanager::domain::NewDecimal(1024));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(HasCode(changed.error(), modmanager::domain::CodeFileConflict)) << changed.error().Message();
  auto [prc, pout] = test::RunCommand("setfacl -m g:users:rwx '" + (dir.path() / "c").string() + "' 2>&1");
  ASSERT_EQ(prc, 0) << pout;
  auto parent = localModWorkshopFiles(Background(), *journal, roots, identityOf(instance));
  ASSERT_FALSE(parent);
  EXPECT_TRUE(HasCode(parent.error(), modmanager::domain::CodeFileConflict)) << parent.error().Message();

  // The same shape for an instance whose takeover completed is refused.
  const std::string other = "018f3a4e-7b1c-7d2e-9f00-0000000000a5";
  // Built exactly like the tree "c" that was readable above, and no takeover runs on it. Only the
  // two journal marks differ, so they alone switch the check to the strict rules.
  const auto protectedRoots = instanceTree("d", "rx");
  const modmanager::domain::ID id{other};
  const modmanager::domain::Decimal revision = *modmanager::domain::NewDecimal(1);
  const modmanager::domain::Digest digestOfRoots{std::string(64, 'd')};
  ASSERT_FALSE(modmanager::journal::BeginLocalProtection(*journal, Background(), id, kHost, revision, digestOfRoots));
  ASSERT_FALSE(modmanager::journal::CompleteLocalProtection(*journal, Background(), id, kHost, revision,
                                                            digestOfRoots));
  auto strict = localModWorkshopFiles(Background(), *journal, protectedRoots, identityOf(other));
  ASSERT_FALSE(strict);
  EXPECT_TRUE(HasCode(strict.error(), modmanager::domain::CodeFileConflict)) << strict.error().Message();
}

TEST_F(LocalModWorkshopFilesTest, APendingTakeoverAndAnUnusableAccountAreRefused) {
  const std::string instance = "018f3a4e-7b1c-7d2e-9f00-0000000000a2";
  const auto roots = instanceTree("b");
  ASSERT_FALSE(modmanager::journal::BeginLocalProtection(*journal, Background(), modmanager::domain::ID(instance),
                                                         kHost,
                                                         *modmanager::domain::NewDecimal(1),
                                                         modmanager::domain::Digest{std::string(64, 'c')}));
  // Begin without Complete is what an interrupted takeover leaves. The tree is open to the local
  // users, which alone would give a file conflict, so the recovery error shows that the journal's
  // state takes precedence.
  auto pending = localModWorkshopFiles(Background(), *journal, roots, identityOf(instance));
  ASSERT_FALSE(pending);
  EXPECT_TRUE(HasCode(pending.error(), modmanager::domain::CodeRecoveryRequired)) << pending.error().Message();

  // A new ID without marks, since the pending one above would be refused before its account
  // mattered.
  const std::string other = "018f3a4e-7b1c-7d2e-9f00-0000000000a3";
  struct tc {
    const char* name;
    gamehost::runtime::InstanceIdentity identity;
  };
  // Each entry spoils the account in one way: a valid SID with Privileged set, no SID, and
  // S-1-5-18, the well-known Local System SID. The roots are still those open to local users, so
  // the capability error also shows that the account is judged ahead of the files.
  const std::vector<tc> cases = {
      {"privileged", {.InstanceID = other, .Name = "game", .OpaqueID = ::qb::platform::SIDForUID(kGame),
                      .Privileged = true}},
      {"no account", {.InstanceID = other, .Name = "game"}},
      {"not an account", {.InstanceID = other, .Name = "game", .OpaqueID = "S-1-5-18"}},
  };
  for (const tc& c : cases) {
    auto refused = localModWorkshopFiles(Background(), *journal, roots, c.identity);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(HasCode(refused.error(), modmanager::domain::CodeCapabilityUnavailable))
        << c.name << ": " << refused.error().Message();
  }
}

}  // namespace
}  // namespace qb::desktop::service
