// A control server for tests of the game host's control session: an
// in-memory socket pair (one message per frame, like the websocket) and a
// scripted server that numbers its frames, acknowledges the node's, and
// writes the server payloads the session needs to get going.
//
//   auto [node, server_socket] = test::NewMemoryControlSocketPair();
//   test::ScriptedControlServer server(server_socket, {.HostID = "host-a"});
//   std::jthread run([&] { ended = session->Run(ctx); });
//   auto hello = server.Expect(ControlFrameNodeHello);
//   ASSERT_FALSE(server.Welcome({}));
//
// The documents such a server sends and reads (signed desired state, command
// batches, receipts, results, node-frame signatures) are in
// support/control/control_documents.h; the same server scripts a real
// service's connection through WebSocketControlSocket (tests/e2e).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "base/chan/signal.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/envelope.h"
#include "support/websocket_server.h"

namespace qb::test {

inline const Error ErrMemorySocketClosed = Error::New("memory control socket is closed");

// One end of an in-memory connection. Read, Write and Close may run on
// different threads; Close of either end ends the connection for both (a
// blocked Read returns ErrMemorySocketClosed once the frames already sent
// are read).
class MemoryControlSocket final : public gamehost::ControlSocket {
 public:
  MemoryControlSocket(chan::Channel<gamehost::ControlBytes> in, chan::Channel<gamehost::ControlBytes> out,
                      sync::Signal closed)
      : in_(std::move(in)), out_(std::move(out)), closed_(std::move(closed)) {}

  Error Close() override;
  Result<gamehost::ControlBytes> Read(const Context& ctx) override;
  Error Write(const Context& ctx, gamehost::ByteView frame) override;
  bool Closed() const { return closed_.Closed(); }

 private:
  chan::Channel<gamehost::ControlBytes> in_;
  chan::Channel<gamehost::ControlBytes> out_;
  sync::Signal closed_;
};

// The node's end and the server's end.
std::pair<std::shared_ptr<MemoryControlSocket>, std::shared_ptr<MemoryControlSocket>> NewMemoryControlSocketPair(
    std::size_t capacity = 512);

inline const Error ErrWebSocketControlClosed = Error::New("websocket control connection is closed");

// The server's end of a real control connection: one accepted websocket
// session of a test::WebSocketServer, used from one thread at a time (the
// session is not thread-safe). Read fails with ErrWebSocketControlClosed once
// the node closed or dropped the connection, and with the context's error
// when the context ends first, which shuts the connection down (a session
// cannot give up a read halfway and go on); Close drops it.
class WebSocketControlSocket final : public gamehost::ControlSocket {
 public:
  explicit WebSocketControlSocket(WebSocketSession& session) : session_(session) {}

  Error Close() override;
  Result<gamehost::ControlBytes> Read(const Context& ctx) override;
  Error Write(const Context& ctx, gamehost::ByteView frame) override;

 private:
  WebSocketSession& session_;
};

struct WelcomeOptions {
  std::uint32_t Minor = 31;
  std::uint64_t Sequence = 1;
  std::uint64_t CumulativeACK = 1;
  std::string ConnectionID = "conn-1";
  std::uint64_t CredentialEpoch = 0;  // 0: the server's epoch
  gamehost::ControlProtocolVersion MinimumControlProtocol{1, 30};
  std::vector<std::string> EnabledCapabilities;  // sorted
  std::string HostTimeState = "TRUSTED";
  std::chrono::milliseconds CumulativeACKInterval{5000};
  Time ServerTime{};  // zero: the envelope's send time
};

class ScriptedControlServer {
 public:
  struct Options {
    std::string HostID;
    std::uint64_t CredentialEpoch = 1;
    // The time the server stamps on its frames.
    Time Now = Time(std::chrono::seconds(1704067200));
  };

  ScriptedControlServer(std::shared_ptr<gamehost::ControlSocket> socket, Options options);

  // The next frame the node sent, decoded. Waits at most limit in real time,
  // so that a broken session fails the test instead of hanging it.
  Result<gamehost::ControlEnvelope> Next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next frame, which must be of the kind.
  Result<gamehost::ControlEnvelope> Expect(gamehost::ControlFrameKind kind);
  // Frames up to and including the first of the kind.
  Result<std::vector<gamehost::ControlEnvelope>> Until(gamehost::ControlFrameKind kind);
  // Whether the node has ended the connection: the next read fails, having
  // skipped any frames still in flight.
  bool NodeClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // A frame of the server's next sequence on this connection, acknowledging
  // the last node frame read; not yet sent (tests may alter it).
  gamehost::ControlEnvelope Frame(gamehost::ControlFrameKind kind, gamehost::ControlBytes payload) const;
  // Sends the frame and, when its sequence is the next one, advances the
  // server's sequence.
  Error SendEnvelope(const gamehost::ControlEnvelope& envelope);
  Error Send(gamehost::ControlFrameKind kind, gamehost::ControlBytes payload) {
    return SendEnvelope(Frame(kind, std::move(payload)));
  }
  // The welcome: connection identifier and minor are taken from options for
  // every later frame.
  Error Welcome(const WelcomeOptions& options);
  gamehost::ControlEnvelope WelcomeFrame(const WelcomeOptions& options) const;
  static gamehost::ControlBytes WelcomePayload(const WelcomeOptions& options, std::uint64_t epoch, Time server_time);
  // A server acknowledgement-only frame (kind 19).
  Error Acknowledge();
  static gamehost::ControlBytes ReconnectNoticePayload(Time deadline, std::string reason);

  std::uint64_t LastNodeSequence() const { return last_node_sequence_; }
  void SetAcknowledge(std::uint64_t ack) { ack_override_ = ack; }
  void SetMinor(std::uint32_t minor) { minor_ = minor; }
  const Options& options() const { return options_; }
  gamehost::ControlSocket& socket() { return *socket_; }

 private:
  std::shared_ptr<gamehost::ControlSocket> socket_;
  Options options_;
  std::string connection_id_;
  std::uint32_t minor_ = 31;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t last_node_sequence_ = 0;
  std::uint64_t ack_override_ = 0;
};

// A hello a control server accepts: a Windows node on amd64 offering host
// metrics, stamped with the given node time.
gamehost::NodeControlHello TestNodeHello(Time node_time);

// A session of node and host "host-a" at credential epoch 1 with that hello,
// whose heartbeat "signature" leaves the payload as it is, on the given clock.
gamehost::ControlSessionConfig TestSessionConfig(Time node_time, const Clock* clock);

}  // namespace qb::test
