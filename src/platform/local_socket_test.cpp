#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_socket.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

constexpr const char* kName = "QuillBrook.Service.v1";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs f in a forked child that has dropped to uid and returns its exit code.
template <typename F>
int runAs(unsigned uid, F f) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(f());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// A listener in a folder of its own with one client connected and accepted.
class LocalSocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = LocalSocketListener::Listen(dir.path().string(), kName, geteuid());
    ASSERT_TRUE(listener);
    client = ConnectLocalSocket((*listener)->Path());
    ASSERT_TRUE(client);
    server = (*listener)->Accept();
    ASSERT_TRUE(server);
  }

  test::TempDir dir;
  Result<std::unique_ptr<LocalSocketListener>> listener;
  Result<std::unique_ptr<LocalConnection>> client;
  Result<std::unique_ptr<LocalConnection>> server;
};

TEST(LocalSocket, ListenerFileBelongsToTheOwnerWithMode0600) {
  test::TempDir dir;
  std::string folder = dir.File("run");  // created by Listen
  auto listener = LocalSocketListener::Listen(folder, kName, geteuid());
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_EQ((*listener)->Path(), folder + "/" + kName);
  struct stat st = statOf((*listener)->Path());
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(statOf(folder).st_mode & 07777, 0755u);

  ASSERT_FALSE((*listener)->Close());
  EXPECT_NE(::access((folder + "/" + kName).c_str(), F_OK), 0) << "Close removes the file";
  EXPECT_FALSE((*listener)->Close()) << "a second Close succeeds";
  auto after = (*listener)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrLocalSocketClosed));
}

// A client that finds the name must be able to connect at once, to a socket
// that already has its final owner and mode: clients (and the desktop
// application at start-up) connect as soon as the file appears.
TEST(LocalSocket, TheNameAppearsOnlyOnceTheSocketIsReady) {
  test::TempDir dir;
  const std::string folder = dir.File("run");
  const std::string path = folder + "/" + kName;
  for (int round = 0; round < 40; ++round) {
    std::atomic<bool> stop{false};
    std::string seen;
    std::thread watcher([&] {
      struct stat st {};
      while (!stop.load() && ::lstat(path.c_str(), &st) != 0) {
      }
      if (stop.load()) return;
      if ((st.st_mode & 07777) != 0600) seen = "mode " + std::to_string(st.st_mode & 07777);
      auto client = ConnectLocalSocket(path);
      if (!client) seen = client.error().Message();
    });
    auto listener = LocalSocketListener::Listen(folder, kName, geteuid());
    ASSERT_TRUE(listener) << listener.error().Message();
    watcher.join();
    stop = true;
    EXPECT_EQ(seen, "") << "round " << round;
    ASSERT_FALSE((*listener)->Close());
  }
  // A staging file left by a crash between bind and publish is cleared (the
  // crashed listener's hold is the next one's here: a crash ends the lock).
  auto held = LocalSocketFolder::Hold(folder, kName);
  ASSERT_TRUE(held) << held.error().Message();
  auto crashed = LocalSocketListener::Listen(*held, geteuid());
  ASSERT_TRUE(crashed);
  ASSERT_EQ(::rename(path.c_str(), (folder + "/." + kName + ".new").c_str()), 0);
  auto next = LocalSocketListener::Listen(*held, geteuid());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(::access((folder + "/." + kName + ".new").c_str(), F_OK), 0);
}

TEST(LocalSocket, RecreatedForANewOwnerAndOldCloseLeavesTheNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the socket to another user needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the users must reach the socket
  auto folder = LocalSocketFolder::Hold(dir.path().string(), kName);
  ASSERT_TRUE(folder) << folder.error().Message();
  auto first = LocalSocketListener::Listen(*folder, 65534);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(statOf((*first)->Path()).st_uid, 65534u);

  // The next user's listener replaces the file while the old one is still
  // open (a stale file after a crash looks the same).
  auto second = LocalSocketListener::Listen(*folder, 65533);
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_FALSE((*first)->Close());
  struct stat st = statOf((*second)->Path());
  EXPECT_EQ(st.st_uid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Only the owner (and root) may connect.
  std::string path = (*second)->Path();
  auto tryConnect = [path] {
    auto conn = ConnectLocalSocket(path);
    return conn ? 0 : 1;
  };
  EXPECT_EQ(runAs(65533, tryConnect), 0);
  EXPECT_EQ(runAs(65534, tryConnect), 1) << "the previous user is refused";
}

// A folder another user owns or may write lets that user rename the
// service's socket away and bind their own under its name: such a folder is
// refused before any socket is made in it.
TEST(LocalSocketFolder, AFolderOthersCanChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  constexpr unsigned kOther = 60001;
  struct Case {
    const char* what;
    unsigned owner;
    mode_t mode;
    const char* acl;  // setfacl -m argument, or null
  };
  const Case cases[] = {
      {"another user's folder", kOther, 0755, nullptr},
      {"writable by the group", 0, 0775, nullptr},
      {"writable by everyone", 0, 01777, nullptr},
      {"an access list entry that writes", 0, 0755, "u:60001:rwx"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.File("run");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.acl != nullptr) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " " + folder).c_str()), 0);
    }
    auto held = LocalSocketFolder::Hold(folder, kName);
    ASSERT_FALSE(held) << c.what;
    EXPECT_TRUE(Is(held.error(), ErrUnsafeSocketFolder)) << c.what << ": " << held.error().Message();
    EXPECT_NE(held.error().Message().find(folder), std::string::npos) << held.error().Message();
    EXPECT_NE(::access((folder + "/" + kName).c_str(), F_OK), 0) << c.what << ": no socket made";
  }
  // A link in the folder's place is not followed.
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("run").c_str()), 0);
  auto linked = LocalSocketFolder::Hold(dir.File("run"), kName);
  ASSERT_FALSE(linked);
  EXPECT_NE(::access((dir.File("real") + "/" + kName).c_str(), F_OK), 0);
}

// The socket is made in the folder that was checked, through its held
// descriptor: a folder renamed away after the check keeps the socket, and
// the name it had is not followed to whatever took its place.
TEST(LocalSocketFolder, TheSocketIsMadeInTheHeldFolder) {
  test::TempDir dir;
  const std::string folder = dir.File("run");
  auto held = LocalSocketFolder::Hold(folder, kName);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(::rename(folder.c_str(), dir.File("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto listener = LocalSocketListener::Listen(*held, geteuid());
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_TRUE(S_ISSOCK(statOf(dir.File("moved") + "/" + kName).st_mode));
  EXPECT_NE(::access((folder + "/" + kName).c_str(), F_OK), 0);
  ASSERT_FALSE((*listener)->Close());
  EXPECT_NE(::access((dir.File("moved") + "/" + kName).c_str(), F_OK), 0) << "Close removes it from the held folder";
}

// A second service on the same socket folder never takes the socket a live
// service serves: the folder's lock refuses it, and the first keeps serving.
TEST(LocalSocketFolder, ASecondHolderIsRefusedAndTheFirstKeepsServing) {
  test::TempDir dir;
  const std::string folder = dir.File("run");
  auto listener = LocalSocketListener::Listen(folder, kName, geteuid());
  ASSERT_TRUE(listener) << listener.error().Message();
  const ino_t served = statOf((*listener)->Path()).st_ino;

  // Another process, as a second service would be.
  pid_t child = ::fork();
  if (child == 0) {
    auto second = LocalSocketListener::Listen(folder, kName, geteuid());
    ::_exit(!second && Is(second.error(), ErrSocketFolderInUse) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second service was not refused";
  EXPECT_EQ(statOf((*listener)->Path()).st_ino, served) << "the live socket was replaced";
  auto client = ConnectLocalSocket((*listener)->Path());
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept();
  EXPECT_TRUE(server) << server.error().Message();

  // Once the first is gone, the folder is free again.
  listener->reset();
  auto next = LocalSocketListener::Listen(folder, kName, geteuid());
  EXPECT_TRUE(next) << next.error().Message();
}

TEST(LocalSocket, ANameThatIsNotASocketIsNotReplaced) {
  test::TempDir dir;
  dir.Write(kName, "data");
  auto listener = LocalSocketListener::Listen(dir.path().string(), kName, geteuid());
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().Message().find("is not a socket"), std::string::npos);
}

TEST(LocalSocket, CredentialsAndTransfer) {
  test::TempDir dir;
  auto listener = LocalSocketListener::Listen(dir.path().string(), kName, geteuid());
  ASSERT_TRUE(listener) << listener.error().Message();
  auto client = ConnectLocalSocket((*listener)->Path());
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().Message();

  auto cred = (*server)->Credentials();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->uid, geteuid());
  EXPECT_EQ(cred->pid, getpid());
  auto peer = (*server)->OpenPeerProcess();
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ((*peer)->Pid(), getpid());
  EXPECT_TRUE((*peer)->Alive());

  ASSERT_EQ((*client)->Write(bytes("hi")).value_or(0), 2u);
  std::array<std::uint8_t, 8> buf{};
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hi");

  ASSERT_FALSE((*client)->Close());
  n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "the peer's close is the end of the stream";
  auto w = (*server)->Write(bytes("x"));
  EXPECT_FALSE(w) << "writing to a closed peer fails without SIGPIPE";
}

TEST_F(LocalSocketPair, CloseWakesABlockedReadAndAccept) {
  Result<std::size_t> readResult = std::size_t{99};
  std::thread reader([&] {
    std::array<std::uint8_t, 4> buf{};
    readResult = (*server)->Read(buf);
  });
  Result<std::unique_ptr<LocalConnection>> acceptResult = Fail(Error::New("not run"));
  std::thread acceptor([&] { acceptResult = (*listener)->Accept(); });

  // The threads may or may not have blocked yet: both orders must end the same.
  ASSERT_FALSE((*server)->Close());
  ASSERT_FALSE((*listener)->Close());
  reader.join();
  acceptor.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(Is(readResult.error(), ErrLocalSocketClosed)) << readResult.error().Message();
  ASSERT_FALSE(acceptResult);
  EXPECT_TRUE(Is(acceptResult.error(), ErrLocalSocketClosed)) << acceptResult.error().Message();

  // The client sees the end of the stream.
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ((*client)->Read(buf).value_or(99), 0u);
}

// The descriptor is closed once, by whoever leaves the socket last after
// Close: calls racing the close, and every call after it (a second Close
// among them), never close the number again once another file has it.
TEST_F(LocalSocketPair, TheDescriptorIsClosedOnceWhateverCallsRaceTheClose) {
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      std::array<std::uint8_t, 1> byte{1};
      while ((*server)->Write(byte)) {
      }
    });
  }
  std::thread reader([&] {
    std::array<std::uint8_t, 1> buf{};
    while (!go.load()) std::this_thread::yield();
    while (true) {
      auto n = (*server)->Read(buf);
      if (!n || *n == 0) break;
    }
  });
  go.store(true);
  ASSERT_FALSE((*server)->Close());
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_TRUE((*server)->Closed());

  // The lowest free number: the socket's, if it was closed as it should be.
  const int sentinel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sentinel, 0);
  std::array<std::uint8_t, 1> buf{};
  EXPECT_FALSE((*server)->Read(buf));
  EXPECT_FALSE((*server)->Write(buf));
  (*server)->ShutdownRead();
  EXPECT_FALSE((*server)->WaitHangUp());
  EXPECT_FALSE((*server)->Close()) << "a second Close changes nothing";
  server = Fail(Error::New("released"));
  EXPECT_EQ(::fcntl(sentinel, F_GETFD), FD_CLOEXEC) << "another file's descriptor was closed";
  ::close(sentinel);
}

TEST_F(LocalSocketPair, ShutdownReadEndsABlockedReadAsEndOfStream) {
  Result<std::size_t> readResult = std::size_t{99};
  std::thread reader([&] {
    std::array<std::uint8_t, 4> buf{};
    readResult = (*server)->Read(buf);
  });
  (*server)->ShutdownRead();
  reader.join();
  ASSERT_TRUE(readResult) << readResult.error().Message();
  EXPECT_EQ(*readResult, 0u);
}

}  // namespace
}  // namespace qb::platform
