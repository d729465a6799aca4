// The data root under its operator's care, through the real executable: a
// bound node with one installed instance and its save is stopped, and its
// data root is put back from a tar backup into an emptied place (new
// inodes) or onto another file system, moved with mv, copied beside the
// original with cp -a (both then run), put back by extraction over the
// existing tree, or joined by a second data root in the same network
// namespace while another process holds a tunnel device of the service's
// name. Each start is the same node (its installation, host key and binding),
// says in one line what it found, starts the instance on its save as it
// was, and leaves the other data root's folders and the other tunnel alone.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include "e2e/start_road.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/netlink/tun_device.h"
#include "desktop/service/dataplane/linux_network_driver.h"
#include "support/mount_namespace.h"
#include "support/netns.h"

namespace qb::e2e {
namespace {

enum class Care { EmptiedPlace, OtherFileSystem, Moved, CopiedBeside, ExtractedOver, SecondRoot };

struct RestoreCase {
  const char* name;
  Care care;
  // The line of the restarted service's log that says what it found; empty:
  // the storage root was found where it was recorded, and no line says so.
  const char* line;
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

std::string Sum(const std::string& path) {
  auto [status, out] = test::RunCommand("sha256sum '" + path + "'");
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

// A process that holds a tunnel device of the service's name and mark open,
// as another service's live tunnel is held.
class TunnelHolder {
 public:
  explicit TunnelHolder(const std::string& name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between the fork and the exec; the descriptor
      // stays open across the exec, into a process that waits.
      const int fd = ::open("/dev/net/tun", O_RDWR);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
      if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) ::_exit(1);
      ::execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto holders = platform::TunDeviceHolders(name);
      if (holders && holders->size() == 1 && holders->front() == pid_) {
        made_ = test::RunCommand("ip link set '" + name + "' alias '" +
                                 std::string(desktop::service::kTunnelDeviceAlias) + "' up")
                    .first == 0;
        return;
      }
    }
  }
  ~TunnelHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  TunnelHolder(const TunnelHolder&) = delete;
  TunnelHolder& operator=(const TunnelHolder&) = delete;
  bool Made() const { return made_; }

 private:
  pid_t pid_ = -1;
  bool made_ = false;
};

class RestoreRoad : public StartRoad, public ::testing::WithParamInterface<RestoreCase> {
 protected:
  // Every service of the road, and the devices it makes, in a network
  // namespace of the test program's own: the tunnel sweep sees no other
  // test's device, nor this road's any other test's. The disk a row moves
  // the data root to is mounted in a mount namespace of its own too.
  static void SetUpTestSuite() {
    netns_ = test::EnterNewNetworkNamespace();
    if (netns_.empty()) netns_ = test::EnterNewMountNamespace();
  }
  void SetUp() override {
    if (!netns_.empty()) GTEST_SKIP() << netns_;
    StartRoad::SetUp();
  }
  ~RestoreRoad() override {
    for (Process& p : others) {
      ::kill(p.pid, SIGKILL);
      (void)waitExit(p.pid);
    }
    if (!mounted.empty()) (void)test::RunCommand("umount -l '" + mounted + "'");
    (void)test::RunCommand("ip link delete QuillBrook 2>/dev/null; ip link delete QuillBrook-2 2>/dev/null");
  }

  std::string World() const { return ManagedRoot() + "/instances/" + instance + "/save/worlds/world.db"; }

  struct Node {
    std::string installation;
    std::string hostKey;
    std::string state;
  };
  Node NodeOf(test::IPCClient& client) {
    wireFields f = decodeFields(Call(client, ipc::OperationGetLocalGameHostState).Payload);
    return {f.texts[1], f.texts[11], f.texts[5]};
  }

  // The service now running as the fixture's is kept running beside the
  // next one, which gets the machine data folder and socket folder given.
  void KeepBeside(std::string data, std::string pipes) {
    others.push_back(service);
    service = {};
    programData = std::move(data);
    pipeDir = std::move(pipes);
  }

  // The exit status of a start that is to be refused.
  int RefusedStart() {
    SpawnService();
    const int status = waitExit(service.pid);
    (void)readAll(service.out);
    service.pid = -1;
    return status;
  }

  static void Shell(const std::string& command) {
    auto [status, out] = test::RunCommand(command + " 2>&1");
    ASSERT_EQ(status, 0) << command << ": " << out;
  }
  static constexpr std::string_view kTar = "tar --xattrs --xattrs-include='*' --acls --numeric-owner";

  static std::string netns_;
  std::vector<Process> others;
  std::string mounted;
};
std::string RestoreRoad::netns_;

TEST_P(RestoreRoad, StartsAsItselfOnItsOwnFolders) {
  const RestoreCase& row = GetParam();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";
  std::string save;
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-1", "STOPPED"));
    ASSERT_NO_FATAL_FAILURE(InstallAndStart(script));
    std::filesystem::create_directories(std::filesystem::path(World()).parent_path());
    std::ofstream(World()) << "the friends' world, day 412";
    save = Sum(World());
    Want(script, 3, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop", instance, {}));
    ASSERT_EQ(GamePID(), -1);
    (void)script.socket().Close();
  }
  road.server->Release(session);
  const Node before = NodeOf(*client);
  ASSERT_FALSE(before.installation.empty());
  (void)client->Close();
  client.reset();
  ASSERT_NO_FATAL_FAILURE(StopService());

  // The operator's care of the stopped data root.
  const std::string original = ProgramData();
  const std::string originalRoot = ProgramRoot();
  const std::string backup = dir.File("backup.tar");
  const std::string tar(kTar);
  switch (row.care) {
    case Care::EmptiedPlace:
      Shell(tar + " -C '" + original + "' -cpf '" + backup + "' QuillBrook");
      Shell("rm -rf '" + originalRoot + "'");
      Shell(tar + " -C '" + original + "' -xpf '" + backup + "'");
      break;
    case Care::OtherFileSystem:
      Shell(tar + " -C '" + original + "' -cpf '" + backup + "' QuillBrook");
      mounted = dir.File("newdisk");
      std::filesystem::create_directories(mounted);
      Shell("mount -t tmpfs -o size=16g,mode=0755 qb-newdisk '" + mounted + "'");
      Shell(tar + " -C '" + mounted + "' -xpf '" + backup + "'");
      Shell("rm -rf '" + originalRoot + "'");
      programData = mounted;
      break;
    case Care::Moved:
      std::filesystem::create_directories(dir.File("moved"));
      Shell("mv '" + originalRoot + "' '" + dir.File("moved") + "/'");
      programData = dir.File("moved");
      break;
    case Care::CopiedBeside:
      std::filesystem::create_directories(dir.File("copy"));
      Shell("cp -a '" + originalRoot + "' '" + dir.File("copy") + "/'");
      programData = dir.File("copy");
      pipeDir = dir.File("copy-run");
      std::filesystem::create_directories(pipeDir);
      EXPECT_EQ(::chmod(pipeDir.c_str(), 0755), 0);
      break;
    case Care::ExtractedOver:
      Shell(tar + " -C '" + original + "' -cpf '" + backup + "' QuillBrook");
      Shell(tar + " -C '" + original + "' -xpf '" + backup + "'");
      break;
    case Care::SecondRoot:
      break;
  }
  // What of the original's folders the restarted service must leave alone
  // when it is not the original's (a copy's service).
  std::map<std::string, std::string> originalInstances;
  if (row.care == Care::CopiedBeside) originalInstances = TreeDigests(originalRoot + "/gamehost/instances");
  // Another service's live tunnel, and a device a killed one left
  // (persistent, held by nobody).
  std::optional<TunnelHolder> otherTunnel;
  if (row.care == Care::SecondRoot) {
    const std::string stale(desktop::service::kTunnelFallbackDeviceName);
    Shell("ip tuntap add dev '" + stale + "' mode tun && ip link set '" + stale + "' alias '" +
          std::string(desktop::service::kTunnelDeviceAlias) + "'");
    otherTunnel.emplace(std::string(desktop::service::kTunnelDeviceName));
    ASSERT_TRUE(otherTunnel->Made());
  }

  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  const Node after = NodeOf(*client);
  EXPECT_EQ(after.installation, before.installation) << "a new node";
  EXPECT_EQ(after.hostKey, before.hostKey);
  EXPECT_EQ(after.state, before.state);
  EXPECT_NE(after.state, "UNCLAIMED");
  if (*row.line != '\0') {
    EXPECT_NE(readFile(ProgramRoot() + "/logs/service.log").find(row.line), std::string::npos)
        << ServiceLogLinesWith("gamehost");
  } else {
    EXPECT_EQ(readFile(ProgramRoot() + "/logs/service.log").find("GAME_HOST_STORAGE_ROOT_FOUND"), std::string::npos)
        << ServiceLogLinesWith("GAME_HOST_STORAGE_ROOT_FOUND");
  }
  if (row.care == Care::CopiedBeside) {
    // The copy recorded its own storage root, and names the original's.
    EXPECT_NE(ServiceLogLinesWith("GAME_HOST_STORAGE_ROOT_FOUND").find(originalRoot + "/gamehost"),
              std::string::npos);
    EXPECT_EQ(JournalQuery("SELECT canonical_root FROM storage_root_state"), ManagedRoot() + "\n");
  }

  session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the restarted node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(Open(script, "conn-2", "STOPPED"));
    Want(script, 4, "RUNNING");
    Run(script, test::LifecycleCommand(1, "cmd-start-again", instance, {}));
    EXPECT_EQ(UntilActual(script, "RUNNING").populationRun.size(), 32u);
    EXPECT_GT(GamePID(), 0) << "the instance does not run on the restored data root";
    EXPECT_EQ(Sum(World()), save) << "the save is not the one backed up";
    Want(script, 5, "STOPPED");
    Run(script, test::StopInstanceCommand("cmd-stop-again", instance, {}));
    (void)script.socket().Close();
  }
  road.server->Release(session);

  if (row.care == Care::CopiedBeside || row.care == Care::SecondRoot) {
    // A second service beside this one: the original data root for the
    // copy, an empty one for a second root. It starts and serves, and
    // this one's folders stay as they are.
    const std::string mine = ProgramRoot();
    const auto myInstances = TreeDigests(mine + "/gamehost/instances");
    KeepBeside(row.care == Care::CopiedBeside ? original : dir.File("second"),
               dir.File(row.care == Care::CopiedBeside ? "run" : "second-run"));
    std::filesystem::create_directories(ProgramData());
    std::filesystem::create_directories(PipeDir());
    EXPECT_EQ(::chmod(PipeDir().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(StartService());
    std::unique_ptr<test::IPCClient> beside = Connect();
    ASSERT_TRUE(beside);
    ASSERT_TRUE(beside->Hello());
    EXPECT_EQ(TreeDigests(mine + "/gamehost/instances"), myInstances);
    if (row.care == Care::CopiedBeside) {
      EXPECT_EQ(NodeOf(*beside).installation, before.installation);
      EXPECT_EQ(readFile(ProgramRoot() + "/logs/service.log").find("GAME_HOST_STORAGE_ROOT_FOUND"),
                std::string::npos)
          << "the original was moved off its own folder";
    } else {
      EXPECT_NE(readFile(ProgramRoot() + "/logs/service.log").find("tunnel device of another running service left"),
                std::string::npos)
          << ServiceLogLinesWith("tunnel");
    }
    (void)beside->Close();
    road.server->ReleaseWaiting();
    ASSERT_NO_FATAL_FAILURE(StopService());
    service = others.back();
    others.pop_back();
  }
  // The original's folders, where the service was another data root's.
  if (row.care == Care::CopiedBeside) EXPECT_EQ(TreeDigests(originalRoot + "/gamehost/instances"), originalInstances);
  if (otherTunnel) {
    auto holders = platform::TunDeviceHolders(desktop::service::kTunnelDeviceName);
    ASSERT_TRUE(holders);
    EXPECT_EQ(holders->size(), 1u) << "the other service's tunnel device went";
    EXPECT_NE(test::RunCommand("ip link show " + std::string(desktop::service::kTunnelFallbackDeviceName)).first, 0)
        << "the device a killed service left stays";
  }
  (void)client->Close();
  ASSERT_NO_FATAL_FAILURE(StopService());
}

// A storage root outside the data root (where a move of the root put it) is
// known by the identity recorded: started on it, the service holds it; a
// copy of the data root started beside is refused naming the storage root,
// the copy and the holder, and refused still once the original has
// stopped, naming the original, which is still there; the original moved
// elsewhere takes the storage root along with one line; and once the
// folder is replaced by a restored copy of it (new identity), the start is
// refused with status 65 and says what to do, and is refused the same way
// again (no restart mends it).
TEST_F(RestoreRoad, AStorageRootOutsideTheDataRootIsRefusedWhenReplacedOrHeld) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StopService());
  const std::string games = dir.File("games");
  std::filesystem::create_directories(games);
  ASSERT_EQ(::chmod(games.c_str(), 0700), 0);
  auto identity = gamehost::DirectoryIdentity(games);
  ASSERT_TRUE(identity) << identity.error().Message();
  (void)JournalQuery("UPDATE storage_root_state SET revision=2, canonical_root='" + games + "', root_identity='" +
                     *identity + "'");

  ASSERT_NO_FATAL_FAILURE(StartService());
  std::filesystem::create_directories(dir.File("copy"));
  Shell("cp -a '" + ProgramRoot() + "' '" + dir.File("copy") + "/'");
  const std::string original = ProgramRoot();
  KeepBeside(dir.File("copy"), dir.File("copy-run"));
  std::filesystem::create_directories(PipeDir());
  EXPECT_EQ(RefusedStart(), 65);
  const std::string held = ServiceLogLinesWith("bootstrap failed");
  for (const std::string& named : {games, ProgramRoot(), std::string("held by another QuillBrook service"),
                                   "process " + std::to_string(others.back().pid)}) {
    EXPECT_NE(held.find(named), std::string::npos) << named << " not in: " << held;
  }
  service = others.back();
  others.pop_back();
  programData.clear();
  pipeDir.clear();
  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_EQ(ProgramRoot(), original);

  // With the original stopped, the copy is refused still: the storage root
  // belongs to the original, which is still there.
  programData = dir.File("copy");
  pipeDir = dir.File("copy-run");
  EXPECT_EQ(RefusedStart(), 65);
  const std::string belongs = ServiceLogLinesWith("bootstrap failed");
  for (const std::string& named : {games, ProgramRoot(), original, std::string("which is still there")}) {
    EXPECT_NE(belongs.find(named), std::string::npos) << named << " not in: " << belongs;
  }
  // The original moved elsewhere takes its storage root along, in one line.
  std::filesystem::create_directories(dir.File("moved"));
  Shell("mv '" + original + "' '" + dir.File("moved") + "/'");
  programData = dir.File("moved");
  pipeDir.clear();
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string claimed = ServiceLogLinesWith("GAME_HOST_STORAGE_ROOT_CLAIMED");
  EXPECT_NE(claimed.find("\"recorded_data_root\":\"" + original + "\""), std::string::npos) << claimed;
  ASSERT_NO_FATAL_FAILURE(StopService());

  const std::string backup = dir.File("games.tar");
  Shell(std::string(kTar) + " -C '" + dir.path().string() + "' -cpf '" + backup + "' games");
  Shell("rm -rf '" + games + "'");
  Shell(std::string(kTar) + " -C '" + dir.path().string() + "' -xpf '" + backup + "'");
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(RefusedStart(), 65);
  }
  const std::string refused = ServiceLogLinesWith("bootstrap failed");
  for (const std::string& named : {games, std::string("is not the folder this data root recorded"),
                                   std::string("put back the folder")}) {
    EXPECT_NE(refused.find(named), std::string::npos) << named << " not in: " << refused;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Care, RestoreRoad,
    ::testing::Values(RestoreCase{"RestoredIntoAnEmptiedPlace", Care::EmptiedPlace, "GAME_HOST_STORAGE_ROOT_FOUND"},
                      RestoreCase{"RestoredOntoAnotherFileSystem", Care::OtherFileSystem,
                                  "GAME_HOST_STORAGE_ROOT_FOUND"},
                      RestoreCase{"MovedWithMv", Care::Moved, "GAME_HOST_STORAGE_ROOT_FOUND"},
                      RestoreCase{"CopiedBesideTheOriginal", Care::CopiedBeside, "GAME_HOST_STORAGE_ROOT_FOUND"},
                      RestoreCase{"ExtractedOverTheExistingTree", Care::ExtractedOver, ""},
                      RestoreCase{"BesideASecondDataRoot", Care::SecondRoot, "stale tunnel device removed"}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::e2e
