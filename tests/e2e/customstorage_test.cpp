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
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "e2e/custom_root.h"
#include "e2e/release_road.h"

namespace qb::e2e {
namespace {

namespace is = gamehost::instancestorage;

constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b73";
constexpr std::string_view kBackup = "before-the-swap";
constexpr unsigned kVictimUID = 60002;
constexpr unsigned kUsersGID = kCustomRootUsersGID;

class CustomStorageRace : public CustomRootRoad<StartRoad> {
 protected:
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["backup"])"));
    AddBackupCapability(body, kBackupEvidenceID);
  }
  std::string CapabilityEvidence() const override { return EvidenceEntry("BACKUP", kBackupEvidenceID); }

  // CREATE_BACKUP (10) or RESTORE_BACKUP (12) that may stop the game.
  test::CommandDocument BackupCommand(std::uint32_t type, std::string id) const {
    test::CommandDocument c = test::CreateBackupCommand(std::move(id), instance, std::string(kBackup), {});
    c.Type = type;
    wire::AppendVarintField(c.Payload, 3, 1);
    wire::AppendVarintField(c.Payload, 4, 1);
    return c;
  }

  // The instance marked for deletion in the desired state (revision 4)
  // and deleted by the command id.
  test::CommandResultDocument DeleteBoundInstance(test::ScriptedControlServer& script, const std::string& id) {
    test::DesiredStateDocument desired{
        .Revision = 4, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = instance,
                                 .Revision = 4,
                                 .DesiredState = "DELETED",
                                 .DeletionState = "DELETE_PENDING",
                                 .AdapterRevision = manifest.revision,
                                 .StorageBinding = storageBinding});
    desired.Fences.push_back({.TargetID = instance});
    desiredRevision = 4;
    EXPECT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot,
                             test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"))));
    test::DeletionIntentDocument intent{
        .InstanceID = instance, .HostID = std::string(ControlRoad::kHostID), .OwnerID = account};
    return RunToResult(script, test::DeleteInstanceCommand(id, intent, road.now));
  }

  static std::string Sum(const std::string& file) {
    auto [status, out] = test::RunCommand("sha256sum '" + file + "'");
    return status == 0 ? out.substr(0, 64) : "missing";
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

// A parent the desktop user names must be the user's own folder, as every
// folder a desktop user names: another account's private folder, /root and
// /etc are refused with the Part's unsafe code, and nothing in them
// changes, their access lists included (no root made there, no passage for
// a game's account); the user's own folder is still taken.
TEST_F(CustomStorageRace, AnotherAccountsFolderIsNeverTakenAsAParent) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const std::string other = dir.File("other-account");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  std::ofstream(other + "/private.txt") << "another account's private file";
  ASSERT_EQ(test::RunCommand("chmod 0644 '" + other + "/private.txt' && chown -R " + std::to_string(kVictimUID) + ":" +
                             std::to_string(kVictimUID) + " '" + other + "'")
                .first,
            0);
  const test::TreeState before = test::SnapshotTree(other);
  ASSERT_NE(before.entries.size(), 0u);
  auto acls = [] { return test::RunCommand("getfacl -cp /root /etc"); };
  const auto acls_before = acls();
  ASSERT_EQ(acls_before.first, 0) << acls_before.second;

  ASSERT_EQ(Storage(*client, "PREPARE", "").Status, ipc::StatusOK);
  for (const std::string& parent : {other, std::string("/root"), std::string("/etc")}) {
    for (const char* action : {"SELECT", "CHECK_DRAFT"}) {
      ipc::Envelope answer = Storage(*client, action, parent);
      EXPECT_EQ(answer.Status, ipc::StatusError) << action << " " << parent;
      EXPECT_EQ(code(answer), "INSTANCE_STORAGE_UNSAFE") << action << " " << parent;
    }
  }
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(other)), "");
  EXPECT_FALSE(std::filesystem::exists("/root/" + instance));
  EXPECT_FALSE(std::filesystem::exists("/etc/" + instance));
  EXPECT_EQ(acls().second, acls_before.second);

  // The user's own folder is the parent the user may name.
  EXPECT_FALSE(PrepareCustomRoot(*client).empty());
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(other)), "");
  ResetAndStop(*client);
}

// One table over the folder above a desktop user's own parent: where the
// user could not pass that folder (root's closed folder, root's folder of
// another group, another account's private folder, a folder whose mask
// holds the user's entry back), the parent is refused at SELECT with the
// Part's unsafe code and no list changes, as getfacl reads them; where the
// user could (another account's searchable folder, an open folder of
// root's), it is taken. The open row is bound and installed, and the
// game's account reads no file it could not read before in any row's
// folder.
TEST_F(CustomStorageRace, AParentBelowAFolderTheUserMayNotPassIsRefusedAndNothingChanges) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const unsigned user = desktopUID();
  struct row {
    const char* name;
    unsigned owner, group;
    mode_t mode;
    std::string acl;
    bool taken;
  };
  const std::vector<row> rows = {
      {"root's closed folder", 0, 0, 0700, "", false},
      {"root's folder of another group", 0, kVictimUID, 0750, "", false},
      {"another account's searchable folder", kVictimUID, kVictimUID, 0711, "", true},
      {"another account's private folder", kVictimUID, kVictimUID, 0700, "", false},
      {"a folder whose mask holds the user's entry back", 0, 0, 0700, "u:" + std::to_string(user) + ":r-x,m::r--",
       false},
      {"an open folder of root's", 0, 0, 0755, "", true},
  };
  struct folders {
    std::string above, parent, lists;
  };
  std::vector<folders> made;
  auto lists = [](const folders& f) {
    return test::RunCommand("getfacl -cpn '" + f.above + "' '" + f.parent + "' 2>&1").second;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    folders f{dir.File("above-" + std::to_string(i)), "", ""};
    f.parent = f.above + "/games";
    ASSERT_EQ(::mkdir(f.above.c_str(), 0700), 0);
    std::ofstream(f.above + "/private.txt") << "kept here";
    ASSERT_EQ(::chmod((f.above + "/private.txt").c_str(), 0640), 0);
    ASSERT_EQ(::mkdir(f.parent.c_str(), 0755), 0);
    ASSERT_EQ(::chown(f.parent.c_str(), user, user), 0);
    ASSERT_EQ(::chown(f.above.c_str(), r.owner, r.group), 0);
    ASSERT_EQ(::chmod(f.above.c_str(), r.mode), 0);
    if (!r.acl.empty()) ASSERT_EQ(test::RunCommand("setfacl -m " + r.acl + " '" + f.above + "'").first, 0);
    f.lists = lists(f);
    made.push_back(f);
  }

  ASSERT_EQ(Storage(*client, "PREPARE", "").Status, ipc::StatusOK);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ipc::Envelope answer = Storage(*client, "SELECT", made[i].parent);
    if (rows[i].taken) {
      EXPECT_EQ(answer.Status, ipc::StatusOK) << code(answer) << " " << ServiceLogLinesWith("instance_storage");
    } else {
      EXPECT_EQ(code(answer), "INSTANCE_STORAGE_UNSAFE");
      EXPECT_FALSE(std::filesystem::exists(made[i].parent + "/" + instance));
    }
    EXPECT_EQ(lists(made[i]), made[i].lists);
  }

  // The open row is bound and installed; the game's account then reads
  // nothing of any row's folder above.
  customParent = made.back().parent;
  const std::string root = BindCustomRoot(*client, customParent);
  ASSERT_FALSE(root.empty() || HasFailure());
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-above", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    const std::string rootList = test::RunCommand("getfacl -cpn '" + root + "'").second;
    std::string game;
    std::istringstream entries(rootList);
    for (std::string line; std::getline(entries, line) && game.empty();) {
      if (line.starts_with("user:") && !line.starts_with("user::")) game = line.substr(5, line.find(':', 5) - 5);
    }
    ASSERT_FALSE(game.empty()) << rootList;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      EXPECT_EQ(lists(made[i]), made[i].lists) << "a list above a parent changed";
      EXPECT_NE(test::RunCommand("setpriv --reuid=" + game + " --regid=" + game + " --clear-groups cat '" +
                                 made[i].above + "/private.txt' 2>&1")
                    .first,
                0)
          << "the game's account reads a file kept above a parent";
    }
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-above", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The passage a start gives the game's account through the user's private
// parent of a custom root is the user's own folder's, recorded in the
// instance's storage record (the folder's path, device, inode, the uid)
// before it is written, and the deletion of the instance takes back every
// recorded passage: no entry of the game's uid is left on the parent or
// above it, as getfacl reads them, once the account is gone. A bound custom
// root has no way to another parent (the storage request refuses a new
// parent once the binding left PREPARED, and a root moved away on disk
// leaves the deletion refused as unsafe until it is back), so a passage
// given before the root lay where it lies now is put in the record by the
// test: a private folder of the user's that is not above the root, with
// the game's entry, loses it too; a recorded folder that another folder has
// replaced at its path is not touched, and is logged; the record's list is
// emptied.
TEST_F(CustomStorageRace, TheDeletionTakesBackThePassagesTheStartsGave) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  ASSERT_FALSE(PrepareCustomRoot(*client).empty() || HasFailure());
  const std::string parent = customParent;
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0) << "a private folder of the user's: the game needs a passage";
  // The entries of the folders that start with entry ("user:" for every
  // named user's), as getfacl reads them.
  auto named = [](const std::vector<std::string>& folders, const std::string& entry = "user:") {
    std::string out;
    for (const std::string& folder : folders) {
      auto [status, text] = test::RunCommand("getfacl -cpn '" + folder + "' 2>&1");
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(entry) && !line.starts_with("user::")) out += folder + " " + line + "\n";
      }
    }
    return out;
  };
  auto identity = [](const std::string& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    return std::pair{std::to_string(st.st_dev), std::to_string(st.st_ino)};
  };
  const std::vector<std::string> chain{dir.path().string(), dir.File("home"), parent};
  const std::string before = named(chain);
  auto recorded = [&] {
    return JournalQuery("SELECT json_extract(CAST(record_json AS TEXT), '$.GrantedFolders') FROM "
                        "instance_storage_bindings WHERE instance_id='" + instance + "'");
  };

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-passage", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    const std::string granted = named(chain);
    EXPECT_NE(granted.find(parent + " user:"), std::string::npos)
        << "the game's account got no passage through the user's private parent:\n" << granted;
    const std::string list = recorded();
    auto passages = json::Parse(list);
    ASSERT_TRUE(passages && passages->is_array()) << "no passage recorded: " << list;
    std::vector<std::string> folders;
    std::uint32_t game = 0;
    for (const json::Value& p : passages->array()) {
      const std::string path = p.Find("Path")->string_value();
      const std::string uid = p.Find("UID")->number_text();
      folders.push_back(path);
      EXPECT_NE(named({path}, "user:" + uid + ":"), "") << path << " is recorded without the entry it was given";
      if (path != parent) continue;
      game = static_cast<std::uint32_t>(std::stoul(uid));
      EXPECT_EQ(p.Find("Device")->number_text(), identity(parent).first);
      EXPECT_EQ(p.Find("Inode")->number_text(), identity(parent).second);
      EXPECT_TRUE(p.Find("MaskWidened")->bool_value());
    }
    ASSERT_NE(game, 0u) << "the passage through the user's private parent is not recorded: " << list;
    const std::string of_game = "user:" + std::to_string(game) + ":";
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-before-delete", instance, {}));

    // Where a passage was given before: a private folder of the user's,
    // not above the root, with the game's entry; and a recorded folder
    // that another one has replaced at its path.
    const std::string earlier = OwnedFolder("home/earlier-games", desktopUID());
    const std::string replaced = OwnedFolder("home/replaced", desktopUID());
    for (const std::string& f : {earlier, replaced}) {
      ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
      ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(game) + ":--x '" + f + "'").first, 0);
    }
    auto entry = [&](const std::string& path, const std::string& dev, const std::string& ino) {
      return R"({"Path":")" + path + R"(","Device":)" + dev + R"(,"Inode":)" + ino + R"(,"UID":)" +
             std::to_string(game) + R"(,"MaskWidened":true})";
    };
    const auto [earlier_dev, earlier_ino] = identity(earlier);
    const auto [replaced_dev, replaced_ino] = identity(replaced);
    const std::string planted = list.substr(0, list.rfind(']')) + "," + entry(earlier, earlier_dev, earlier_ino) +
                                "," + entry(replaced, replaced_dev, std::to_string(std::stoull(replaced_ino) + 1)) +
                                "]";
    std::ofstream(dir.File("plant.sql"))
        << ".timeout 10000\nUPDATE instance_storage_bindings SET record_json = json_set(CAST(record_json AS TEXT), "
           "'$.GrantedFolders', json('"
        << planted << "')) WHERE instance_id='" << instance << "';\n";
    const auto written = test::RunCommand("sqlite3 '" + ManagedRoot() + "/state/gamehost.db' < '" +
                                          dir.File("plant.sql") + "' 2>&1");
    ASSERT_EQ(written.first, 0) << written.second;
    const std::string replaced_before = named({replaced});

    test::CommandResultDocument deleted = DeleteBoundInstance(script, "cmd-delete-passage");
    EXPECT_EQ(deleted.State, 1u) << (deleted.Failure ? deleted.Failure->Code : "") << " "
                                 << ServiceLogLinesWith("delet");
    EXPECT_EQ(named(chain), before) << "the deletion left the game's passage behind";
    EXPECT_EQ(named(folders, of_game), "") << "a recorded passage is left behind";
    EXPECT_EQ(named({earlier}, of_game), "") << "the folder not above the root kept the game's passage";
    EXPECT_EQ(named({replaced}), replaced_before) << "a folder that is not the recorded one was changed";
    EXPECT_NE(ServiceLogLinesWith("recorded passage was left alone").find(replaced), std::string::npos)
        << ServiceLogLinesWith("recorded passage");
    EXPECT_EQ(recorded().find_first_not_of('\n'), std::string::npos) << "the record still lists passages";
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The user closes the parent of the custom root while the game's passage
// lives (chmod 0700, or a mask narrowed to nothing): the deletion takes
// the game's entry off and nothing else, so the parent stays 0700 and a
// friend's entry the closing cut stays cut.
class CustomStorageClosedParent : public CustomStorageRace {
 protected:
  void DeleteAfterTheOwnerRuns(const std::string& close) {
    std::unique_ptr<test::IPCClient> client = StartBound();
    ASSERT_TRUE(client);
    ASSERT_FALSE(PrepareCustomRoot(*client).empty() || HasFailure());
    const std::string parent = customParent;
    ASSERT_EQ(::chmod(parent.c_str(), 0750), 0) << "the user's group may list it; the game's account may not pass";
    ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(kFriendUID) + ":r-x '" + parent + "'").first, 0);
    const std::string lists =
        "setpriv --reuid=" + std::to_string(kFriendUID) + " --regid=" + std::to_string(kFriendUID) +
        " --clear-groups ls '" + parent + "' 2>&1";
    ASSERT_EQ(test::RunCommand(lists).first, 0) << "the friend lists the parent before";
    auto acl = [&] { return test::RunCommand("getfacl -cpn '" + parent + "' 2>&1").second; };

    test::WebSocketSession* session = road.server->NextConnection();
    ASSERT_NE(session, nullptr) << "the node never dialled its control server";
    {
      test::ScriptedControlServer script = road.Script(*session);
      ASSERT_NO_FATAL_FAILURE(Open(script, "conn-closed-parent", "STOPPED"));
      ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
      const std::string granted = acl();
      Want(script, 3, "STOPPED");
      Run(script, test::StopInstanceCommand("cmd-stop-closed-parent", instance, {}));

      const std::string as_owner = "setpriv --reuid=" + std::to_string(desktopUID()) +
                                   " --regid=" + std::to_string(desktopUID()) + " --clear-groups ";
      ASSERT_EQ(test::RunCommand(as_owner + close + " '" + parent + "' 2>&1").first, 0);
      ASSERT_NE(test::RunCommand(lists).first, 0) << "the closing cut the friend";
      // Every named user's entry but the friend's is the game's passage.
      std::vector<std::string> passages;
      std::istringstream lines(acl());
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("user:") && !line.starts_with("user::") &&
            !line.starts_with("user:" + std::to_string(kFriendUID) + ":")) {
          passages.push_back(line.substr(0, line.find(':', 5) + 1));
        }
      }
      ASSERT_EQ(passages.size(), 1u) << "the game's account got no passage through the parent:\n" << granted;

      test::CommandResultDocument deleted = DeleteBoundInstance(script, "cmd-delete-closed-parent");
      EXPECT_EQ(deleted.State, 1u) << (deleted.Failure ? deleted.Failure->Code : "") << " "
                                   << ServiceLogLinesWith("delet");
      struct stat st {};
      ASSERT_EQ(::stat(parent.c_str(), &st), 0);
      const std::string taken = acl();
      EXPECT_EQ(st.st_mode & 07777, 0700u) << taken;
      EXPECT_EQ(taken.find(passages.front()), std::string::npos) << "the game's entry is left:\n" << taken;
      EXPECT_NE(taken.find("user:" + std::to_string(kFriendUID) + ":r-x"), std::string::npos) << taken;
      EXPECT_NE(test::RunCommand(lists).first, 0) << "the deletion opened the parent to the friend again:\n" << taken;
      (void)script.socket().Close();
    }
    road.server->Release(session);
    client = Connect();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->Hello());
    ResetAndStop(*client);
  }
  static constexpr unsigned kFriendUID = 60012;
};

TEST_F(CustomStorageClosedParent, AParentClosedByChmodStaysClosedAfterTheDeletion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the parent's owner and the friend are real other uids (root)";
  DeleteAfterTheOwnerRuns("chmod 0700");
}

TEST_F(CustomStorageClosedParent, AParentClosedByItsMaskStaysClosedAfterTheDeletion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the parent's owner and the friend are real other uids (root)";
  DeleteAfterTheOwnerRuns("setfacl -m m::---");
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
  const std::string root = PrepareCustomRoot(*client);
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
    const std::string copy = CopyOfRoot(root);
    ASSERT_FALSE(HasFailure());
    const std::string placed = root + "/instance/install/game/qb-fake-game";
    const std::string substitute = copy + "/instance/install/game/qb-fake-game";
    ASSERT_EQ(::unlink(substitute.c_str()), 0);
    std::ofstream(substitute) << "#!/bin/sh\necho \"$(id -u) $(pwd) $HOME\" >> " << evidence << "/ran\nsleep 30\n";
    ASSERT_EQ(::chown(substitute.c_str(), desktopUID(), desktopUID()), 0);
    ASSERT_EQ(::chmod(substitute.c_str(), 0755), 0);
    const test::TreeState before = test::SnapshotTree(copy);
    ASSERT_NO_FATAL_FAILURE(RestartRacedAtEachOpen(
        script, revision,
        {.root = root, .copy = copy, .evidence = evidence, .placed = placed, .processes = placed,
         .commands = "cmd-copy-", .before = &before}));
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

// A release whose installation profile declares the game's library folder
// (LD_LIBRARY_PATH, game/lib of the install), started from the desktop
// user's custom storage while the owner of the root's parent exchanges the
// root with a copy right after the service's n-th open of the root, for n =
// 1 to past the start's last open, the copy left in place until the start
// has answered. The copy's game/lib holds a libc.so.6, which the dynamic
// loader of the console helper and of the game would open first by a
// library path through the root: nothing opens anything in it, nothing of
// the copy changes, and a game that runs has its library folder, its
// program, HOME and TMPDIR by the descriptors of the instance's own
// folders, the same names on every start.
class CustomLibraryRace : public CustomRootRoad<ReleaseRoad> {
 protected:
  void AdjustManifest(json::Value& body) override {
    ReleaseRoad::AdjustManifest(body);
    testutil::Put(body, "installation_profiles/1/game_entrypoint", json::Value::String(GameEntrypoint()));
    testutil::Put(body, "installation_profiles/1/entrypoint_environment",
                  testutil::Parse(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/lib"]}])"));
    testutil::Drop(body, "process_profiles/0/executable_relative_path");
    testutil::Put(body, "process_profiles/0/executable_binding",
                  testutil::Parse(R"({"kind": "INSTALLATION_ENTRYPOINT"})"));
  }

  static std::string environmentOf(pid_t pid) {
    std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    return env;
  }
  static bool sameFolder(const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  }
};

TEST_F(CustomLibraryRace, ARootExchangedAfterAnyOfTheStartsOpensLoadsNothingOfTheCopy) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const std::string root = PrepareCustomRoot(*client);
  ASSERT_FALSE(root.empty() || HasFailure());

  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    installationTarget = Target(kReleaseA);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-custom-library", "STOPPED"));
    Run(script, test::StopInstanceCommand("cmd-stop-0", instance, {}));
    Run(script, test::ApplyConfigCommand("cmd-apply", instance, 1, std::string(kSchemaRevision), {}));
    Run(script, test::InstallReleaseCommand(std::string(kInstallCommand), instance, 1, std::string(kSchemaRevision),
                                            Target(kReleaseA), {}));
    ASSERT_FALSE(HasFailure());
    const std::string placed = root + "/instance/install/game/qb-fake-game";
    ASSERT_TRUE(std::filesystem::exists(placed));

    // The user's copy, with a C library of its own where the release's
    // library folder would be.
    const std::string evidence = dir.File("evidence");
    ASSERT_EQ(::mkdir(evidence.c_str(), 0777), 0);
    const std::string copy = CopyOfRoot(root);
    ASSERT_FALSE(HasFailure());
    const std::string library = copy + "/instance/install/game/lib";
    ASSERT_EQ(::mkdir(library.c_str(), 0755), 0);
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libc.so.6", library + "/libc.so.6");
    const std::string id = std::to_string(desktopUID());
    ASSERT_EQ(test::RunCommand("chown -R " + id + ":" + id + " '" + library + "'").first, 0);
    const test::TreeState before = test::SnapshotTree(copy);
    // Every open of a file in the copy's library folder, by anyone.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, library.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto opened = [&] {
      std::string names;
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(at);
          names += std::string(e->len > 0 ? e->name : ".") + " ";
          at += sizeof(inotify_event) + e->len;
        }
      }
      return names;
    };
    std::string names;
    int running = 0;
    std::uint64_t revision = 2;
    ASSERT_NO_FATAL_FAILURE(RestartRacedAtEachOpen(
        script, revision,
        {.root = root, .copy = copy, .evidence = evidence, .placed = placed, .processes = placed,
         .commands = "cmd-library-", .before = &before,
         // What the test itself read of the copy before the round is no
         // evidence.
         .beforeStart = [&] { (void)opened(); },
         .afterStart =
             [&] {
               EXPECT_EQ(opened(), "") << "the copy's library was opened";
               for (pid_t pid : processesWith(placed)) {
                 const std::string env = environmentOf(pid);
                 const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
                 for (const char* line : {"\nLD_LIBRARY_PATH=/proc/self/fd/7/game/lib\n", "\nHOME=/proc/self/fd/8\n",
                                          "\nTMPDIR=/proc/self/fd/9\n"}) {
                   EXPECT_NE(("\n" + env).find(line), std::string::npos) << line << " of\n" << env;
                 }
                 EXPECT_EQ(env.find(root), std::string::npos) << env;
                 EXPECT_EQ(env.find(copy), std::string::npos) << env;
                 EXPECT_TRUE(sameFolder(fd + "7", root + "/instance/install"));
                 EXPECT_TRUE(sameFolder(fd + "8", root + "/instance/tmp/profile"));
                 EXPECT_TRUE(sameFolder(fd + "9", root + "/instance/tmp"));
                 EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("/proc/self/fd/7/game/qb-fake-game", 0), 0u);
                 ++running;
               }
             }}));
    ::close(watch);
    EXPECT_GT(running, 0) << "no raced start ran the game";
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
    (void)script.socket().Close();
  }
  road.server->Release(session);
  client = Connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Hello());
  ResetAndStop(*client);
}

// The owner of a custom root's parent keeps a same-shaped copy of the
// installed instance beside the root and exchanges the root with it (a real
// folder, no link) right after the service's n-th open of the root during
// an install through SteamCMD, the service held at that open until the
// exchange is made, for n = 1 up to past the install's last open: the
// staging made in the instance's tmp/, the download sealed for the
// instance and the activation's grants never land in the copy (its tree,
// owners, modes and access lists stay), an install answered as succeeded
// put the game into the instance's own root, and one that could not go on
// is answered as failed (an instance raced this way may be left needing a
// repair: the user may do that to their own instance).
class CustomSteamRace : public CustomRootRoad<SteamReleaseRoad> {};

TEST_F(CustomSteamRace, ARootExchangedAfterAnyOfTheInstallsOpensGetsNothingOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner of the parent is a real second uid (root)";
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const std::string root = PrepareCustomRoot(*client);
  ASSERT_FALSE(root.empty() || HasFailure());
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(InstallSteamRelease(script, "conn-custom-steam"));
    ExpectConcluded(std::string(kSteamInstallCommand), kSteamRelease);
    const std::string installed = root + "/instance/install/game/version.txt";
    ASSERT_EQ(readFile(installed), "0.217.46");
    // Unraced, a second install of the release goes through again.
    ASSERT_NO_FATAL_FAILURE(ServeSteamRelease(kSteamRelease, "0190f5a2-4c1d-7b3e-8a9f-0000000dfffe", SteamBuildID(),
                                              "55", 9));
    Run(script, test::InstallReleaseCommand("0190f5a2-4c1d-7b3e-8a9f-0000000dfffe", instance, 1,
                                            std::string(kSchemaRevision), *installationTarget, {}));
    ASSERT_FALSE(HasFailure()) << "a second install does not run unraced";
    const std::string copy = CopyOfRoot(root);
    ASSERT_FALSE(HasFailure());
    const test::TreeState before = test::SnapshotTree(copy);

    std::string outcomes;
    int last = 0;
    for (int n = 1; n <= 200; ++n) {
      SCOPED_TRACE("after the service's open " + std::to_string(n) + " of the root");
      const std::string round = std::to_string(n);
      const std::string id = "0190f5a2-4c1d-7b3e-8a9f-0000000d" + std::string(4 - round.size(), '0') + round;
      ASSERT_NO_FATAL_FAILURE(ServeSteamRelease(kSteamRelease, id, SteamBuildID(), "55", 9));
      // A failed round may have left the instance needing a repair, its
      // game aside.
      struct stat was {};
      const bool had = ::stat(installed.c_str(), &was) == 0;
      auto gate = ExchangeAtOpen::Start(service.pid, n, desktopUID(), kCustomRootUsersGID, root, copy);
      ASSERT_TRUE(gate) << gate.error().Message();
      test::CommandResultDocument result = RunToResult(
          script, test::InstallReleaseCommand(id, instance, 1, std::string(kSchemaRevision), *installationTarget, {}));
      const bool exchanged = (*gate)->Stop();
      ASSERT_FALSE((*gate)->Refused()) << "the owner of the parent could not exchange the root";
      EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
      if (result.State == 1) {
        // A new install of the game, placed in the instance's own root.
        struct stat now {};
        EXPECT_EQ(::stat(installed.c_str(), &now), 0) << "answered success without the game in the instance's root";
        EXPECT_TRUE(!had || now.st_ino != was.st_ino) << "answered success without installing into the instance's root";
        outcomes += "DONE ";
      } else {
        EXPECT_TRUE(result.Failure && !result.Failure->Code.empty()) << "a failed install without its failure";
        outcomes += (result.Failure ? result.Failure->Code : std::string("?")) + " ";
      }
      last = n;
      // The install opened the root fewer than n times: every open was raced.
      if (!exchanged) break;
    }
    RecordProperty("outcomes", outcomes);
    RecordProperty("rounds", last);
    EXPECT_GT(last, 1) << "the install never opened the instance's root";
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(copy)), "");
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
