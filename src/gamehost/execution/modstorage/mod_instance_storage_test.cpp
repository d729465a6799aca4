// The lease-bound per-instance mod storage over a real managed layout and
// the real managed file port, in directories of the test's own.
#include "base/sync/mutex.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/executor_test_streams.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::execution {
namespace {

namespace ports = modmanager::ports;
namespace mdomain = modmanager::domain;
namespace stdfs = std::filesystem;

constexpr std::uint32_t kGame = 60001;
const std::string kInstance = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kOther = "01890a5d-ac96-774b-bcce-b302099a8058";

class fakeLease final : public ModStorageLease {
 public:
  std::string InstanceID() const override { return kInstance; }
  Error Confirm(const Context&, bool fresh) override {
    ++confirms;
    fresh_ += fresh ? 1 : 0;
    return refuse;
  }
  bool GateHeld() const override { return gate; }
  bool Live() const override { return live; }
  sync::Mutex& Mutex() override { return mu; }

  int confirms = 0;
  int fresh_ = 0;
  Error refuse;
  bool gate = false;
  bool live = true;
  // The lock the storage takes around its checks. It guards none of the
  // fields above: the test sets them between the storage's calls, all made
  // on the test's thread.
  sync::Mutex mu;
};

class identityAdapter final : public runtime::NativeAdapter {
 public:
  runtime::Capabilities caps{true, true};
  runtime::InstanceIdentity identity{kInstance, "qb-inst", "S-1-22-1-60001", false};

  Result<runtime::Capabilities> Capabilities(const Context&) override { return caps; }
  Result<runtime::InstanceIdentity> PrepareIdentity(const Context&, std::string_view) override { return identity; }

  Result<runtime::FirewallOwnership> ApplyFirewall(const Context&, const runtime::PortBundle&,
                                                   const runtime::FirewallOwnership&) override {
    return Fail(no());
  }
  Error AtomicPublish(const Context&, const runtime::PublishRequest&) override { return no(); }
  Result<bool> CheckProcessAlive(const Context&, const runtime::ProcessHandle&) override { return Fail(no()); }
  Result<runtime::ResourceHandle> CreateResourceGroup(const Context&, const runtime::InstanceIdentity&,
                                                      const runtime::ResourcePolicy&) override {
    return Fail(no());
  }
  Error DestroyResourceGroup(const Context&, const runtime::ResourceHandle&) override { return no(); }
  Result<runtime::CapacityMeasurement> MeasureCapacity(const Context&, const runtime::InstancePaths&) override {
    return Fail(no());
  }
  Result<std::unique_ptr<runtime::PortGuard>> ProbePortBundle(const Context&, const runtime::PortBundle&) override {
    return Fail(no());
  }
  Error RemoveFirewall(const Context&, const runtime::FirewallOwnership&) override { return no(); }
  Error SecureDirectories(const Context&, const runtime::InstanceIdentity&, const runtime::InstancePaths&) override {
    return no();
  }
  Result<runtime::ProcessHandle> StartProcess(const Context&, const runtime::InstanceIdentity&,
                                              const runtime::ResourceHandle&, const runtime::ProcessSpec&) override {
    return Fail(no());
  }
  Error StopProcess(const Context&, const runtime::ProcessHandle&, Duration, bool) override { return no(); }
  Result<runtime::ExitStatus> WaitProcess(const Context&, const runtime::ProcessHandle&) override {
    return Fail(no());
  }

 private:
  static Error no() { return Error::New("not part of this test"); }
};

std::shared_ptr<const DirectoryLayout> openLayout(const std::string& root) {
  auto platform = newLocalDirectoryPlatform(root);
  EXPECT_TRUE(platform) << platform.error().Message();
  auto layout = OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
  EXPECT_TRUE(layout) << layout.error().Message();
  return std::make_shared<const DirectoryLayout>(*layout);
}

// A directory secured as the managed root named root.
void securedDirectory(const stdfs::path& p, const char* root) {
  stdfs::create_directories(p);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  modmanager::executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
  ASSERT_FALSE(acl.secure(fd, root, true));
  ::close(fd);
}

std::string text(const stdfs::path& p) { return test::ReadFile(p); }

// The layout of a storage root in a folder another account can write: the
// platform holds the root open from the moment it was proved (as the host
// holds a custom root), so whatever is put at its name later is not it.
std::shared_ptr<const DirectoryLayout> openHeldLayout(const std::string& root) {
  auto held = fs::Dir::Open(root);
  EXPECT_TRUE(held) << held.error().Message();
  if (!held) return nullptr;
  auto platform = newHeldDirectoryPlatform(root, std::move(*held));
  EXPECT_TRUE(platform) << platform.error().Message();
  if (!platform) return nullptr;
  auto layout = OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
  EXPECT_TRUE(layout) << layout.error().Message();
  if (!layout) return nullptr;
  return std::make_shared<const DirectoryLayout>(*layout);
}

mdomain::Decimal dec(std::uint64_t v) { return *mdomain::NewDecimal(v); }

class ModStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (dir.path() / "root").string();
    stdfs::create_directories(root);
    env.layout = openLayout(root);
    env.native = adapter;
    instance = root + "/instances/" + kInstance;
    securedDirectory(instance + "/install", "INSTALL");
    securedDirectory(instance + "/config", "CONFIG");
  }

  Result<ports::InstanceStorage> open() {
    ModInstanceStorage storage(env, lease, OpenModManagementFiles);
    return storage.ForInstance(Background(), mdomain::ID(kInstance));
  }

  ::qb::test::TempDir dir;
  std::string root;
  std::string instance;
  testutil::TestEnvironment env;
  std::shared_ptr<identityAdapter> adapter = std::make_shared<identityAdapter>();
  fakeLease lease;
};

TEST_F(ModStorage, ServesTheInstanceFilesOnlyWhileTheLeaseStands) {
  auto storage = open();
  ASSERT_TRUE(storage) << storage.error().Message();
  EXPECT_EQ(storage->Game.Ref, mdomain::ID(kInstance));
  ASSERT_TRUE(storage->Recovery);
  EXPECT_EQ(lease.fresh_, 1) << "ForInstance asks for fresh authority";
  // The private directories sit in the service root's state folder, by
  // instance, made owner-only.
  const stdfs::path staging = stdfs::path(root) / "state/modmanager/staging" / kInstance;
  const stdfs::path journal = stdfs::path(root) / "state/modmanager/instances" / kInstance;
  EXPECT_TRUE(stdfs::is_directory(staging));
  EXPECT_TRUE(stdfs::is_directory(journal));
  EXPECT_EQ(stdfs::status(journal).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  ports::InstanceFiles& files = *storage->Files;
  const ports::ManagedPath target{ports::RootInstall, "mods/a.pak"};
  // Writes wait for the recovery gate; reads do not.
  modmanager::executor::streamtest::stringReader early("new");
  EXPECT_EQ(mdomain::CodeOf(files.Replace(Background(), target, early, dec(3), std::nullopt)),
            mdomain::CodeRecoveryRequired);
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target, dec(10)).error()), mdomain::CodeNotFound);
  lease.gate = true;
  modmanager::executor::streamtest::stringReader content("new");
  ASSERT_FALSE(files.Replace(Background(), target, content, dec(3), std::nullopt));
  EXPECT_EQ(text(instance + "/install/mods/a.pak"), "new");

  // A stream opened before the lease ends fails at its next read and can
  // still be closed.
  auto stream = files.Read(Background(), target, dec(10));
  ASSERT_TRUE(stream) << stream.error().Message();
  lease.live = false;
  std::array<std::byte, 8> buf{};
  EXPECT_EQ(mdomain::CodeOf((*stream)->Read(buf).error()), mdomain::CodeOperationConflict);
  EXPECT_FALSE((*stream)->Close());
  lease.live = true;

  // Bad input is refused before the lease is asked.
  const int confirms = lease.confirms;
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), {ports::RootInstall, "../x"}, dec(1)).error()),
            mdomain::CodeInvalidInput);
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target, mdomain::Decimal()).error()),
            mdomain::CodeInvalidInput);
  EXPECT_EQ(lease.confirms, confirms);

  // A lease that no longer confirms stops every operation.
  lease.refuse = mdomain::CodeOperationConflict.AsError();
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target, dec(10)).error()), mdomain::CodeOperationConflict);
  lease.refuse = Error();

  // The host hands out a fresh copy of its layout at every call, as the
  // desktop's host does: a copy of the same root is the same layout.
  env.layout = openLayout(root);
  ASSERT_TRUE(files.Read(Background(), target, dec(10)));
  // A storage-root switch to another root makes the next operation stale.
  const std::string other = (dir.path() / "other-root").string();
  stdfs::create_directories(other);
  env.layout = openLayout(other);
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target, dec(10)).error()), mdomain::CodePlanStale);
  EXPECT_EQ(mdomain::CodeOf(storage->Recovery->SyncRecovery(Background(), {ports::RootInstall})),
            mdomain::CodePlanStale);
}

TEST_F(ModStorage, StagedReplacementsAreCheckedAtEveryStagingAndRename) {
  auto storage = open();
  ASSERT_TRUE(storage) << storage.error().Message();
  ports::InstanceFiles& files = *storage->Files;
  const ports::ManagedPath a{ports::RootInstall, "mods/a.pak"}, b{ports::RootInstall, "mods/b.pak"};
  std::unique_ptr<ports::StagedReplacements> staged = files.Staged();
  ASSERT_TRUE(staged) << "the storage offers the staging of its inner port";
  // Staging writes, so it waits for the recovery gate as Replace does.
  modmanager::executor::streamtest::stringReader early("new");
  EXPECT_EQ(mdomain::CodeOf(staged->Stage(Background(), a, early, dec(3), std::nullopt)),
            mdomain::CodeRecoveryRequired);
  lease.gate = true;
  staged = files.Staged();
  modmanager::executor::streamtest::stringReader first("aaa"), second("bbb");
  ASSERT_FALSE(staged->Stage(Background(), a, first, dec(3), std::nullopt));
  ASSERT_FALSE(staged->Stage(Background(), b, second, dec(3), std::nullopt));
  EXPECT_FALSE(stdfs::exists(instance + "/install/mods/a.pak")) << "nothing is renamed before its publish";
  ASSERT_FALSE(staged->Publish(Background(), a));
  EXPECT_EQ(text(instance + "/install/mods/a.pak"), "aaa");
  // The gate given up between two renames: the next one is refused, and
  // what was staged for it goes with the staging.
  lease.gate = false;
  EXPECT_EQ(mdomain::CodeOf(staged->Publish(Background(), b)), mdomain::CodeRecoveryRequired);
  lease.gate = true;
  lease.refuse = mdomain::CodeOperationConflict.AsError();
  EXPECT_EQ(mdomain::CodeOf(staged->Publish(Background(), b)), mdomain::CodeOperationConflict);
  lease.refuse = Error();
  staged.reset();
  EXPECT_FALSE(stdfs::exists(instance + "/install/mods/b.pak"));
  for (const auto& e : stdfs::directory_iterator(instance + "/install/mods")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qb-mod-")) << e.path();
  }
}

// A run of the files (a commit's files, folder by folder) asks the lease
// once for each folder; every call of it still takes the stream's check, and
// anything that check finds, or a write after a read's check, asks again.
TEST_F(ModStorage, ARunAsksTheLeaseOnceForEachFolder) {
  auto storage = open();
  ASSERT_TRUE(storage) << storage.error().Message();
  lease.gate = true;
  std::unique_ptr<ports::InstanceFiles> run = storage->Files->Run();
  auto write = [&](const char* path, const char* content) {
    modmanager::executor::streamtest::stringReader r(content);
    return run->Replace(Background(), {ports::RootInstall, mdomain::RelativePath(path)}, r, dec(10), std::nullopt);
  };
  auto read = [&](const char* path) {
    auto stream = run->Read(Background(), {ports::RootInstall, mdomain::RelativePath(path)}, dec(10));
    if (!stream) return stream.error();
    return (*stream)->Close();
  };
  int confirms = lease.confirms;
  EXPECT_EQ(mdomain::CodeOf(read("mods/a/x.pak")), mdomain::CodeNotFound);
  EXPECT_EQ(lease.confirms, confirms + 1);
  // A write after the folder's read is asked for again, as a write.
  ASSERT_FALSE(write("mods/a/x.pak", "x"));
  ASSERT_FALSE(write("mods/a/y.pak", "y"));
  ASSERT_FALSE(read("mods/a/y.pak"));
  EXPECT_EQ(lease.confirms, confirms + 2);
  ASSERT_FALSE(write("mods/b/x.pak", "x"));
  EXPECT_EQ(lease.confirms, confirms + 3);
  EXPECT_EQ(text(instance + "/install/mods/a/y.pak"), "y");

  // Bad input is refused before the lease is asked, and keeps the folder.
  EXPECT_EQ(mdomain::CodeOf(write("mods/b/../x.pak", "x")), mdomain::CodeInvalidInput);
  EXPECT_EQ(lease.confirms, confirms + 3);

  // A lease that ended fails the stream's check: the next call in the
  // same folder asks the lease again, which refuses.
  confirms = lease.confirms;
  lease.live = false;
  lease.refuse = mdomain::CodeOperationConflict.AsError();
  EXPECT_EQ(mdomain::CodeOf(write("mods/b/y.pak", "y")), mdomain::CodeOperationConflict);
  EXPECT_EQ(lease.confirms, confirms + 1);
  EXPECT_FALSE(stdfs::exists(instance + "/install/mods/b/y.pak"));
  // A refusal forgets the folder: the next call asks again, however the
  // stream's check stands.
  lease.live = true;
  EXPECT_EQ(mdomain::CodeOf(write("mods/b/y.pak", "y")), mdomain::CodeOperationConflict);
  EXPECT_EQ(lease.confirms, confirms + 2);
  lease.refuse = Error();
  ASSERT_FALSE(write("mods/b/y.pak", "y"));
  ASSERT_FALSE(write("mods/b/w.pak", "w"));
  EXPECT_EQ(lease.confirms, confirms + 3);

  // A storage-root switch makes the next call in the same folder stale.
  const std::string other = (dir.path() / "other-root").string();
  stdfs::create_directories(other);
  env.layout = openLayout(other);
  EXPECT_EQ(mdomain::CodeOf(write("mods/b/z.pak", "z")), mdomain::CodePlanStale);
  EXPECT_FALSE(stdfs::exists(instance + "/install/mods/b/z.pak"));
}

// A commit reads and writes every file it touches through the storage, each
// operation checked again; resolving the instance's layout reads the
// journal, so it is done again only once the journal has changed, by this
// connection or by any other, and a layout that moved meanwhile is seen.
TEST_F(ModStorage, ResolvesTheInstanceLayoutAgainOnlyWhenTheJournalChanged) {
  std::unique_ptr<Journal> journal = testutil::OpenTestJournal(dir);
  ASSERT_TRUE(journal);
  env.journal = journal.get();
  int resolves = 0;
  std::shared_ptr<const DirectoryLayout> moved;
  env.layout = std::make_shared<const DirectoryLayout>(openLayout(root)->WithInstanceResolver(
      [&](const Context&, std::string_view) -> Result<std::shared_ptr<const DirectoryLayout>> {
        ++resolves;
        return moved;
      }));
  auto storage = open();
  ASSERT_TRUE(storage) << storage.error().Message();
  lease.gate = true;
  ports::InstanceFiles& files = *storage->Files;
  const int opened = resolves;
  const int confirms = lease.confirms;

  constexpr int kFiles = 500;
  auto target = [](int i) {
    return ports::ManagedPath{ports::RootInstall, mdomain::RelativePath("mods/f" + std::to_string(i) + ".pak")};
  };
  for (int i = 0; i < kFiles; ++i) {
    modmanager::executor::streamtest::stringReader content("pak " + std::to_string(i));
    ASSERT_FALSE(files.Replace(Background(), target(i), content, dec(64), std::nullopt)) << i;
  }
  for (int i = 0; i < kFiles; ++i) {
    auto stream = files.Read(Background(), target(i), dec(64));
    ASSERT_TRUE(stream) << i << ": " << stream.error().Message();
    ASSERT_FALSE((*stream)->Close());
  }
  // Every operation still asked the lease; the layout was not resolved for
  // each file.
  EXPECT_EQ(lease.confirms - confirms, 2 * kFiles);
  EXPECT_LE(resolves - opened, 2) << "the layout was resolved again for files of one unchanged journal";

  // A row written by the journal's own connection: the next check resolves
  // again, and finds the instance moved to another root.
  const std::string other = (dir.path() / "other-root").string();
  stdfs::create_directories(other);
  moved = openLayout(other);
  ASSERT_FALSE(journal->With(Background(), [](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec("CREATE TEMP TABLE touched(x INTEGER)"));
    return db.Exec("INSERT INTO touched VALUES (1)");
  }));
  const int beforeWrite = resolves;
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target(0), dec(64)).error()), mdomain::CodePlanStale);
  EXPECT_GT(resolves, beforeWrite);
  moved = nullptr;
  auto read = [&](int i) {
    auto stream = files.Read(Background(), target(i), dec(64));
    return stream && !(*stream)->Close();
  };
  ASSERT_TRUE(read(0));

  // A commit by another connection to the same file is seen as well.
  const int steady = resolves;
  ASSERT_TRUE(read(1));
  EXPECT_EQ(resolves, steady);
  auto outside = sqlite::Connection::Open(fixtures::JournalPath(dir));
  ASSERT_TRUE(outside) << outside.error().Message();
  ASSERT_FALSE(outside->Exec("CREATE TABLE written_elsewhere(x INTEGER)"));
  moved = openLayout(other);
  EXPECT_EQ(mdomain::CodeOf(files.Read(Background(), target(1), dec(64)).error()), mdomain::CodePlanStale);
  ASSERT_FALSE(outside->Close());
}

// With the local takeover layout the roots a commit opens carry the paths
// the game writes itself, as the layout names them, and its refusal
// refuses the storage before any file is opened.
TEST_F(ModStorage, WithTheTakeoverLayoutTheRootsCarryThePathsTheGameWrites) {
  std::optional<std::vector<ports::ManagedPath>> seen;
  ModManagementFileFactory recording = [&](const Context& c, const ModManagementRoots& r,
                                           const runtime::InstanceIdentity& i) {
    seen = r.Mutable;
    return OpenModManagementFiles(c, r, i);
  };
  const std::vector<ports::ManagedPath> worlds = {{ports::RootInstall, "worlds"}, {ports::RootConfig, "saves"}};
  ModInstanceStorage storage(env, lease, recording, {},
                             [&](const Context&, std::string_view id) -> Result<std::vector<ports::ManagedPath>> {
                               EXPECT_EQ(id, kInstance);
                               return worlds;
                             });
  auto opened = storage.ForInstance(Background(), mdomain::ID(kInstance));
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, worlds);

  seen.reset();
  ModInstanceStorage refused(env, lease, recording, {},
                             [](const Context&, std::string_view) -> Result<std::vector<ports::ManagedPath>> {
                               return Fail(mdomain::CodePlanStale.AsError());
                             });
  auto none = refused.ForInstance(Background(), mdomain::ID(kInstance));
  ASSERT_FALSE(none);
  EXPECT_EQ(mdomain::CodeOf(none.error()), mdomain::CodePlanStale);
  EXPECT_FALSE(seen) << "files were opened without the game's paths";
}

// The native configuration facts of the files: the install's Workshop
// source folder and nothing else, and the start-up arguments of the
// instance's start, each only while the lease stands.
TEST_F(ModStorage, AnswersTheNativeConfigurationFactsOfTheInstance) {
  std::vector<std::string> asked;
  ModInstanceStorage storage(env, lease, OpenModManagementFiles, [&](const Context&, std::string_view id) {
    asked.emplace_back(id);
    return Result<std::vector<std::string>>(std::vector<std::string>{"--palworld-workshop", "."});
  });
  auto opened = storage.ForInstance(Background(), mdomain::ID(kInstance));
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(opened->Native) << "the files do not offer the native configuration facts";
  ports::NativeConfigurationFacts& facts = *opened->Native;

  auto workshop = facts.ResolveNativeDirectory(Background(), {ports::RootInstall, "game/Mods/Workshop"});
  ASSERT_TRUE(workshop) << workshop.error().Message();
  EXPECT_EQ(*workshop, instance + "/install/game/Mods/Workshop");
  for (const ports::ManagedPath& other : {ports::ManagedPath{ports::RootInstall, "game/Mods"},
                                          ports::ManagedPath{ports::RootInstall, "game/Mods/Workshop/1"},
                                          ports::ManagedPath{ports::RootConfig, "game/Mods/Workshop"}}) {
    EXPECT_EQ(mdomain::CodeOf(facts.ResolveNativeDirectory(Background(), other).error()), mdomain::CodeFileConflict)
        << other.Root.String() << " " << other.Relative.String();
  }

  auto arguments = facts.NativeStartupArguments(Background());
  ASSERT_TRUE(arguments) << arguments.error().Message();
  EXPECT_EQ(*arguments, (std::vector<std::string>{"--palworld-workshop", "."}));
  EXPECT_EQ(asked, std::vector<std::string>{kInstance});

  lease.refuse = mdomain::CodeOperationConflict.AsError();
  EXPECT_EQ(mdomain::CodeOf(facts.NativeStartupArguments(Background()).error()), mdomain::CodeOperationConflict);
  EXPECT_EQ(mdomain::CodeOf(facts.ResolveNativeDirectory(Background(), {ports::RootInstall, "game/Mods/Workshop"})
                                .error()),
            mdomain::CodeOperationConflict);
  EXPECT_EQ(asked.size(), 1u) << "the arguments were resolved for a lease that no longer stands";
  lease.refuse = Error();

  // A storage given no way to resolve the arguments refuses them.
  auto bare = open();
  ASSERT_TRUE(bare) << bare.error().Message();
  ASSERT_TRUE(bare->Native);
  EXPECT_EQ(mdomain::CodeOf(bare->Native->NativeStartupArguments(Background()).error()),
            mdomain::CodeCapabilityUnavailable);
}

TEST_F(ModStorage, RefusesAnInstanceOtherThanTheLeases) {
  ModInstanceStorage storage(env, lease, OpenModManagementFiles);
  auto got = storage.ForInstance(Background(), mdomain::ID(kOther));
  ASSERT_FALSE(got);
  EXPECT_EQ(mdomain::CodeOf(got.error()), mdomain::CodeNotFound);
  EXPECT_EQ(lease.confirms, 0) << "refused before the lease is confirmed";
}

TEST_F(ModStorage, RefusesAnInstanceWhoseStorageBindingDoesNotVerify) {
  // The instance lives on custom storage whose marker no longer matches.
  env.layout = std::make_shared<const DirectoryLayout>(env.layout->WithInstanceResolver(
      [](const Context&, std::string_view) -> Result<std::shared_ptr<const DirectoryLayout>> {
        return Fail(instancestorage::NewError(instancestorage::CodeBindingMissing));
      }));
  auto got = open();
  ASSERT_FALSE(got);
  EXPECT_EQ(instancestorage::CodeOf(got.error()), instancestorage::CodeBindingMissing) << got.error().Message();
  EXPECT_FALSE(stdfs::exists(stdfs::path(root) / "state/modmanager")) << "nothing created";
}

TEST_F(ModStorage, RefusesWithoutWhatItNeeds) {
  struct Case {
    const char* name;
    std::function<void()> edit;
    mdomain::ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"no file ACLs", [this] { adapter->caps.FilesystemACL = false; }, mdomain::CodeCapabilityUnavailable},
      {"no dedicated identity", [this] { adapter->caps.DedicatedIdentity = false; },
       mdomain::CodeCapabilityUnavailable},
      {"a privileged identity", [this] { adapter->identity.Privileged = true; }, mdomain::CodeCapabilityUnavailable},
      {"another instance's identity", [this] { adapter->identity.InstanceID = kOther; },
       mdomain::CodeCapabilityUnavailable},
      {"no native adapter", [this] { env.native.reset(); }, mdomain::CodeCapabilityUnavailable},
      {"no managed layout", [this] { env.layout.reset(); }, mdomain::CodeCapabilityUnavailable},
      {"a lease that does not confirm", [this] { lease.refuse = mdomain::CodeOperationConflict.AsError(); },
       mdomain::CodeOperationConflict},
  };
  for (const Case& c : cases) {
    auto saved = *adapter;
    auto layout = env.layout;
    c.edit();
    auto got = open();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(mdomain::CodeOf(got.error()), c.want) << c.name << ": " << got.error().Message();
    adapter->caps = saved.caps;
    adapter->identity = saved.identity;
    env.native = adapter;
    env.layout = layout;
    lease.refuse = Error();
  }
  // A factory is required.
  ModInstanceStorage none(env, lease, nullptr);
  EXPECT_EQ(mdomain::CodeOf(none.ForInstance(Background(), mdomain::ID(kInstance)).error()),
            mdomain::CodeCapabilityUnavailable);
}

TEST_F(ModStorage, AnInstallOnAnotherVolumeKeepsItsPrivateDirectoriesInTheInstance) {
  // The service root on the volume of the build tree, the instance on the
  // test's temporary volume.
  const stdfs::path serviceRoot = stdfs::current_path() / ("mod-storage-service-" + std::to_string(::getpid()));
  stdfs::create_directories(serviceRoot);
  struct stat a{}, b{};
  ::stat(serviceRoot.c_str(), &a);
  ::stat(root.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    stdfs::remove_all(serviceRoot);
    GTEST_SKIP() << "the build tree and the temporary directory share one volume";
  }
  auto service = openLayout(serviceRoot.string());
  InstanceDirectories dirs = *env.layout->Instance(Background(), kInstance);
  auto cross = modInstancePrivatePaths(Background(), env.layout, service, kInstance, dirs);
  auto same = modInstancePrivatePaths(Background(), env.layout, env.layout, kInstance, dirs);
  stdfs::remove_all(serviceRoot);
  ASSERT_TRUE(cross) << cross.error().Message();
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(cross->CrossVolume);
  EXPECT_EQ(cross->Temporary, instance + "/modmanager/staging");
  EXPECT_EQ(cross->Journal, instance + "/modmanager/journal");
  EXPECT_EQ(cross->GameUpdates, instance + "/modmanager/game-updates");
  EXPECT_FALSE(same->CrossVolume);
  EXPECT_EQ(same->Temporary, root + "/state/modmanager/staging/" + kInstance);
  EXPECT_EQ(same->GameUpdates, root + "/state/modmanager/game-updates/" + kInstance);
  EXPECT_EQ(same->Cache, instance + "/modmanager/cache");
  EXPECT_EQ(cross->Cache, same->Cache);
}

// The storage root lies in a folder its user owns (a root moved into a
// home): the user can rename what is in it at any moment and put another
// tree of the same shape, just as much the service's (an older storage
// root, say), at the root's name. Every mod write goes to the root the host
// holds or is refused; the other tree is never touched.
constexpr std::uint32_t kUser = 60003;

class ModStorageInAUsersFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    home = dir.File("home");
    root = home + "/storage";
    other = home + "/other";
    for (const std::string& r : {root, other}) {
      securedDirectory(r + "/instances/" + kInstance + "/install", "INSTALL");
      securedDirectory(r + "/instances/" + kInstance + "/config", "CONFIG");
    }
    ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
              0);
    env.layout = openHeldLayout(root);
    ASSERT_TRUE(env.layout);
    env.native = adapter;
    lease.gate = true;
  }

  // One mod round as a commit makes it: the storage opened for the
  // instance, a file written into INSTALL and one into CONFIG, the first
  // removed again as a rollback would. OK only when every step was.
  Error round(const std::string& name) {
    ModInstanceStorage storage(env, lease, OpenModManagementFiles);
    auto opened = storage.ForInstance(Background(), mdomain::ID(kInstance));
    if (!opened) return opened.error();
    ports::InstanceFiles& files = *opened->Files;
    modmanager::executor::streamtest::stringReader mod(name);
    QB_CHECK(files.Replace(Background(), {ports::RootInstall, "mods/" + name + ".pak"}, mod, dec(64), std::nullopt));
    modmanager::executor::streamtest::stringReader setting(name);
    QB_CHECK(files.Replace(Background(), {ports::RootConfig, name + ".ini"}, setting, dec(64), std::nullopt));
    modmanager::executor::streamtest::stringReader gone(name);
    QB_CHECK(files.Replace(Background(), {ports::RootInstall, "mods/" + name + ".old"}, gone, dec(64), std::nullopt));
    return files.Remove(Background(), {ports::RootInstall, "mods/" + name + ".old"}, sha(name));
  }

  static mdomain::Digest sha(const std::string& text) {
    return mdomain::Digest(test::RunCommand("printf %s '" + text + "' | sha256sum | cut -c1-64").second.substr(0, 64));
  }

  std::string held(const std::string& relative) const { return root + "/instances/" + kInstance + "/" + relative; }

  ::qb::test::TempDir dir;
  std::string home, root, other;
  testutil::TestEnvironment env;
  std::shared_ptr<identityAdapter> adapter = std::make_shared<identityAdapter>();
  fakeLease lease;
};

// The user has put the other tree at the root's name and keeps it there:
// the storage is refused, and neither tree changed.
TEST_F(ModStorageInAUsersFolder, AnotherTreeAtTheRootsNameIsRefused) {
  const std::string away = home + "/storage.away";
  auto [moved, out] = test::RunCommand("setpriv --reuid=" + std::to_string(kUser) + " --regid=" +
                                       std::to_string(kUser) + " --clear-groups sh -c \"mv '" + root + "' '" + away +
                                       "' && mv '" + other + "' '" + root + "'\" 2>&1");
  ASSERT_EQ(moved, 0) << out;
  const test::TreeState victim = test::SnapshotTree(root), genuine = test::SnapshotTree(away + "/instances");
  Error err = round("a");
  EXPECT_TRUE(err) << "a mod was written while another tree stood at the root's name";
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(root)), "");
  // The held root may have gained its private folders; its instance's
  // install and configuration hold no mod of a round that failed.
  EXPECT_EQ(test::DiffTrees(genuine, test::SnapshotTree(away + "/instances")), "");
}

// The user exchanges the root and the other tree while mods are written:
// whatever succeeds is in the held root, the other tree is never touched,
// and once the exchanges stop a round succeeds.
TEST_F(ModStorageInAUsersFolder, ExchangingTheRootWithAnotherTreeNeverWritesIntoIt) {
  // The private folders as the first round made them, so that the other
  // tree's state differs only by what a raced round does to it.
  ASSERT_FALSE(round("first"));
  const test::TreeState victim = test::SnapshotTree(other);
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = root, .decoy = other,
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::vector<std::string> done;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "r" + std::to_string(i);
    if (!round(name)) done.push_back(name);
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(other)), "") << done.size() << " rounds succeeded";
  for (const std::string& name : done) {
    EXPECT_EQ(text(held("install/mods/" + name + ".pak")), name);
    EXPECT_EQ(text(held("config/" + name + ".ini")), name);
  }
  ASSERT_FALSE(round("after"));
  EXPECT_EQ(text(held("install/mods/after.pak")), "after");
}

// Custom storage: the instance's folder lies in a folder another account
// can write, and that account puts a link to a tree of a third account in
// place of the instance's folder (as it could between any two steps). The
// private mod folders are never made, chmodded or given their access list
// through it: the other tree stays as it was, and the open is refused. The
// same folders made without the link are the service's, owner-only.
TEST(ModManagementFiles, ThePrivateFoldersAreNeverMadeThroughALink) {
  test::TempDir dir;
  const std::string storage = dir.File("storage"), victim = dir.File("victim"), root = storage + "/inst";
  stdfs::create_directories(storage);
  stdfs::create_directories(victim + "/modmanager");
  std::ofstream(victim + "/modmanager/kept") << "the other account's";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(test::RunCommand("chown 60003:60003 '" + storage + "' && chown -R 60002:60002 '" + victim +
                             "' && chmod -R go-rwx '" + victim + "'")
                .first,
            0);
  const std::string victimBefore = test::RunCommand("find '" + victim + "' -printf '%p %m %u:%g %s\\n' | sort && "
                                                    "getfacl -Rpn '" + victim + "' 2>&1")
                                       .second;
  auto [linked, out] = test::RunCommand("setpriv --reuid=60003 --regid=60003 --clear-groups ln -s '" + victim + "' '" +
                                        root + "' 2>&1");
  ASSERT_EQ(linked, 0) << out;

  ModManagementRoots roots;
  roots.Install = root + "/install";
  roots.Config = root + "/config";
  roots.Temporary = root + "/modmanager/staging";
  roots.Journal = root + "/modmanager/journal";
  ModInstancePrivatePaths paths;
  paths.Temporary = roots.Temporary;
  paths.Journal = roots.Journal;
  paths.layout = paths.instanceLayout = openHeldLayout(storage);
  ASSERT_TRUE(paths.layout);
  const runtime::InstanceIdentity identity{kInstance, "qb-inst", "S-1-22-1-60001", false};
  EXPECT_TRUE(AnchorModManagementRoots(Background(), paths, roots)) << "anchored through a link";
  EXPECT_FALSE(OpenModManagementFiles(Background(), roots, identity)) << "opened through a link";
  EXPECT_EQ(test::RunCommand("find '" + victim + "' -printf '%p %m %u:%g %s\\n' | sort && getfacl -Rpn '" + victim +
                             "' 2>&1")
                .second,
            victimBefore);

  // The account's link gone and a real folder in its place: made by handle.
  ASSERT_EQ(::unlink(root.c_str()), 0);
  stdfs::create_directories(roots.Install);
  stdfs::create_directories(roots.Config);
  ASSERT_FALSE(AnchorModManagementRoots(Background(), paths, roots));
  EXPECT_EQ(roots.Identities.size(), 4u);
  struct stat st {};
  ASSERT_EQ(::stat(roots.Temporary.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((root + "/modmanager").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A stage opened for staging mod files: the account that can write the
// custom storage puts a link to another instance's private folders (the
// service's own, so no owner check could tell) in place of the instance's
// folder; the stage is refused, and a real folder is the one opened, only
// while it is the service's alone.
TEST(ModManagementFiles, APrivateFolderIsOpenedOnlyByHandleAndOnlyWhileItIsTheServices) {
  test::TempDir dir;
  const std::string storage = dir.File("storage"), root = storage + "/inst", stage = root + "/modmanager/staging";
  const std::string other = dir.File("other-inst");
  stdfs::create_directories(storage);
  stdfs::create_directories(other + "/modmanager/staging");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(storage.c_str(), 60003, 60003), 0);
  auto [linked, out] = test::RunCommand("setpriv --reuid=60003 --regid=60003 --clear-groups ln -s '" + other + "' '" +
                                        root + "' 2>&1");
  ASSERT_EQ(linked, 0) << out;
  EXPECT_FALSE(OpenModPrivateFolder(stage)) << "opened another instance's stage through a link";

  ASSERT_EQ(::unlink(root.c_str()), 0);
  stdfs::create_directories(stage);
  ASSERT_EQ(::chmod(stage.c_str(), 0700), 0);
  auto opened = OpenModPrivateFolder(stage);
  ASSERT_TRUE(opened) << opened.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(stage.c_str(), &st), 0);
  EXPECT_EQ(opened->Info()->id.ino, static_cast<std::uint64_t>(st.st_ino));
  ASSERT_EQ(::chmod(stage.c_str(), 0703), 0);
  EXPECT_FALSE(OpenModPrivateFolder(stage)) << "writable by others";
  ASSERT_EQ(::chmod(stage.c_str(), 0700), 0);
  ASSERT_EQ(::chown(stage.c_str(), 60003, 60003), 0);
  EXPECT_FALSE(OpenModPrivateFolder(stage)) << "another account's folder";
}

TEST(ModMutableRoots, CollectsTheGamesOwnPathsOnce) {
  adapter::InstallationLayout layout;
  layout.SaveRoots = {"install/Pal/Saved", "saves/world"};
  layout.LogRoots = {"CONFIG/logs"};
  layout.MutableRoots = {{"INSTALL/Pal/Saved", "save"}, {"config/cache", "cache"}};
  auto got = modMutableRoots(layout);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ports::ManagedPath>{{ports::RootInstall, "Pal/Saved"},
                                                   {ports::RootConfig, "logs"},
                                                   {ports::RootConfig, "cache"}}));
  for (const char* broken : {"INSTALL", "config", "INSTALL/../up"}) {
    adapter::InstallationLayout bad;
    bad.MutableRoots = {{broken, "x"}};
    auto refused = modMutableRoots(bad);
    ASSERT_FALSE(refused) << broken;
    EXPECT_EQ(mdomain::CodeOf(refused.error()), mdomain::CodeCapabilityUnavailable) << broken;
  }
}

}  // namespace
}  // namespace qb::gamehost::execution
