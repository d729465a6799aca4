// What the control session tests share: the node's clock at their start, a
// wait on a channel with a time limit, and a fixture that runs a session
// over a memory socket pair against a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/chan/chan.h"
#include "base/time/clock.h"
#include "gamehost/protocol/control/control_session.h"
#include "support/control/control_server.h"

namespace qb::gamehost::sessiontest {

using namespace std::chrono_literals;
using test::ScriptedControlServer;
using test::WelcomeOptions;

// The node's clock when a session test starts.
inline const Time kT0 = Time(std::chrono::seconds(1704067200));

// What ch delivers within limit; nothing once it is closed or the time ran
// out.
template <typename T>
std::optional<T> within(const chan::Channel<T>& ch, std::chrono::milliseconds limit = 10s) {
  std::optional<T> got;
  Timer timeout = SystemClockInstance().NewTimer(limit);
  chan::Select(chan::RecvCase(ch, [&](std::optional<T> v) { got = std::move(v); }), TimerCase(timeout));
  return got;
}

// One session under test: the node's end of a memory socket pair, the
// scripted server of host "host-a" on the other end, and the test
// configuration on a manual clock. start runs the session on a thread of its
// own; the test joins it (finish) before the fixture goes.
class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    auto [node, server] = test::NewMemoryControlSocketPair();
    node_socket_ = node;
    server_ = std::make_unique<ScriptedControlServer>(server, ScriptedControlServer::Options{.HostID = "host-a"});
    config_ = test::TestSessionConfig(kT0, &clock_);
  }

  // Runs a session of processor with config_ on ctx until it ends.
  void start(ControlFrameProcessor* processor, Context ctx = Background()) {
    auto session = NewControlSession(node_socket_.get(), processor, config_);
    ASSERT_TRUE(session) << session.error().Message();
    session_ = std::move(*session);
    runner_ = std::thread([this, ctx] { ended_ = session_->Run(ctx); });
  }

  // Joins Run and returns its error.
  Error finish() {
    if (runner_.joinable()) runner_.join();
    return ended_;
  }

  ManualClock clock_{kT0};
  std::shared_ptr<test::MemoryControlSocket> node_socket_;
  std::unique_ptr<ScriptedControlServer> server_;
  ControlSessionConfig config_;
  std::unique_ptr<ControlSession> session_;
  std::thread runner_;
  Error ended_;
};

// A session of one case of a table, over a socket pair of its own with the
// scripted server of host "host-a" on the far end; Run goes on a thread of
// its own from the start, and join waits for its end.
class CaseSession {
 public:
  CaseSession(ControlFrameProcessor* processor, const ControlSessionConfig& config) {
    auto [node, server] = test::NewMemoryControlSocketPair();
    node_ = node;
    server_ = std::make_unique<ScriptedControlServer>(server, ScriptedControlServer::Options{.HostID = "host-a"});
    auto session = NewControlSession(node_.get(), processor, config);
    if (!session) return;
    session_ = std::move(*session);
    runner_ = std::thread([this] { ended_ = session_->Run(Background()); });
  }
  // A case that failed half way leaves no session running behind it.
  ~CaseSession() {
    (void)node_->Close();
    (void)join();
  }
  CaseSession(const CaseSession&) = delete;
  CaseSession& operator=(const CaseSession&) = delete;

  // Whether the configuration made a session.
  bool started() const { return session_ != nullptr; }
  // The server reads the node's hello and answers with the welcome; false,
  // with the test failed, when either fails.
  bool welcomed(const WelcomeOptions& welcome = {}) {
    auto hello = server_->Expect(ControlFrameNodeHello);
    EXPECT_TRUE(hello) << hello.error().Message();
    if (!hello) return false;
    Error err = server_->Welcome(welcome);
    EXPECT_FALSE(err) << err.Message();
    return !err;
  }
  ScriptedControlServer& server() { return *server_; }
  test::MemoryControlSocket& node() { return *node_; }
  // Joins Run and returns its error.
  Error join() {
    if (runner_.joinable()) runner_.join();
    return ended_;
  }

 private:
  std::shared_ptr<test::MemoryControlSocket> node_;
  std::unique_ptr<ScriptedControlServer> server_;
  std::unique_ptr<ControlSession> session_;
  std::thread runner_;
  Error ended_;
};

}  // namespace qb::gamehost::sessiontest
