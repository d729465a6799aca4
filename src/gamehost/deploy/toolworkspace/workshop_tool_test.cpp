// The Workshop tool on this machine: a signed SteamCMD package (the fake
// SteamCMD) prepared by the tools manager into a real journal and storage
// root, a task directory granted to a tool account of the test's own, one
// Workshop download run through the helper mode, the sealed tree read
// through the returned root, and the task removed on close. The anonymous
// run guard on a manual clock.
#include "gamehost/deploy/toolworkspace/workshop_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs/fs.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_tools.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/deploy/steamcmd/connection_guard.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/tool_package_test_util.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/providers/steam/workshop_attempt.h"
#include "platform/tool_access.h"
#include "platform/tool_process.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

// The workspace's own protection, checked on it and its folder held.
Error verifyHeldWorkspace(const std::string& path) {
  fs::Dir parent = QB_TRY(fs::Dir::Open(std::filesystem::path(path).parent_path().string()));
  fs::Dir dir = QB_TRY(fs::Dir::Open(path));
  return modmanager::executor::VerifyModToolWorkspaceAt(Background(), parent, dir);
}

using namespace std::chrono_literals;

const std::string kTool = "0190a000-0000-7000-8000-000000000001";
const std::string kOtherTool = "0190a000-0000-7000-8000-000000000002";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string failedStep(const Error& err) {
  auto* f = As<steamcmd::steamPreparationFailure>(err);
  return f == nullptr ? "" : f->step;
}

class WorkshopToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = fixtures::OpenTestJournal(state);
    ASSERT_TRUE(journal);
    auto opened = fixtures::OpenLocalLayout(storage.path());
    ASSERT_TRUE(opened) << opened.error().Message();
    layout = *opened;
    pub = storage.File("pub");
    std::filesystem::create_directory(pub);
    test::OpenToTools(pub);
    transcript = pub + "/transcript.json";
    auto made = testutil::MakeSteamCmdTestPackage(storage, transcript);
    ASSERT_TRUE(made);
    archive = made->archive;
    pack = made->pack;
    tools = std::make_unique<ToolsManager>(ToolsManagerOptions{
        .journal = journal.get(),
        .layout = [this] { return layout; },
        .access = &access,
        .source = [this](const Context&, const distribution::ToolPackageV1&,
                         const std::function<Error(std::string_view)>& sink) { return sink(archive); },
        .platform = {"UBUNTU", "24.04", "AMD64"}, .clock = &SystemClockInstance(),
    });
    // The folders above the workspace are passable for the tool account;
    // the workspace itself stays the service's own.
    auto ws = layout->ToolWorkspace(Background(), "WORKSHOP");
    ASSERT_TRUE(ws);
    workspaceDir = *ws;
    for (std::filesystem::path p = std::filesystem::path(workspaceDir).parent_path();
         p != storage.path().parent_path(); p = p.parent_path()) {
      test::OpenToTools(p);
    }
  }

  WorkshopToolOptions options() {
    return {.manager = tools.get(),
            .runner = &runner,
            .identity = [this](const Context&) -> Result<runtime::InstanceIdentity> {
              return runtime::InstanceIdentity{"qb-tool-workshop", account.account().Name, account.SID(), false};
            },
            .resolvePackage = [this](const Context&, std::string_view digest) -> Result<distribution::ToolPackageV1> {
              if (digest != pack.PackageID) return Fail(Error::New("unknown package"));
              return pack;
            },
            .workshopTools = {{kTool, pack.PackageID}},
            .reserve = [this](const Context&, const std::string& path,
                              std::uint64_t bytes) -> Result<std::function<void()>> {
              reserved.emplace_back(path, bytes);
              return std::function<void()>([this] { ++released; });
            },
            .unsettled = marks,
            .clock = &SystemClockInstance()};
  }

  void writeTranscript(const std::string& text) {
    std::ofstream(transcript) << text;
    std::filesystem::permissions(transcript, std::filesystem::perms(0644));
  }

  // A free lock is taken at once; the wait only bounds how long a held one
  // is tried, and is generous so that a loaded machine never reads a free
  // lock as held.
  bool lockFree(std::chrono::milliseconds wait = 5s) {
    auto [ctx, cancel] = WithTimeout(Background(), wait);
    auto lock = tools->lockWorkshopWorkspace(ctx);
    return static_cast<bool>(lock);
  }

  test::TempDir state, storage;
  test::ToolAccount account;
  std::unique_ptr<Journal> journal;
  std::shared_ptr<const DirectoryLayout> layout;
  std::string pub, transcript, archive, workspaceDir;
  ::qb::platform::ToolAccessManager access;
  steamcmd::PlatformSteamCmdRunner runner{test::SteamToolHelperHostPath()};
  std::unique_ptr<ToolsManager> tools;
  distribution::ToolPackageV1 pack;
  std::shared_ptr<WorkshopUnsettledMarks> marks = std::make_shared<WorkshopUnsettledMarks>();
  std::vector<std::pair<std::string, std::uint64_t>> reserved;
  int released = 0;
};

const char* kDownload = R"j({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",
    "Loading Steam API...OK", "Connecting anonymously to Steam Public...OK", "Waiting for user info...OK",
    "Downloading item {item} ...", "Success. Downloaded item {item} to \"{content}\" (12 bytes)"],
    "workshop": {"files": {"Info.json": "{\"name\":1}\n"}, "manifest": "77"}})j";

TEST_F(WorkshopToolTest, DownloadsSealsAndRemovesTheTask) {
  writeTranscript(kDownload);
  WorkshopTool tool(options());
  ASSERT_TRUE(tool.Ready());
  auto opened = tool.Open(Background(), modmanager::domain::ID(kTool), 10 << 20);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& ws = **opened;
  // Instance budget plus the 256 MiB margin, on the workspace's volume; the
  // workspace holds the node's SteamCMD lock.
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(reserved[0], (std::pair<std::string, std::uint64_t>{workspaceDir, (10u << 20) + (256u << 20)}));
  EXPECT_FALSE(lockFree(50ms));
  struct stat st {};
  ASSERT_EQ(::stat((workspaceDir + "/task").c_str(), &st), 0);
  // Private to the service; the tool account reaches it only through its
  // access-list grant (which shows as the group bits).
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07, 0u);
  auto [rc, acl] = test::RunCommand("getfacl -pn --omit-header " + workspaceDir + "/task");
  EXPECT_NE(acl.find("user:" + std::to_string(account.account().UID) + ":rwx"), std::string::npos) << acl;

  EXPECT_FALSE(ws.Seal(Background()));  // before the run
  std::vector<std::string> lines;
  auto code = ws.Run(Background(), {"+login", "anonymous", "+workshop_download_item", "1623730", "3001", "+quit"},
                     [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "Loading Steam API...OK");
  EXPECT_FALSE(ws.Run(Background(), {"+quit"}, nullptr));  // once only

  auto root = ws.Seal(Background());
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_FALSE(ws.Seal(Background()));
  int fd = ::openat(*root, "steamapps/workshop/content/1623730/3001/Info.json", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, ::read(fd, buf, sizeof buf)), "{\"name\":1}\n");
  ::close(fd);
  // Sealed: the tool account owns nothing and has no right left.
  std::string item = workspaceDir + "/task/steamapps/workshop/content/1623730/3001/Info.json";
  ASSERT_EQ(::lstat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Nor a passage through the workspace: it is fit for the next task.
  EXPECT_FALSE(verifyHeldWorkspace(workspaceDir));

  // Closed on another thread than the one that opened it: the workspace
  // lock it held is released there.
  Error closed;
  std::thread([&] { closed = ws.Close(); }).join();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(ws.Close());
  EXPECT_FALSE(std::filesystem::exists(workspaceDir + "/task"));
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(lockFree());
}

// The storage root moved into a user's folder: that user swaps the root for
// a link to another user's tree laid out like it (a copy, with a Workshop
// task of its own) while tasks are made, filled, granted and removed. The
// tool works through the root's held handle and the task held since its
// creation: the other tree is never emptied, filled or granted, whatever
// each Open answers, and the real workspace is empty after each Close.
TEST_F(WorkshopToolTest, ATaskIsNeverMadeOrFilledThroughTheUsersLink) {
  const std::uint32_t user = 60002;
  const std::string home = storage.File("home");
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  test::OpenToTools(home);
  test::OpenToTools(storage.path());
  const std::string root = home + "/root";
  std::filesystem::create_directories(root);
  auto local = newLocalDirectoryPlatform(root);
  ASSERT_TRUE(local) << local.error().Message();
  auto canonical = (*local)->CanonicalizeStorageRoot(Background(), {"local-default", 1});
  ASSERT_TRUE(canonical) << canonical.error().Message();
  auto managed = OpenDirectoryLayout(Background(), {"local-default", 1},
                                     newManagedDirectoryPlatform(root, canonical->Identity));
  ASSERT_TRUE(managed) << managed.error().Message();
  layout = std::make_shared<const DirectoryLayout>(std::move(*managed));
  workspaceDir = *layout->ToolWorkspace(Background(), "WORKSHOP");
  for (std::filesystem::path p = std::filesystem::path(workspaceDir).parent_path(); p != home;
       p = p.parent_path()) {
    test::OpenToTools(p);
  }
  writeTranscript(kDownload);
  WorkshopTool tool(options());
  {
    // The package is prepared once, before the race.
    auto first = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_FALSE((*first)->Close());
  }
  const std::string victim = storage.File("victim");
  ASSERT_EQ(test::RunCommand("cp -a '" + root + "' '" + victim + "'").first, 0);
  const std::string victim_task = victim + "/tools/workspace/WORKSHOP/task";
  std::filesystem::create_directories(victim_task + "/steamapps/workshop");
  std::ofstream(victim_task + "/steamapps/workshop/appworkshop_1623730.acf") << "the victim's own";
  std::ofstream(victim_task + "/steamcmd.sh") << "the victim's own";
  ASSERT_EQ(test::RunCommand("chown -R 60003:60003 '" + victim + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim);

  // The race runs from the reservation, the step before the task is made,
  // to the end of its Close: the package's preparation before it is the
  // tools manager's.
  std::optional<test::LinkRacer> racer;
  std::string racer_error;
  WorkshopToolOptions raced = options();
  raced.reserve = [&](const Context&, const std::string&, std::uint64_t) -> Result<std::function<void()>> {
    auto started = test::LinkRacer::Start(
        {.uid = user, .gid = user, .folder = root, .decoy = victim, .max_swaps = 2000, .pause_us = 20});
    if (!started) return Fail(started.error());
    racer.emplace(std::move(*started));
    return std::function<void()>([] {});
  };
  WorkshopTool racing(std::move(raced));
  int opened = 0;
  size_t swaps = 0;
  for (int i = 0; i < 20; ++i) {
    auto ws = racing.Open(Background(), modmanager::domain::ID(kTool), 100);
    if (ws) {
      ++opened;
      (void)(*ws)->Close();
    }
    if (racer) {
      swaps += racer->Stop();
      racer.reset();
    }
  }
  EXPECT_GT(swaps, 0U);
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "after " << swaps << " swaps, " << opened
                                                                      << " opened";
  // A task a refused Close left is reclaimed by the next Open; after one
  // without the race the real workspace is empty again.
  auto last = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(std::filesystem::exists(workspaceDir + "/task/" + pack.Entrypoint));
  if (Error closed = (*last)->Close()) ADD_FAILURE() << closed.Message();
  EXPECT_TRUE(std::filesystem::is_empty(workspaceDir));
}

TEST_F(WorkshopToolTest, RefusesWithTheFailedStep) {
  WorkshopTool tool(options());
  // Budget 0 or an untrusted tool: refused before the lock is taken.
  auto held = tools->lockWorkshopWorkspace(Background());
  ASSERT_TRUE(held);
  for (auto [id, budget] : {std::pair<std::string, std::int64_t>{kTool, 0}, {kOtherTool, 100}}) {
    auto opened = tool.Open(Background(), modmanager::domain::ID(id), budget);
    ASSERT_FALSE(opened);
    EXPECT_EQ(failedStep(opened.error()), "validate_workshop_tool");
    EXPECT_TRUE(Is(opened.error(), tools::ErrToolsUnavailable));
  }
  // The lock held elsewhere: the wait ends with the caller's context.
  auto [ctx, cancel] = WithTimeout(Background(), 60ms);
  auto waited = tool.Open(ctx, modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(waited);
  EXPECT_EQ(failedStep(waited.error()), "lock_workshop_workspace");
  held->Release();

  // A leftover task (any letter case) is reclaimed; anything beside it
  // refuses the workspace.
  writeTranscript(kDownload);
  std::filesystem::create_directories(workspaceDir + "/TASK/steamapps");
  auto reclaimed = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(workspaceDir + "/TASK"));
  if (Error closed = (*reclaimed)->Close()) ADD_FAILURE() << closed.Message();
  std::filesystem::create_directories(workspaceDir + "/task");
  std::ofstream(workspaceDir + "/stray") << "x";
  auto refused = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failedStep(refused.error()), "reclaim_workshop_workspace");
  EXPECT_TRUE(lockFree());
  EXPECT_EQ(released, 1);  // the reservation came after the reclaim
}

// Instance mode: the workspace is the instance's own private folder, the
// space is reserved on the volume of its private root with the 256 MiB
// margin, a download leaves the private folders on the way to the task as
// private as it found them, a task an earlier run left there is reclaimed
// (also by the start-up clean-up), and an unsettled workspace stays
// refused under any spelling of its path.
TEST_F(WorkshopToolTest, AnInstanceToolUsesTheInstancesOwnWorkspace) {
  const std::string instance = "0190a000-0000-7000-8000-0000000000aa";
  const std::string root = storage.File("instance-root");
  std::filesystem::create_directory(root);
  auto mods = modmanager::executor::ensureTestPrivateDirectory(Background(), root, "modmanager", true);
  ASSERT_TRUE(mods) << mods.error().Message();
  auto work = modmanager::executor::ensureTestPrivateDirectory(Background(), *mods, "workshop-work", true);
  ASSERT_TRUE(work) << work.error().Message();
  std::vector<std::string> asked;
  WorkshopInstanceWorkspace hooks;
  hooks.ResolveDir = [&](const Context&, std::string_view id) -> Result<WorkshopInstanceDir> {
    asked.emplace_back(id);
    return WorkshopInstanceDir{*work, root};
  };
  hooks.ReservePath = options().reserve;
  WorkshopTool shared(options());
  EXPECT_FALSE(shared.ForInstance("not-an-id", hooks));
  EXPECT_FALSE(shared.ForInstance(instance, WorkshopInstanceWorkspace{.ResolveDir = hooks.ResolveDir}));
  auto tool = shared.ForInstance(instance, hooks);
  ASSERT_TRUE(tool) << tool.error().Message();

  std::filesystem::create_directories(*work + "/Task/steamapps");
  writeTranscript(kDownload);
  auto opened = (*tool)->Open(Background(), modmanager::domain::ID(kTool), 10 << 20);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{instance});
  EXPECT_FALSE(std::filesystem::exists(*work + "/Task"));
  EXPECT_TRUE(std::filesystem::is_directory(*work + "/task"));
  EXPECT_FALSE(std::filesystem::exists(workspaceDir + "/task")) << "not the shared workspace";
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(reserved[0], (std::pair<std::string, std::uint64_t>{root, (10u << 20) + (256u << 20)}));
  EXPECT_FALSE(lockFree(50ms));

  // The tool passes through the instance's private folders to its task;
  // once sealed, they are the service's own again, as the content store
  // that copies the item out of the task requires of them.
  auto code = (*opened)->Run(Background(), {"+login", "anonymous", "+workshop_download_item", "1623730", "3001", "+quit"},
                             nullptr);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 0);
  auto sealed = (*opened)->Seal(Background());
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto again = modmanager::executor::ensureTestPrivateDirectory(Background(), root, "modmanager", true);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(verifyHeldWorkspace(*work));
  EXPECT_TRUE(std::filesystem::exists(*work + "/task/steamapps/workshop/content/1623730/3001/Info.json"));
  if (Error closed = (*opened)->Close()) ADD_FAILURE() << closed.Message();
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(std::filesystem::exists(*work + "/task"));

  // The start-up clean-up reclaims the task of a run cut short, and the
  // passage its grant left through the private folders; an empty
  // directory name is nothing to do.
  std::filesystem::create_directories(*work + "/task/steamapps");
  ASSERT_FALSE(access.GrantToolWrite(Background(), account.account(), *work + "/task"));
  EXPECT_TRUE(verifyHeldWorkspace(*work)) << "the passage shows";
  EXPECT_FALSE(shared.CleanupWorkspaceDir(Background(), *work));
  EXPECT_FALSE(std::filesystem::exists(*work + "/task"));
  EXPECT_FALSE(verifyHeldWorkspace(*work));
  EXPECT_TRUE(modmanager::executor::ensureTestPrivateDirectory(Background(), root, "modmanager", true));
  EXPECT_FALSE(shared.CleanupWorkspaceDir(Background(), ""));
  std::filesystem::create_directories(*work + "/task");
  std::ofstream(*work + "/stray") << "x";
  EXPECT_TRUE(Is(shared.CleanupWorkspaceDir(Background(), *work), tools::ErrToolsUnavailable));
  auto refused = (*tool)->Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failedStep(refused.error()), "reclaim_workshop_workspace");
  std::filesystem::remove(*work + "/stray");

  // Unsettled under another spelling: refused until the process restarts.
  marks->Mark(root + "/./modmanager//WORKSHOP-WORK");
  auto unsettled = (*tool)->Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(failedStep(unsettled.error()), "unsettled_workshop_workspace");
  EXPECT_TRUE(Is(shared.CleanupWorkspaceDir(Background(), *work), ::qb::platform::ErrToolTreeUnconfirmed));
  EXPECT_TRUE(std::filesystem::exists(*work + "/task"));
  EXPECT_TRUE(lockFree());
  EXPECT_EQ(reserved.size(), 1u);
}

// An instance on storage of its own keeps its Workshop workspace outside
// the node's storage root: the start-up clean-up reclaims a task there too.
TEST_F(WorkshopToolTest, TheCleanupReclaimsATaskOfAnInstanceOnItsOwnStorage) {
  const std::string root = state.File("custom-instance-root");
  std::filesystem::create_directory(root);
  auto mods = modmanager::executor::ensureTestPrivateDirectory(Background(), root, "modmanager", true);
  ASSERT_TRUE(mods) << mods.error().Message();
  auto work = modmanager::executor::ensureTestPrivateDirectory(Background(), *mods, "workshop-work", true);
  ASSERT_TRUE(work) << work.error().Message();
  std::filesystem::create_directories(*work + "/task/steamapps");
  std::ofstream(*work + "/task/steamapps/leftover") << "x";
  WorkshopTool shared(options());
  Error cleaned = shared.CleanupWorkspaceDir(Background(), *work);
  EXPECT_FALSE(cleaned) << cleaned.Message();
  EXPECT_FALSE(std::filesystem::exists(*work + "/task"));
  EXPECT_TRUE(std::filesystem::is_directory(*work));
}

TEST_F(WorkshopToolTest, OfferedForAcquisitionOnlyUnderItsExactTrust) {
  WorkshopTool tool(options());
  auto policy = [](std::string id, std::string digest) {
    modmanager::integration::WorkshopCheckPolicy p;
    p.SteamCMD = {modmanager::domain::ID(std::move(id)), modmanager::domain::Digest(std::move(digest))};
    return p;
  };
  EXPECT_EQ(tool.ForAcquisition(policy(kTool, pack.PackageID)), &tool);
  EXPECT_EQ(tool.ForAcquisition(policy(kTool, std::string(64, 'c'))), nullptr);
  EXPECT_EQ(tool.ForAcquisition(policy(kOtherTool, pack.PackageID)), nullptr);
  EXPECT_EQ(tool.ForAcquisition(policy(kTool, "")), nullptr);
  auto none = options();
  none.workshopTools.clear();
  WorkshopTool empty(std::move(none));
  EXPECT_FALSE(empty.Ready());
  EXPECT_EQ(empty.ForAcquisition(policy(kTool, pack.PackageID)), nullptr);
}

// The desktop is handed the signed SteamCMD package of the policy's trusted
// tool, as the catalog served it, only when it is the desktop's SteamCMD.
TEST_F(WorkshopToolTest, TheDesktopsPackageIsOnlyTheTrustedSignedSteamCMD) {
  namespace dt = distribution::testobjects;
  test::CliEd25519Key signer;
  auto policy = [](std::string digest) {
    modmanager::integration::WorkshopCheckPolicy p;
    p.SteamCMD = {modmanager::domain::ID(kTool), modmanager::domain::Digest(std::move(digest))};
    return p;
  };
  auto code = [](const Result<WorkshopSignedPackage>& r) -> std::string {
    if (r) return "package";
    for (const modmanager::domain::ErrorCode& c :
         {modmanager::domain::CodePlanStale, modmanager::domain::CodeCapabilityUnavailable}) {
      if (modmanager::domain::HasCode(r.error(), c)) return c.Text();
    }
    return r.error().Message();
  };
  std::string served = dt::steamcmdPackage().with("package_id", dt::q(pack.PackageID)).wire(signer, dt::kToolTag);
  int asked = 0;
  WorkshopToolOptions o = options();
  o.resolveSigned = [&](const Context&, std::string_view digest) -> Result<WorkshopSignedPackage> {
    ++asked;
    EXPECT_EQ(digest, pack.PackageID);
    crypto::Ed25519PublicKey key{};
    std::copy(signer.PublicKey().begin(), signer.PublicKey().end(), key.begin());
    return WorkshopSignedPackage{served, key};
  };
  WorkshopTool tool(o);

  auto got = tool.WorkshopToolPackage(Background(), policy(pack.PackageID));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, served) << "the signed bytes as served, for the desktop to verify";
  EXPECT_TRUE(std::equal(got->second.begin(), got->second.end(), signer.PublicKey().begin()));

  EXPECT_EQ(code(tool.WorkshopToolPackage(Background(), policy(std::string(64, 'c')))), "MOD_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(asked, 1) << "an untrusted package is never asked for";
  struct Case {
    const char* why;
    std::string wire;
  };
  const dt::TestObject base = dt::steamcmdPackage().with("package_id", dt::q(pack.PackageID));
  const std::vector<Case> stale = {
      {"another package", dt::steamcmdPackage().wire(signer, dt::kToolTag)},
      {"the node's Linux package", base.with("platform_id", dt::q("ubuntu-amd64")).wire(signer, dt::kToolTag)},
      {"another tool", dt::jdkPackage().with("package_id", dt::q(pack.PackageID)).wire(signer, dt::kToolTag)},
      {"not a package", "{}"},
  };
  for (const Case& c : stale) {
    served = c.wire;
    EXPECT_EQ(code(tool.WorkshopToolPackage(Background(), policy(pack.PackageID))), "MOD_PLAN_STALE") << c.why;
  }

  WorkshopTool without(options());
  EXPECT_EQ(code(without.WorkshopToolPackage(Background(), policy(pack.PackageID))), "MOD_CAPABILITY_UNAVAILABLE")
      << "no signed packages to resolve";
}

// A runner standing in for SteamCMD whose end the test decides.
class scriptedRunner final : public steamcmd::SteamCmdRunner {
 public:
  std::function<Result<int>(const Context&, const steamcmd::SteamLineCallback&)> run;
  runtime::ProcessSpec last;  // the process the last run was given
  Result<int> RunSteamCmd(const Context& ctx, const steamcmd::SteamLineCallback& line,
                          const runtime::InstanceIdentity&, const runtime::ProcessSpec& spec, const steamcmd::SteamCmdHeld&) override {
    last = spec;
    return run(ctx, line);
  }
};

TEST_F(WorkshopToolTest, ConnectTimeoutAndAnUnconfirmedTreeEnd) {
  writeTranscript(kDownload);
  ManualClock clock;
  scriptedRunner scripted;
  auto o = options();
  o.runner = &scripted;
  o.clock = &clock;
  WorkshopTool tool(std::move(o));

  // Stuck connecting: the default attempt's 30 s budget ends it with the
  // Workshop connect time-out, whatever the runner said.
  scripted.run = [&](const Context& ctx, const steamcmd::SteamLineCallback& line) -> Result<int> {
    line("Connecting anonymously to Steam Public...");
    clock.Advance(30s);
    return Fail(Cause(ctx).Message().empty() ? Error::New("not cancelled") : ctx.Err());
  };
  auto ws = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto ran = (*ws)->Run(Background(), {"+quit"}, [](std::string_view) {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), modmanager::providers::steam::ErrWorkshopConnectTimeout);
  if (Error closed = (*ws)->Close()) ADD_FAILURE() << closed.Message();

  // A tree not confirmed ended: no seal, the task stays, the lock goes,
  // and the workspace is refused until the service restarts.
  scripted.run = [](const Context&, const steamcmd::SteamLineCallback&) -> Result<int> {
    return Fail(::qb::platform::ErrToolTreeUnconfirmed);
  };
  ws = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE(Is((*ws)->Run(Background(), {"+quit"}, nullptr).error(), ::qb::platform::ErrToolTreeUnconfirmed));
  EXPECT_FALSE((*ws)->Seal(Background()));
  EXPECT_TRUE(Is((*ws)->Close(), ::qb::platform::ErrToolTreeUnconfirmed));
  EXPECT_TRUE(std::filesystem::exists(workspaceDir + "/task"));
  EXPECT_TRUE(lockFree());
  auto again = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(again);
  EXPECT_EQ(failedStep(again.error()), "unsettled_workshop_workspace");
  EXPECT_TRUE(Is(tool.CleanupWorkspace(Background()), ::qb::platform::ErrToolTreeUnconfirmed));
  EXPECT_EQ(released, 2);
}

// A shared workspace named by the settings must be the MOD_WORKSHOP folder of
// a volume of its own: one in the storage root's folders is never offered
// nor opened, and the budget must fit the configured size.
TEST_F(WorkshopToolTest, ASharedWorkspaceOfItsOwnMustPassItsVolumeCheck) {
  WorkshopTool fallback(options());
  EXPECT_TRUE(fallback.Offered(Background()));
  const std::string shared = storage.File("MOD_WORKSHOP");
  std::filesystem::create_directories(shared);
  auto o = options();
  o.workspace = shared;
  o.workspaceBytes = std::uint64_t{64} << 20;
  WorkshopTool tool(std::move(o));
  EXPECT_TRUE(tool.Ready());
  EXPECT_FALSE(tool.Offered(Background()));
  auto opened = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
  ASSERT_FALSE(opened);
  EXPECT_EQ(failedStep(opened.error()), "check_workshop_volume");
  EXPECT_TRUE(Is(opened.error(), tools::ErrToolsUnavailable));
  auto over = tool.Open(Background(), modmanager::domain::ID(kTool), (std::int64_t{64} << 20) + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(failedStep(over.error()), "validate_workshop_tool");
  EXPECT_TRUE(lockFree());
  EXPECT_TRUE(reserved.empty());
}

// A SteamCMD package that may update itself: a sealed run in which SteamCMD
// updated itself publishes its tree as the verified snapshot, the next task
// is filled from it (and tries the direct connection its client library
// offers), a run that saw no update publishes nothing, and a damaged
// snapshot gives way to the signed package.
TEST_F(WorkshopToolTest, ASelfUpdatedSteamCMDIsKeptAsTheVerifiedSnapshot) {
  const std::string src = storage.File("winpkg");
  std::filesystem::create_directories(src);
  std::ofstream(src + "/steamcmd.exe") << "MZ-signed";
  auto [zipped, zip_out] = test::RunCommand("cd '" + src + "' && zip -q -X steamcmd.zip steamcmd.exe");
  ASSERT_EQ(zipped, 0) << zip_out;
  const std::string zip = slurp(src + "/steamcmd.zip");
  auto [rc, sum] = test::RunCommand("sha256sum '" + src + "/steamcmd.zip'");
  ASSERT_EQ(rc, 0);
  distribution::ToolPackageV1 win{.PackageID = std::string(64, 'e'), .Tool = "STEAMCMD", .PlatformID = "windows-amd64",
                                  .Version = "1715811393", .URL = "https://downloads.example/steamcmd.zip",
                                  .ArchiveFormat = "ZIP", .SizeBytes = static_cast<std::int64_t>(zip.size()),
                                  .SHA256 = sum.substr(0, 64), .Entrypoint = "steamcmd.exe",
                                  .NativeSelfUpdatePolicy = "AUTHORIZED"};
  ToolsManager windows(ToolsManagerOptions{
      .journal = journal.get(),
      .layout = [this] { return layout; },
      .access = &access,
      .source = [&zip](const Context&, const distribution::ToolPackageV1&,
                       const std::function<Error(std::string_view)>& sink) { return sink(zip); },
      .platform = {"WINDOWS_DESKTOP", "10.0", "AMD64"}, .clock = &SystemClockInstance(),
  });
  scriptedRunner scripted;
  auto o = options();
  o.manager = &windows;
  o.runner = &scripted;
  o.workshopTools = {{kTool, win.PackageID}};
  o.resolvePackage = [&win](const Context&, std::string_view) -> Result<distribution::ToolPackageV1> { return win; };
  WorkshopTool tool(std::move(o));
  auto paths = layout->ToolPackageCache(Background(), win.PackageID);
  ASSERT_TRUE(paths);
  const std::string snapshot = std::filesystem::path(paths->Payload).parent_path().string() + "/steam-workspace-snapshot";

  // One download; the tool found in the task when it starts, and whether
  // SteamCMD says it updated itself (it rewrites its executable either way).
  std::string found;
  auto download = [&](bool reports_update, const std::string& rewrite) {
    scripted.run = [&, reports_update, rewrite](const Context&, const steamcmd::SteamLineCallback& line) -> Result<int> {
      const std::string task = scripted.last.WorkingDirectory;
      found = slurp(task + "/steamcmd.exe");
      if (reports_update) line("[  0%] Downloading update (0 of 40,296 KB)...");
      std::ofstream(task + "/steamcmd.exe", std::ios::trunc) << rewrite;
      std::ofstream(task + "/steamclient64.dll", std::ios::binary)
          << std::string("client\0", 8) << std::string(steamcmd::kDirectConnectionArgument.substr(1)) << '\0';
      std::filesystem::create_directories(task + "/logs");
      std::ofstream(task + "/logs/console_log.txt") << "log";
      line("Loading Steam API...OK");
      line("Connecting anonymously to Steam Public...OK");
      line("Waiting for user info...OK");
      return 0;
    };
    auto ws = tool.Open(Background(), modmanager::domain::ID(kTool), 100);
    ASSERT_TRUE(ws) << ws.error().Message();
    auto code = (*ws)->Run(Background(), {"+quit"}, [](std::string_view) {});
    ASSERT_TRUE(code) << code.error().Message();
    ASSERT_TRUE((*ws)->Seal(Background()));
    if (Error closed = (*ws)->Close()) ADD_FAILURE() << closed.Message();
  };
  const std::string direct(steamcmd::kDirectConnectionArgument);

  ASSERT_NO_FATAL_FAILURE(download(true, "MZ-updated"));
  EXPECT_EQ(found, "MZ-signed");
  EXPECT_EQ(scripted.last.Arguments.front(), "+quit");
  EXPECT_EQ(slurp(snapshot + "/payload/steamcmd.exe"), "MZ-updated");
  EXPECT_TRUE(std::filesystem::exists(snapshot + "/payload/steamclient64.dll"));
  EXPECT_FALSE(std::filesystem::exists(snapshot + "/payload/logs"));
  const std::string manifest = slurp(snapshot + "/manifest.json");

  // From the snapshot, which now knows the direct connection; SteamCMD
  // changed its file without saying it updated: nothing is published.
  ASSERT_NO_FATAL_FAILURE(download(false, "MZ-changed-quietly"));
  EXPECT_EQ(found, "MZ-updated");
  EXPECT_EQ(scripted.last.Arguments.front(), direct);
  EXPECT_EQ(slurp(snapshot + "/payload/steamcmd.exe"), "MZ-updated");
  EXPECT_EQ(slurp(snapshot + "/manifest.json"), manifest);

  // A damaged snapshot: the signed package, and no direct connection.
  std::ofstream(snapshot + "/payload/steamcmd.exe", std::ios::trunc) << "MZ-tampered";
  ASSERT_NO_FATAL_FAILURE(download(false, "MZ-again"));
  EXPECT_EQ(found, "MZ-signed");
  EXPECT_EQ(scripted.last.Arguments.front(), "+quit");
  EXPECT_TRUE(lockFree());
}

TEST(WorkshopUnsettledMarks, OnePathSpelledTwoWaysSharesAMark) {
  WorkshopUnsettledMarks marks;
  marks.Mark("/srv/QB//tools/./workspace/WORKSHOP");
  EXPECT_TRUE(marks.Marked("/srv/qb/tools/workspace/workshop"));
  EXPECT_TRUE(marks.Marked("/srv/qb/tools/x/../workspace/workshop"));
  EXPECT_FALSE(marks.Marked("/srv/qb/tools/workspace"));
  EXPECT_FALSE(marks.Marked(""));
}

// The guard's login progress and connect state, one line sequence a row.
TEST(WorkshopAnonymousRunGuard, ProgressOfLineSequences) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<bool> progressed;  // after each line
  };
  const std::string connect = "Connecting anonymously to Steam Public...";
  const std::vector<Case> cases = {
      {{connect + "OK"}, {true}},
      {{connect, " OK "}, {false, true}},
      {{connect, "Waiting for something else...", "ok"}, {false, false, false}},
      {{connect, "Retrying...", "OK"}, {false, false, true}},
      {{"ERROR! Download item 3001 failed (Timeout)."}, {true}},
      {{connect, "ERROR! Download item 3001 failed (No Connection).", "ok"}, {false, false, false}},
      {{"Waiting for client config...OK"}, {true}},
      {{"downloading item 3001 ..."}, {true}},
      {{"", "Loading Steam API...OK"}, {false, false}},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancelCause(Background());
    workshopAnonymousRunGuard guard(cancel, 30s, modmanager::providers::steam::ErrWorkshopConnectTimeout, 45s, clock);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(guard.observe(c.lines[i]), c.progressed[i]) << c.lines[0] << " line " << i;
    }
  }
}

TEST(WorkshopAnonymousRunGuard, TimersCancelOnlyBeforeProgress) {
  ManualClock clock;
  const std::string connect = "Connecting anonymously to Steam Public...";
  {  // an aborted connect state keeps the connect timer running
    auto [ctx, cancel] = WithCancelCause(Background());
    workshopAnonymousRunGuard guard(cancel, 15s, steamcmd::ErrSteamDirectConnectionTimeout, Duration{}, clock);
    guard.observe(connect);
    guard.observe("Waiting for something else...");
    clock.Advance(15s);
    EXPECT_TRUE(Is(Cause(ctx), steamcmd::ErrSteamDirectConnectionTimeout));
  }
  {  // silence before progress; every line restarts the silent timer
    auto [ctx, cancel] = WithCancelCause(Background());
    workshopAnonymousRunGuard guard(cancel, 30s, modmanager::providers::steam::ErrWorkshopConnectTimeout, 45s, clock);
    clock.Advance(40s);
    guard.observe("Steam Console Client");
    clock.Advance(40s);
    EXPECT_FALSE(ctx.Err());
    clock.Advance(5s);
    EXPECT_TRUE(Is(Cause(ctx), modmanager::providers::steam::ErrWorkshopConnectTimeout));
  }
  {  // after progress, and with no arguments (no silent budget), nothing fires
    auto [ctx, cancel] = WithCancelCause(Background());
    workshopAnonymousRunGuard guard(cancel, 30s, modmanager::providers::steam::ErrWorkshopConnectTimeout, Duration{},
                                    clock);
    EXPECT_EQ(clock.PendingTimers(), 0u);
    guard.observe(connect);
    guard.observe("Waiting for user info...OK");
    clock.Advance(120s);
    EXPECT_FALSE(ctx.Err());
    auto s = guard.summary();
    EXPECT_TRUE(s.progressed);
    EXPECT_TRUE(s.selfUpdateReady);
    EXPECT_FALSE(s.updateObserved);
  }
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
