#include "desktop/service/ipcendpoint/local_socket_ipc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/service/ipchandler/ipc_handler.h"
#include "platform/local_socket.h"
#include "platform/sid.h"
#include "support/ipc/ipc_client.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

// The desktop user of these tests: the test's own user, or when the test runs
// as root (which the endpoint refuses as LocalSystem) an unprivileged one.
unsigned desktopUID() { return geteuid() == 0 ? 65534 : geteuid(); }

Result<std::unique_ptr<test::IPCClient>> connectAs(const std::string& path, unsigned uid) {
  return test::IPCClient::ConnectAs(path, uid);
}

std::vector<std::string> linesWith(const log::BufferWriter& out, std::string_view code) {
  std::vector<std::string> found;
  for (const std::string& line : out.Lines()) {
    if (line.find(code) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A logger that writes, to a buffer nobody reads: the endpoint refuses the
// discarding one.
log::Logger bufferLogger() {
  return log::Logger(std::make_shared<log::JSONHandler>(
      std::vector<std::shared_ptr<log::Writer>>{std::make_shared<log::BufferWriter>()}));
}

class LocalSocketIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    log_ = std::make_shared<log::BufferWriter>();
    log::Logger logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{log_}));
    auto ipc = NewLocalSocketIPC(NewIPCHandler(SystemClockInstance()), logger,
                                 {.socketDir = dir_.path().string(), .clock = &SystemClockInstance()});
    ASSERT_TRUE(ipc) << ipc.error().Message();
    ipc_ = *ipc;
    sid_ = platform::SIDForUID(desktopUID());
    ASSERT_FALSE(ipc_->SetForegroundSID(Background(), sid_));
  }

  std::string socketPath() const { return dir_.File("QuillBrook.Service.v1"); }

  std::unique_ptr<test::IPCClient> client() {
    auto c = connectAs(socketPath(), desktopUID());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Hello then one operation: the endpoint serves this client.
  void expectServed(test::IPCClient& c) {
    auto hello = c.Hello();
    ASSERT_TRUE(hello) << hello.error().Message();
    auto reply = c.Call(ipc::OperationGetNetworkState);
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_TRUE(reply->Error);
    EXPECT_EQ(reply->Error->Code, "OPERATION_NOT_READY");
  }

  static void expectEnded(test::IPCClient& c) {
    auto next = c.Receive();
    ASSERT_FALSE(next);
    EXPECT_TRUE(Is(next.error(), ipc::ErrEndOfStream)) << next.error().Message();
  }

  test::TempDir dir_;
  std::shared_ptr<log::BufferWriter> log_;
  std::shared_ptr<LocalSocketIPC> ipc_;
  std::string sid_;
};

TEST(LocalSocketIPC, RequiresItsPartsAndDrainsAtOnceWithoutARun) {
  test::TempDir dir;
  ManualClock clock;
  const log::Logger discard = log::Discard();
  const log::Logger writing = bufferLogger();
  const LocalSocketIPCOptions options{.socketDir = dir.path().string(), .clock = &clock};
  struct missingPart {
    std::string name;
    std::shared_ptr<ipc::Handler> handler;
    log::Logger logger;
    LocalSocketIPCOptions options;
    std::string message;
  };
  for (const missingPart& c : std::vector<missingPart>{
           {"no handler", nullptr, writing, options, "IPC handler is required"},
           {"no logger", NewIPCHandler(clock), discard, options, "IPC endpoint logger is required"},
           {"no clock", NewIPCHandler(clock), writing, {.socketDir = options.socketDir},
            "IPC endpoint clock is required"},
       }) {
    auto missing = NewLocalSocketIPC(c.handler, c.logger, c.options);
    ASSERT_FALSE(missing) << c.name;
    EXPECT_EQ(missing.error().Message(), c.message) << c.name;
  }
  auto idle = NewLocalSocketIPC(NewIPCHandler(clock), writing, options);
  ASSERT_TRUE(idle);
  EXPECT_FALSE((*idle)->Drain(Background()));
  (*idle)->PublishRoomEvent({});  // no run: dropped
}

// A folder that cannot hold the socket is refused when the endpoint is
// made, in the words of the socket, not met when the first user arrives.
TEST(LocalSocketIPC, RefusesASocketFolderThatCannotHoldTheSocket) {
  test::TempDir dir;
  const std::string file = dir.Write("file", "x").string();
  const std::string deep = dir.path().string() + "/" + std::string(100, 'd');
  for (const std::string& folder : {file, deep}) {
    auto refused = NewLocalSocketIPC(NewIPCHandler(SystemClockInstance()), bufferLogger(),
                                     {.socketDir = folder, .clock = &SystemClockInstance()});
    ASSERT_FALSE(refused) << folder;
    EXPECT_NE(refused.error().Message().find("local socket folder " + folder + " cannot hold the socket"),
              std::string::npos)
        << refused.error().Message();
  }
}

// While a session is served, every further client is closed at once, before
// anything of it is read, whether it writes its Hello or says nothing: none
// waits in the backlog for the session to end. Once the session's end is
// recorded, the next client is served.
TEST_F(LocalSocketIPCTest, ServesOneSessionAtATimeAndAnswersTheOthersBusyAtOnce) {
  auto first = client();
  ASSERT_TRUE(first);
  expectServed(*first);  // and silent from here on

  for (bool speaks : {true, false, true}) {
    auto other = client();
    ASSERT_TRUE(other);
    // Far below the life of the first session, which has no end of its own:
    // only a client left waiting for it reaches this limit.
    other->receiveLimit = std::chrono::seconds(60);
    other->busyAttempts = 1;
    if (speaks) {
      auto hello = other->Hello();
      ASSERT_FALSE(hello);
      EXPECT_TRUE(As<test::IPCClosedBeforeHello>(hello.error())) << hello.error().Message();
    } else {
      auto next = other->Receive();
      ASSERT_FALSE(next);
      EXPECT_FALSE(As<test::IPCNoAnswerInTime>(next.error())) << next.error().Message();
      EXPECT_TRUE(Is(next.error(), ipc::ErrEndOfStream)) << next.error().Message();
    }
  }
  EXPECT_EQ(linesWith(*log_, "IPC_PIPE_BUSY").size(), 1u) << log_->Contents();
  // The first session was not disturbed.
  auto reply = first->Call(ipc::OperationGetNetworkState);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(linesWith(*log_, "IPC_CLIENT_REJECTED").empty()) << "a busy client is no rejection";

  // Once the first has gone, the next client is served (its Hello tries
  // again while the first session is still ending).
  ASSERT_FALSE(first->Close());
  auto second = client();
  ASSERT_TRUE(second);
  expectServed(*second);
  ASSERT_FALSE(second->Close());
  EXPECT_EQ(linesWith(*log_, "IPC_SESSION_CLOSED").size(), 1u) << log_->Contents();
  EXPECT_EQ(linesWith(*log_, "IPC_CLIENT_AUTHENTICATED").size(), 1u);
  for (const std::string& line : log_->Lines()) {
    EXPECT_EQ(line.find(sid_), std::string::npos) << "no record names the caller: " << line;
  }
}

// A drain while a session is served and others are answered busy ends the
// session and the run; nothing is left accepting.
TEST_F(LocalSocketIPCTest, ADrainWhileBusyEndsTheSessionAndTheRun) {
  auto c = client();
  expectServed(*c);
  auto other = client();
  ASSERT_TRUE(other);
  other->busyAttempts = 1;
  auto hello = other->Hello();
  ASSERT_FALSE(hello);
  EXPECT_TRUE(As<test::IPCClosedBeforeHello>(hello.error())) << hello.error().Message();
  ASSERT_FALSE(ipc_->Drain(Background()));
  expectEnded(*c);
  EXPECT_FALSE(connectAs(socketPath(), desktopUID())) << "the socket is gone with the run";
}

TEST_F(LocalSocketIPCTest, TheSameSIDKeepsTheSessionAndAnEmptyOneClosesTheSocket) {
  auto c = client();
  expectServed(*c);
  ASSERT_FALSE(ipc_->SetForegroundSID(Background(), sid_));
  expectServed(*c);

  ASSERT_FALSE(ipc_->SetForegroundSID(Background(), ""));
  expectEnded(*c);
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0) << "no socket is offered";
  EXPECT_FALSE(connectAs(socketPath(), desktopUID()));

  ASSERT_FALSE(ipc_->SetForegroundSID(Background(), sid_));
  auto again = client();
  expectServed(*again);
}

TEST_F(LocalSocketIPCTest, AMalformedSIDEndsTheRunAndOffersNothing) {
  auto c = client();
  expectServed(*c);
  // Differs only in letter case: a new listener is asked for, and this text
  // fails the SID rules.
  std::string lower = sid_;
  lower[0] = 's';
  Error err = ipc_->SetForegroundSID(Background(), lower);
  EXPECT_EQ(err, ipc::ErrInvalidForegroundSID) << err.Message();
  expectEnded(*c);
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
}

TEST_F(LocalSocketIPCTest, DrainEndsTheSessionAndPublishingReachesOnlyAServedSession) {
  ipc_->PublishRoomEvent({.Type = ipc::EventRoomSwitchProgress, .CorrelationID = test::RandomIPCID()});
  auto c = client();
  expectServed(*c);

  ipc::QueuedEvent event{.Type = ipc::EventRoomSwitchProgress,
                         .ResourceID = "room",
                         .CorrelationID = test::RandomIPCID(),
                         .Payload = {0x0a, 0x01, 0x41}};
  ipc_->PublishRoomEvent(event);
  auto got = c->NextEvent();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CorrelationID, event.CorrelationID);
  EXPECT_EQ(got->Payload, event.Payload);
  EXPECT_EQ(got->EventSequence, 1u) << "the event before the session was dropped";

  ASSERT_FALSE(ipc_->Drain(Background()));
  expectEnded(*c);
  EXPECT_TRUE(linesWith(*log_, "EVENT_PUBLISH_FAILED").empty());
  EXPECT_TRUE(linesWith(*log_, "IPC_SESSION").empty()) << "a drain is not a session end";
}

TEST_F(LocalSocketIPCTest, LocalSystemIsRefusedWithOneRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "a LocalSystem client needs root";
  for (int i = 0; i < 2; ++i) {
    auto root = connectAs(socketPath(), 0);
    ASSERT_TRUE(root) << "root passes the socket's mode";
    // The service may turn the client away before the whole frame is out.
    (void)(*root)->SendHello();
    expectEnded(**root);
  }
  auto c = client();
  expectServed(*c);  // the loop went on
  EXPECT_EQ(linesWith(*log_, "IPC_CLIENT_IDENTITY_MISMATCH").size(), 1u) << log_->Contents();
}

TEST_F(LocalSocketIPCTest, AChangeOfUserRecreatesTheSocketForTheNewUser) {
  if (geteuid() != 0) GTEST_SKIP() << "a socket for another user needs root";
  auto c = client();
  expectServed(*c);
  ASSERT_FALSE(ipc_->SetForegroundSID(Background(), platform::SIDForUID(65533)));
  expectEnded(*c);
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(connectAs(socketPath(), 65534)) << "the previous user is refused by the socket";
  auto next = connectAs(socketPath(), 65533);
  ASSERT_TRUE(next) << next.error().Message();
  expectServed(**next);
}

}  // namespace
}  // namespace qb::desktop::service
