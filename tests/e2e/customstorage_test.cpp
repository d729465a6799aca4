// Custom instance storage in a folder of a real non-root account, through
// the real executable, while that account exchanges the instance's root
// (and its parent) with a link to another account's tree: the desktop
// prepares the storage on its folder (operation 35), the control server
// names the binding and installs the game there (the first install raced),
// backs the world up and restores it with a safety snapshot (each restore
// raced), and the service restarts (raced). The other
// tree never changes, as sha256sum, stat and getfacl see it; a restore
// answered as succeeded has put the backup's world into the instance's own
// root; the host stays usable.
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "base/json/json.h"
#include "e2e/start_road.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "support/link_race.h"
#include "support/open_gate.h"

namespace qb::e2e {
namespace {

namespace is = gamehost::instancestorage;

constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b73";
constexpr std::string_view kBackup = "before-the-swap";
constexpr unsigned kVictimUID = 60002;
// The racer runs in the local users' group, which the root's access lets
// read and write the root (and so watch its opens).
constexpr unsigned kUsersGID = 100;

// The owner of the root's parent exchanging the root with a folder beside it
// (renameat2 RENAME_EXCHANGE, with that account's own rights) right after
// the service's n-th open of the root: the service is held at that open by
// an open gate until the exchange is done, so the exchange lands after that
// open and before whatever the service does next. The exchange stays until
// Stop, which puts the root back.
class ExchangeAtOpen {
 public:
  static Result<std::unique_ptr<ExchangeAtOpen>> Start(pid_t service, int n, unsigned uid, unsigned gid,
                                                       const std::string& root, const std::string& copy) {
    auto gate = test::OpenGate::Watch({root});
    if (!gate) return Fail(gate.error());
    auto e = std::unique_ptr<ExchangeAtOpen>(new ExchangeAtOpen(std::move(*gate), root, copy));
    e->wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (e->wake_ < 0) return Fail(Error::New("eventfd failed"));
    e->watch_ = std::thread([raw = e.get(), service, n, uid, gid] {
      int opens = 0;
      while (raw->gate_->Next(service, raw->wake_)) {
        if (++opens == n) {
          raw->exchanged_ = exchangeAs(uid, gid, raw->root_, raw->copy_);
          raw->refused_ = !raw->exchanged_;
        }
        raw->gate_->Allow();
      }
    });
    return e;
  }
  ~ExchangeAtOpen() { (void)Stop(); }

  // Whether the exchange was made: the service reached its n-th open.
  bool Stop() {
    if (watch_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      watch_.join();
      gate_.reset();  // lets a held open go and ends the watch
      ::close(wake_);
      if (exchanged_) {
        (void)::syscall(SYS_renameat2, AT_FDCWD, root_.c_str(), AT_FDCWD, copy_.c_str(), RENAME_EXCHANGE);
      }
    }
    return exchanged_;
  }
  // The account was refused the exchange (its rights on the parent).
  bool Refused() const { return refused_; }

 private:
  ExchangeAtOpen(test::OpenGate gate, std::string root, std::string copy)
      : gate_(std::move(gate)), root_(std::move(root)), copy_(std::move(copy)) {}

  // A child that drops to the account's ids first, so the kernel checks
  // that account's rights on the parent.
  static bool exchangeAs(unsigned uid, unsigned gid, const std::string& a, const std::string& b) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      ::_exit(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1);
    }
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::optional<test::OpenGate> gate_;
  std::string root_, copy_;
  int wake_ = -1;
  std::thread watch_;
  std::atomic<bool> exchanged_{false};
  std::atomic<bool> refused_{false};
};

class CustomStorageRace : public StartRoad {
 protected:
  void SetUp() override {
    // The storage proof names the owner account, a version-7 identifier.
    account = "0190f5a2-4c1d-7b3e-8a9f-0000000ac001";
    StartRoad::SetUp();
  }
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["backup"])"));
    AddBackupCapability(body, kBackupEvidenceID);
  }
  std::string CapabilityEvidence() const override { return EvidenceEntry("BACKUP", kBackupEvidenceID); }

  ipc::Envelope Storage(test::IPCClient& client, const std::string& action, const std::string& parent) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1,
                            R"({"host_id":")" + std::string(ControlRoad::kHostID) + R"(","instance_id":")" + instance +
                                R"(","game_id":"valheim","parent":")" + parent + R"(","action":")" + action +
                                R"(","host_key_version":1})");
    return Call(client, ipc::OperationInstanceStorage, payload);
  }
  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(no error)"); }

  // CREATE_BACKUP (10) or RESTORE_BACKUP (12) that may stop the game.
  test::CommandDocument BackupCommand(std::uint32_t type, std::string id) const {
    test::CommandDocument c = test::CreateBackupCommand(std::move(id), instance, std::string(kBackup), {});
    c.Type = type;
    wire::AppendVarintField(c.Payload, 3, 1);
    wire::AppendVarintField(c.Payload, 4, 1);
    return c;
  }

  static std::string Sum(const std::string& file) {
    auto [status, out] = test::RunCommand("sha256sum '" + file + "'");
    return status == 0 ? out.substr(0, 64) : "missing";
  }

  // Prepares the desktop's custom storage on parent (operation 35) and
  // names its binding in the desired state; the instance's root there.
  std::string BindCustomRoot(test::IPCClient& client, const std::string& parent) {
    ipc::Envelope prepared = Storage(client, "PREPARE", "");
    EXPECT_EQ(prepared.Status, ipc::StatusOK) << code(prepared) << " " << ServiceLogLinesWith("instance_storage");
    ipc::Envelope selected = Storage(client, "SELECT", parent);
    if (selected.Status != ipc::StatusOK) {
      ADD_FAILURE() << code(selected) << " " << ServiceLogLinesWith("instance_storage");
      return "";
    }
    auto response = json::Parse(decodeFields(selected.Payload).texts[1]);
    if (!response) {
      ADD_FAILURE() << response.error().Message();
      return "";
    }
    const std::string root = response->Find("display_path")->string_value();
    EXPECT_EQ(root, parent + "/" + instance);
    auto proofBytes = encoding::StdEncoding.Decode(response->Find("proof")->string_value());
    auto decoded = proofBytes ? is::decode(*proofBytes) : Result<is::DecodedProof>(Fail(Error::New("proof is not base64")));
    if (!decoded) {
      ADD_FAILURE() << decoded.error().Message();
      return "";
    }
    storageBinding = is::MarshalBinding(decoded->proof.binding);
    return root;
  }

  // A folder of the account uid, which it may write (the desktop user's).
  std::string OwnedFolder(const std::string& name, unsigned uid) {
    const std::string path = dir.File(name);
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

};

TEST_F(CustomStorageRace, TheRootExchangedForALinkNeverTakesTheHostIntoAnotherTree) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  // The user's folder: home/games, both the user's.
  (void)OwnedFolder("home", desktopUID());
  const std::string parent = OwnedFolder("home/games", desktopUID());
  const std::string root = BindCustomRoot(*client, parent);
  ASSERT_FALSE(root.empty() || HasFailure());
  const std::string world = root + "/instance/save/worlds/world.db";

  // Another account's tree shaped like an instance root (and like the
  // parent of one), which the links point at.
  const std::string victim = dir.File("victim");
  for (const std::string& base : {victim, victim + "/games/" + instance}) {
    for (const char* sub : {"install", "config", "save/worlds", "log", "tmp"}) {
      std::filesystem::create_directories(base + "/instance/" + sub);
    }
    std::ofstream(base + "/instance/save/worlds/world.db") << "another account's world";
  }
  ASSERT_EQ(test::RunCommand("chown -R " + std::to_string(kVictimUID) + ":" + std::to_string(kVictimUID) + " '" +
                             victim + "' && chmod -R go+rX '" + victim + "'")
                .first,
            0);
  const test::TreeState before = test::SnapshotTree(victim);
  auto untouched = [&](const std::string& when) {
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << when;
  };

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  std::string backedUp, changed;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom", "STOPPED"));
    // The first install, while the user exchanges the parent with a link to
    // the other tree: it fails or installs into the user's folder.
    Run(script, test::StopInstanceCommand("cmd-stop-raced", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply-raced", instance, 1, std::string(kSchemaRevision), {}));
    {
      auto racer = test::LinkRacer::Start({.uid = desktopUID(), .gid = kUsersGID, .folder = parent,
                                           .decoy = victim + "/games", .max_swaps = 1000, .pause_us = 100});
      ASSERT_TRUE(racer) << racer.error().Message();
      test::CommandResultDocument installed = RunToResult(
          script, test::InstallInstanceCommand("cmd-install-raced", instance, 1, std::string(kSchemaRevision), {}));
      const size_t swaps = racer->Stop();
      untouched("after the raced install (" + std::to_string(swaps) + " exchanges)");
      if (installed.State == 1) {
        EXPECT_TRUE(std::filesystem::is_directory(root + "/instance/install/game")) << "installed elsewhere";
      }
    }
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    ASSERT_TRUE(std::filesystem::is_directory(root + "/instance/install")) << "installed elsewhere";
    std::filesystem::create_directories(std::filesystem::path(world).parent_path());
    std::ofstream(world) << "the world, day 412";
    backedUp = Sum(world);
    Run(script, BackupCommand(10, "cmd-backup"));
    if (HasFailure()) return;
    std::ofstream(world, std::ios::trunc) << "the world, day 413";
    changed = Sum(world);

    // Restores while the user exchanges the root with a link to the other
    // tree: timed, once right after the service's n-th open of the root
    // and held for a moment, for n up to past the restore's own checks;
    // then blind loops on the root and on its parent.
    struct Round {
      std::string folder, decoy;
      int after_opens;
      size_t swaps;
      uint32_t pause_us;
    };
    std::vector<Round> rounds;
    for (int n = 1; n <= 24; ++n) rounds.push_back({root, victim, n, 2, 150'000});
    rounds.push_back({root, victim, 0, 1500, 50});
    rounds.push_back({parent, victim + "/games", 0, 1500, 50});
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      const Round& r = rounds[i];
      ASSERT_NO_FATAL_FAILURE(Want(script, 3 + i, "RUNNING"));
      auto racer = test::LinkRacer::Start({.uid = desktopUID(), .gid = kUsersGID, .folder = r.folder,
                                           .decoy = r.decoy, .max_swaps = r.swaps, .after_opens = r.after_opens,
                                           .pause_us = r.pause_us});
      ASSERT_TRUE(racer) << racer.error().Message();
      const std::string id = "cmd-restore-" + std::to_string(i);
      test::CommandResultDocument result = RunToResult(script, BackupCommand(12, id));
      const size_t swaps = racer->Stop();
      untouched("after " + id + " (" + std::to_string(swaps) + " exchanges)");
      const std::string now = Sum(world);
      if (result.State == 1) {
        ++succeeded;
        EXPECT_EQ(now, backedUp) << id << " answered success without the backup's world in the instance's root";
      } else {
        EXPECT_TRUE(now == backedUp || now == changed) << id << ": the world is " << now;
      }
      std::ofstream(world, std::ios::trunc) << "the world, day 413";
    }
    RecordProperty("raced_restores_succeeded", static_cast<int>(succeeded));
    (void)script.socket().Close();
  }
  road.server->Release(session);

  // A restart (start-up recovery) while the user exchanges the root.
  {
    auto racer = test::LinkRacer::Start(
        {.uid = desktopUID(), .gid = kUsersGID, .folder = root, .decoy = victim, .max_swaps = 1500, .pause_us = 50});
    ASSERT_TRUE(racer) << racer.error().Message();
    StopService();
    StartService();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    racer->Stop();
  }
  untouched("after the restart");

  // The host is usable afterwards: a restore succeeds into the root.
  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled again";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-2", "RUNNING"));
    Run(script, BackupCommand(12, "cmd-restore-after"));
    EXPECT_EQ(Sum(world), backedUp);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  untouched("at the end");
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The owner of the custom root's parent puts a real folder of their own,
// shaped like the root, at the root's name while installs run: no link on
// any path, only another directory. The install's staging is made, written
// and cleared beneath the root held from the layout and proved by its
// recorded identity, so that folder never changes, and an install answered
// as succeeded is in the instance's own root.
TEST_F(CustomStorageRace, AFolderPutAtTheRootsNameGetsNoInstallStaging) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  (void)OwnedFolder("home", desktopUID());
  const std::string parent = OwnedFolder("home/games", desktopUID());
  const std::string root = BindCustomRoot(*client, parent);
  ASSERT_FALSE(root.empty() || HasFailure());

  // Another account's tree of the root's shape, beside the root in the
  // user's folder (the user may rename it there, never write in it), with
  // staging of its own.
  const std::string decoy = parent + "/another-root";
  for (const char* sub : {"install", "config", "save/worlds", "log", "tmp/distribution", "tmp/archive/server"}) {
    std::filesystem::create_directories(decoy + "/instance/" + sub);
  }
  std::ofstream(decoy + "/instance/tmp/distribution/server.bin") << "another account's staging";
  ASSERT_EQ(test::RunCommand("chown -R " + std::to_string(kVictimUID) + ":" + std::to_string(kVictimUID) + " '" +
                             decoy + "' && chmod -R go+rX '" + decoy + "'")
                .first,
            0);
  const test::TreeState before = test::SnapshotTree(decoy);

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-decoy", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-decoy", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply-decoy", instance, 1, std::string(kSchemaRevision), {}));
    // The first install makes the root; the installs raced after it run
    // over the installed game, as a reinstall or repair does.
    Run(script, test::InstallInstanceCommand("cmd-install-decoy-first", instance, 1, std::string(kSchemaRevision), {}));
    ASSERT_TRUE(std::filesystem::is_directory(root + "/instance/install/game"));
    // Timed: right after the service's n-th open of the root the user's
    // folder takes its place for a moment, for n from the install's first
    // checks to past its staging.
    std::string outcomes;
    for (int round = 1; round <= 20; ++round) {
      auto racer = test::LinkRacer::Start({.uid = desktopUID(), .gid = kUsersGID, .folder = root, .decoy = decoy,
                                           .max_swaps = 2, .after_opens = round, .pause_us = 150'000,
                                           .decoy_in_place = true});
      ASSERT_TRUE(racer) << racer.error().Message();
      const std::string id = "cmd-install-decoy-" + std::to_string(round);
      test::CommandResultDocument installed =
          RunToResult(script, test::InstallInstanceCommand(id, instance, 1, std::string(kSchemaRevision), {}));
      const size_t swaps = racer->Stop();
      outcomes += (installed.State == 1 ? std::string("DONE") : installed.Failure ? installed.Failure->Code : "?") + " ";
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(decoy)), "") << id << " (" << swaps << " exchanges)";
      if (installed.State == 1) {
        EXPECT_TRUE(std::filesystem::is_directory(root + "/instance/install/game")) << id << " installed elsewhere";
      }
    }
    RecordProperty("outcomes", outcomes);
    // Unraced, the install lands in the instance's own root.
    Run(script, test::InstallInstanceCommand("cmd-install-decoy-after", instance, 1, std::string(kSchemaRevision), {}));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/instance/install/game"));
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(decoy)), "");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}


// The owner of the custom root's parent keeps a same-shaped copy of the
// instance beside the root, the game's program in it replaced by a script
// of their own, and exchanges the root with the copy (a real folder, no
// link) right after the service's n-th open of the root during a RESTART,
// the service held at that open until the exchange is made, for n = 1 up
// to past the start's last open. Nothing runs but the placed program,
// nothing is made or given away in the copy, and a start that cannot go
// on is answered as failed.
TEST_F(CustomStorageRace, ARootExchangedAfterAnyOfTheStartsOpensRunsNothingOfTheCopy) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  (void)OwnedFolder("home", desktopUID());
  const std::string parent = OwnedFolder("home/games", desktopUID());
  const std::string root = BindCustomRoot(*client, parent);
  ASSERT_FALSE(root.empty() || HasFailure());

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-copy", "STOPPED"));
    InstallAndStart(script);
    ASSERT_FALSE(HasFailure());
    std::uint64_t revision = 3;
    Want(script, revision++, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-copy", instance, {}));

    // The user's copy, theirs throughout, without a profile, its game a
    // script that leaves evidence where any account may write.
    const std::string evidence = dir.File("evidence");
    ASSERT_EQ(::mkdir(evidence.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(evidence.c_str(), 01777), 0);
    const std::string copy = parent + "/copy-of-the-root";
    const std::string id = std::to_string(desktopUID());
    ASSERT_EQ(test::RunCommand("cp -a '" + root + "' '" + copy + "' && rm -rf '" + copy +
                               "/instance/tmp/profile' && chown -R " + id + ":" + id + " '" + copy + "'")
                  .first,
              0);
    const std::string placed = root + "/instance/install/game/qb-fake-game";
    const std::string substitute = copy + "/instance/install/game/qb-fake-game";
    ASSERT_EQ(::unlink(substitute.c_str()), 0);
    std::ofstream(substitute) << "#!/bin/sh\necho \"$(id -u) $(pwd) $HOME\" >> " << evidence << "/ran\nsleep 30\n";
    ASSERT_EQ(::chown(substitute.c_str(), desktopUID(), desktopUID()), 0);
    ASSERT_EQ(::chmod(substitute.c_str(), 0755), 0);
    const test::TreeState before = test::SnapshotTree(copy);
    struct stat real {};
    ASSERT_EQ(::stat(placed.c_str(), &real), 0);

    std::string outcomes;
    int last = 0;
    for (int n = 1; n <= 40; ++n) {
      SCOPED_TRACE("after the service's open " + std::to_string(n) + " of the root");
      Want(script, revision++, "RUNNING");
      auto gate = ExchangeAtOpen::Start(service.pid, n, desktopUID(), kUsersGID, root, copy);
      ASSERT_TRUE(gate) << gate.error().Message();
      test::CommandResultDocument result =
          RunToResult(script, test::LifecycleCommand(4, "cmd-restart-copy-" + std::to_string(n), instance, {}));
      const bool exchanged = (*gate)->Stop();
      ASSERT_FALSE((*gate)->Refused()) << "the owner of the parent could not exchange the root";
      EXPECT_FALSE(std::filesystem::exists(evidence + "/ran")) << readFile(evidence + "/ran");
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
      if (result.State == 1) {
        UntilActual(script, "RUNNING");
        // The game, not its console helper (the service's own executable).
        std::vector<pid_t> games = processesWith(placed);
        std::erase_if(games, [](pid_t pid) {
          return readFile("/proc/" + std::to_string(pid) + "/cmdline").find("--internal-game-console-v2") !=
                 std::string::npos;
        });
        ASSERT_EQ(games.size(), 1u) << "answered success without its one game running";
        struct stat exe {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(games.front()) + "/exe").c_str(), &exe), 0);
        EXPECT_EQ(exe.st_ino, real.st_ino) << "the game runs another program than the one placed";
        EXPECT_EQ(exe.st_dev, real.st_dev);
        outcomes += "DONE ";
      } else {
        EXPECT_TRUE(result.Failure && !result.Failure->Code.empty()) << "a failed start without its failure";
        outcomes += (result.Failure ? result.Failure->Code : std::string("?")) + " ";
      }
      Want(script, revision++, "STOPPED");
      Run(script, test::StopInstanceCommand("cmd-stop-copy-" + std::to_string(n), instance, {}));
      last = n;
      // The start opened the root fewer than n times: every open was raced.
      if (!exchanged) break;
    }
    RecordProperty("outcomes", outcomes);
    RecordProperty("rounds", last);
    // Unraced, the placed game starts from the instance's own root.
    Want(script, revision++, "RUNNING");
    Run(script, test::LifecycleCommand(4, "cmd-restart-copy-after", instance, {}));
    UntilActual(script, "RUNNING");
    EXPECT_FALSE(std::filesystem::exists(evidence + "/ran"));
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
    Want(script, revision++, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-copy-after", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
