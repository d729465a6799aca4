#include "desktop/ipc/socket_listener.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/sid.h"
#include "support/temp_dir.h"

namespace qb::desktop::ipc {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SocketSecurity, SIDRules) {
  struct Case {
    std::string sid;
    bool valid;
  };
  const Case cases[] = {
      {"S-1-5-18", true},
      {"S-1-22-1-1000", true},
      {"S-1-5--18", true},  // two dashes in a row pass
      {"S-1-" + std::string(180, '1'), true},   // 184 bytes
      {"S-1-" + std::string(181, '1'), false},  // 185 bytes
      {"S-1-", false},
      {"S-1-5-", false},
      {"s-1-5-18", false},
      {"S-1-5-2a", false},
      {"S-1-5-\xc3\xa9", false},
      {"S-1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validSID(c.sid), c.valid) << c.sid;
    auto sddl = SocketSecurityDescriptor(c.sid);
    EXPECT_EQ(sddl.has_value(), c.valid) << c.sid;
    if (!sddl) {
      EXPECT_EQ(sddl.error(), ErrInvalidForegroundSID);
    }
  }
  EXPECT_EQ(SocketSecurityDescriptor("S-1-22-1-1000").value_or(""),
            "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)");
}

TEST(SocketSecurity, ListenRefusesAForegroundSIDWithoutALocalUser) {
  test::TempDir dir;
  auto unclocked = ListenServiceSocket(platform::CurrentProcessSID(), {.socketDir = dir.path().string()});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "local socket listener clock is required");
  auto bad = ListenServiceSocket("S-1-", {.socketDir = dir.path().string(), .clock = &SystemClockInstance()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrInvalidForegroundSID);
  auto foreign = ListenServiceSocket("S-1-5-21-1-2-3-1001",
                                     {.socketDir = dir.path().string(), .clock = &SystemClockInstance()});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Message().starts_with("parse local socket access list: "))
      << foreign.error().Message();
}

class SocketListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = ListenServiceSocket(platform::CurrentProcessSID(),
                                        {.socketDir = dir_.path().string(), .clock = &clock_});
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
  }

  std::unique_ptr<platform::LocalConnection> connect() {
    auto conn = platform::ConnectLocalSocket(listener_->Path());
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  std::future<Result<AcceptedSocketClient>> acceptAsync() {
    return std::async(std::launch::async, [this] { return listener_->Accept(); });
  }

  test::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<SocketListener> listener_;
};

TEST_F(SocketListenerTest, StreamReplaysTheFirstByteAloneThenReadsTheSocket) {
  EXPECT_EQ(listener_->Path(), dir_.File(std::string(ServiceSocketName)));
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Write(bytes("abc")).value_or(0), 3u);
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->callerSID, platform::CurrentProcessSID());

  std::array<std::uint8_t, 16> buf{};
  auto n = accepted->stream->Read(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u) << "the replayed byte comes alone, whatever the buffer";
  EXPECT_EQ(buf[0], 'a');
  n = accepted->stream->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "bc");

  ASSERT_EQ(accepted->stream->Write(bytes("ok")).value_or(0), 2u);
  n = client->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "ok");

  // The client's process, as a handler gets it.
  auto peer = accepted->stream->OpenNativePeerProcess();
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_TRUE((*peer)->Alive());
  EXPECT_TRUE((*peer)->Identity().starts_with(std::to_string(getpid()) + ":"));
  ASSERT_FALSE((*peer)->Close());
  EXPECT_FALSE((*peer)->Close());
  EXPECT_FALSE((*peer)->Alive());

  ASSERT_FALSE(client->Close());
  auto end = accepted->stream->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ErrEndOfStream);

  ASSERT_FALSE(accepted->stream->Close());
  EXPECT_FALSE(accepted->stream->Close());
  auto closed = accepted->stream->Read(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrFileClosed);
  auto none = accepted->stream->OpenNativePeerProcess();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNativePeerUnavailable) << "the record closes with the stream";
}

TEST_F(SocketListenerTest, ASilentClientIsRejectedAfterTheLimitAndTheNextIsServed) {
  auto silent = connect();
  auto accepting = acceptAsync();
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(clientFirstWriteTimeout - 1ms);
  EXPECT_EQ(accepting.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  auto rejected = accepting.get();
  ASSERT_FALSE(rejected);
  const ClientRejectedError* why = As<ClientRejectedError>(rejected.error());
  ASSERT_NE(why, nullptr) << rejected.error().Message();
  EXPECT_EQ(why->Err.Message(), "local socket client did not write within 5s");
  EXPECT_EQ(rejected.error().Message(),
            "local socket client rejected: local socket client did not write within 5s");

  // The silent client was disconnected.
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(silent->Read(buf).value_or(99), 0u);

  auto next = connect();
  ASSERT_EQ(next->Write(bytes("x")).value_or(0), 1u);
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
}

// Programs that connect and write nothing hold up no client that writes:
// it is served at once, with no time passing, and each silent one is still
// waited for against its own limit, then cut off.
TEST_F(SocketListenerTest, SilentClientsHoldUpNoClientThatWrites) {
  std::vector<std::unique_ptr<platform::LocalConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect());
  auto accepting = acceptAsync();
  ASSERT_TRUE(clock_.BlockUntilTimers(4)) << "each silent client has a limit of its own";
  auto writer = connect();
  ASSERT_EQ(writer->Write(bytes("h")).value_or(0), 1u);
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  std::array<std::uint8_t, 4> buf{};
  ASSERT_EQ(accepted->stream->Read(buf).value_or(0), 1u);
  EXPECT_EQ(buf[0], 'h');

  clock_.Advance(clientFirstWriteTimeout);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    auto rejected = listener_->Accept();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().Message(), "local socket client rejected: local socket client did not write within 5s");
  }
  for (auto& s : silent) EXPECT_EQ(s->Read(buf).value_or(99), 0u) << "cut off at its limit";
  ASSERT_FALSE(accepted->stream->Close());
}

TEST_F(SocketListenerTest, AClientGoneBeforeWritingIsRejectedNotTakenForClose) {
  auto client = connect();
  ASSERT_FALSE(client->Close());
  auto rejected = listener_->Accept();
  ASSERT_FALSE(rejected);
  const ClientRejectedError* why = As<ClientRejectedError>(rejected.error());
  ASSERT_NE(why, nullptr) << rejected.error().Message();
  EXPECT_TRUE(Is(rejected.error(), ErrEndOfStream));
}

TEST_F(SocketListenerTest, CloseDuringTheFirstByteWaitEndsAcceptWithTheClosedError) {
  auto client = connect();
  auto accepting = acceptAsync();
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // Accept waits for the first byte
  ASSERT_FALSE(listener_->Close());
  auto result = accepting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrFileClosed) << result.error().Message();
  EXPECT_NE(::access(dir_.File(std::string(ServiceSocketName)).c_str(), F_OK), 0) << "the socket is gone";
}

TEST_F(SocketListenerTest, CloseEndsAWaitingAcceptAndEveryLaterOne) {
  auto accepting = acceptAsync();
  ASSERT_FALSE(listener_->Close());
  auto result = accepting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrFileClosed);
  auto later = listener_->Accept();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), ErrFileClosed);
  EXPECT_FALSE(listener_->Close()) << "a second Close succeeds";
}

// Forks a client that runs as uid (dropping root in the child) and writes one
// byte; before or after connecting as the test says.
pid_t spawnClient(const std::string& path, unsigned uid, bool dropAfterConnect) {
  pid_t child = ::fork();
  if (child != 0) return child;
  auto drop = [uid] { return ::setgid(uid) == 0 && ::setuid(uid) == 0; };
  if (!dropAfterConnect && !drop()) ::_exit(100);
  auto conn = platform::ConnectLocalSocket(path);
  if (!conn) ::_exit(1);
  if (dropAfterConnect && !drop()) ::_exit(100);
  std::uint8_t byte = 'x';
  if (!(*conn)->Write(std::span<const std::uint8_t>(&byte, 1))) ::_exit(2);
  std::array<std::uint8_t, 1> buf{};
  (void)(*conn)->Read(buf);  // stay until the service closes
  ::_exit(0);
}

int exitCode(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SocketListenerUsers, OnlyTheForegroundUserReachesTheListener) {
  if (geteuid() != 0) GTEST_SKIP() << "clients of other users need root to drop to them";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto listener = ListenServiceSocket(platform::SIDForUID(65534),
                                      {.socketDir = dir.path().string(), .clock = &SystemClockInstance()});
  ASSERT_TRUE(listener) << listener.error().Message();

  // Another user cannot even connect.
  EXPECT_EQ(exitCode(spawnClient((*listener)->Path(), 65533, false)), 1);

  pid_t foreground = spawnClient((*listener)->Path(), 65534, false);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->callerSID, "S-1-22-1-65534");
  auto peer = accepted->stream->OpenNativePeerProcess();
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_TRUE((*peer)->Identity().starts_with(std::to_string(foreground) + ":"));
  (void)(*peer)->Close();
  ASSERT_FALSE(accepted->stream->Close());
  EXPECT_EQ(exitCode(foreground), 0);

  // A process that connected as root (LocalSystem) and then became another
  // user keeps the caller identity of its connection, but its process is not
  // handed to handlers.
  pid_t changed = spawnClient((*listener)->Path(), 65534, true);
  accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->callerSID, platform::kLocalSystemSID);
  auto refused = accepted->stream->OpenNativePeerProcess();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrNativePeerUnavailable);
  ASSERT_FALSE(accepted->stream->Close());
  EXPECT_EQ(exitCode(changed), 0);
}

}  // namespace
}  // namespace qb::desktop::ipc
