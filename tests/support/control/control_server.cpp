/*
 * Plays the server side of a node's control session for tests, over a pair of in-memory channels
 * or one websocket session. The scripted server knows just the abstract socket: it reads raw
 * bytes, decodes them into envelopes and notes the sequence of the last one, which its own frames
 * then acknowledge. Outgoing frames are built from the connection identifier, minor version and
 * next sequence it holds, then encoded and written. A welcome sets all three, so it comes before
 * other sends. The helpers at the end give the node's session a fixed hello and configuration.
 */
#include "support/control/control_server.h"

#include <optional>

#include "base/context/context.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::test {

using gamehost::ControlBytes;
using gamehost::ControlEnvelope;
using gamehost::ControlFrameKind;

namespace {

// The envelope decoder reads only what the node receives, and the backup
// repository inventory (kind 24, payload field 43) is only ever sent. The
// server reads it by decoding the frame as a telemetry batch (payload field
// 31) and putting kind and payload back.
Result<ControlEnvelope> decodeNodeFrame(gamehost::ByteView raw) {
  // A payload's field number is its frame kind plus 19: kind 24 sits in field 43, and field 31
  // belongs to kind 12.
  constexpr std::uint32_t kInventoryField = 19 + gamehost::ControlFrameBackupRepositoryInventory;
  constexpr std::uint32_t kStandInField = 19 + gamehost::ControlFrameTelemetryBatch;
  ControlBytes rewritten;
  std::optional<ControlBytes> inventory;
  wire::Reader reader(raw);
  while (!reader.Done()) {
    const std::size_t start = reader.Offset();
    auto tag = reader.ReadTag();
    // Bytes that do not parse go unchanged to the regular decoder, so its verdict concerns what
    // the node sent and not a half-rewritten copy.
    if (!tag) return gamehost::UnmarshalControlEnvelope(raw);
    if (tag->number == kInventoryField && tag->type == wire::WireType::Bytes) {
      auto value = reader.ReadLengthDelimited();
      if (!value) return gamehost::UnmarshalControlEnvelope(raw);
      inventory.emplace(value->begin(), value->end());
      continue;
    }
    if (reader.SkipValue(*tag)) return gamehost::UnmarshalControlEnvelope(raw);
    if (tag->number == 3 && tag->type == wire::WireType::Varint) {
      gamehost::appendControlVarint(rewritten, 3, gamehost::ControlFrameTelemetryBatch);
      continue;
    }
    // The start offset was taken before the tag was read, so this slice holds tag and value byte
    // for byte, and fields unknown here survive the rewrite.
    rewritten.insert(rewritten.end(), raw.begin() + start, raw.begin() + reader.Offset());
  }
  // Without field 43 the rewritten copy, whose kind has been changed, is dropped and the original
  // bytes are decoded.
  if (!inventory) return gamehost::UnmarshalControlEnvelope(raw);
  gamehost::appendControlBytes(rewritten, kStandInField, gamehost::ByteView(*inventory));
  ControlEnvelope e = QB_TRY(gamehost::UnmarshalControlEnvelope(rewritten));
  e.Kind = gamehost::ControlFrameBackupRepositoryInventory;
  e.Payload = std::move(*inventory);
  return e;
}

}  // namespace

Error MemoryControlSocket::Close() {
  closed_.Close();
  // Closing the peer's inbound direction lets it drain what was sent, then
  // see the end; closing ours wakes a blocked local reader.
  out_.Close();
  in_.Close();
  return {};
}

Result<ControlBytes> MemoryControlSocket::Read(const Context& ctx) {
  if (closed_.Closed()) return Fail(ErrMemorySocketClosed);
  std::optional<ControlBytes> frame;
  bool ended = false;
  bool done = false;
  chan::Select(chan::RecvCase(in_,
                              [&](std::optional<ControlBytes> f) {
                                if (f) {
                                  frame = std::move(f);
                                } else {
                                  // An empty optional means the channel has ended. A frame of zero
                                  // bytes would still arrive as a value.
                                  ended = true;
                                }
                              }),
               sync::SignalCase(closed_, [&] { ended = true; }), DoneCase(ctx, [&] { done = true; }));
  if (done) return Fail(ctx.Err());
  if (ended || !frame) return Fail(ErrMemorySocketClosed);
  return std::move(*frame);
}

Error MemoryControlSocket::Write(const Context& ctx, gamehost::ByteView frame) {
  if (closed_.Closed()) return ErrMemorySocketClosed;
  bool sent = false;
  bool done = false;
  // Waits while the channel is full. The frame is copied because the view's bytes belong to the
  // caller. The signal case needs no handler: sent stays false, which is reported below as a
  // closed socket.
  chan::Select(chan::SendCase(out_, ControlBytes(frame.begin(), frame.end()), [&](bool s) { sent = s; }),
               sync::SignalCase(closed_), DoneCase(ctx, [&] { done = true; }));
  if (done) return ctx.Err();
  if (!sent) return ErrMemorySocketClosed;
  return {};
}

std::pair<std::shared_ptr<MemoryControlSocket>, std::shared_ptr<MemoryControlSocket>> NewMemoryControlSocketPair(
    std::size_t capacity) {
  chan::Channel<ControlBytes> to_server(capacity);
  chan::Channel<ControlBytes> to_node(capacity);
  sync::Signal closed;
  // The channels are crossed, each one being the inbound side of one end and the outbound side of
  // the other. Both ends share one signal, so closing either is seen by both. The capacity counts
  // frames per direction.
  return {std::make_shared<MemoryControlSocket>(to_node, to_server, closed),
          std::make_shared<MemoryControlSocket>(to_server, to_node, closed)};
}

Error WebSocketControlSocket::Close() {
  session_.Drop();
  return {};
}

Result<ControlBytes> WebSocketControlSocket::Read(const Context& ctx) {
  // The session reads without a deadline of its own: the context's end
  // shuts the connection down, which ends the read (and the connection, so
  // that a node that has gone silent fails the road instead of hanging it).
  sync::Signal shut;
  AfterFuncRegistration bound = AfterFunc(ctx, [this, shut]() mutable {
    session_.Shutdown();
    shut.Close();
  });
  auto frame = session_.Read();
  // True when the callback was stopped before it ran, so the connection was not shut down from
  // here.
  const bool unbounded = bound.Stop();
  // Stop does not wait for a shutdown already running on the context's
  // thread; the caller may close the session and let it go once this
  // returns, so the shutdown has to be over first.
  if (!unbounded) shut.Wait();
  // Blames the context just when its callback ran and the read failed. A frame that arrived as the
  // context ended is still returned.
  if (!frame && !unbounded && ctx.Err()) {
    return Fail(Errorf("websocket control connection: no frame before the wait ended, connection shut down: %w",
                       ctx.Err()));
  }
  if (!frame) return Fail(ErrWebSocketControlClosed);
  if (frame->text) return Fail(Error::New("websocket control connection: the node sent a text message"));
  return ControlBytes(frame->data.begin(), frame->data.end());
}

Error WebSocketControlSocket::Write(const Context&, gamehost::ByteView frame) {
  if (!session_.Send(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()))) {
    return ErrWebSocketControlClosed;
  }
  return {};
}

ScriptedControlServer::ScriptedControlServer(std::shared_ptr<gamehost::ControlSocket> socket, Options options)
    : socket_(std::move(socket)), options_(std::move(options)) {}

Result<ControlEnvelope> ScriptedControlServer::Next(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto raw = socket_->Read(ctx);
  cancel();
  if (!raw) return Fail(raw.error());
  auto envelope = decodeNodeFrame(gamehost::ByteView(*raw));
  if (!envelope) return Fail(Errorf("scripted control server: node frame does not decode: %w", envelope.error()));
  // Moves only after a successful decode, so a timeout or an unreadable frame leaves the
  // acknowledged sequence where it was.
  last_node_sequence_ = envelope->Sequence;
  return envelope;
}

Result<ControlEnvelope> ScriptedControlServer::Expect(ControlFrameKind kind) {
  // The frame is consumed even when its kind is wrong, and it counts as read for later
  // acknowledgements.
  ControlEnvelope envelope = QB_TRY(Next());
  if (envelope.Kind != kind) {
    return Fail(Errorf("scripted control server: expected %s, node sent %s",
                       std::string(gamehost::ControlFrameKindName(kind)),
                       std::string(gamehost::ControlFrameKindName(envelope.Kind))));
  }
  return envelope;
}

Result<std::vector<ControlEnvelope>> ScriptedControlServer::Until(ControlFrameKind kind) {
  std::vector<ControlEnvelope> frames;
  for (;;) {
    // The time limit applies to each frame, not to the whole wait. On an error the frames gathered
    // so far are discarded.
    frames.push_back(QB_TRY(Next()));
    if (frames.back().Kind == kind) return frames;
  }
}

bool ScriptedControlServer::NodeClosed(std::chrono::milliseconds limit) {
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    auto raw = socket_->Read(ctx);
    cancel();
    // A timeout yields false, since the node is then silent but not gone. Frames skipped here are
    // not decoded and do not advance the acknowledged sequence.
    if (!raw) return Is(raw.error(), ErrMemorySocketClosed) || Is(raw.error(), ErrWebSocketControlClosed);
  }
}

ControlEnvelope ScriptedControlServer::Frame(ControlFrameKind kind, ControlBytes payload) const {
  ControlEnvelope e;
  e.ProtocolMajor = gamehost::ControlProtocolMajor;
  e.ProtocolMinor = minor_;
  e.Kind = kind;
  e.HostID = options_.HostID;
  e.NodeID = options_.HostID;
  e.ConnectionID = connection_id_;
  e.Sequence = next_sequence_;
  // Zero means no override, so the override cannot force an acknowledgement of 0. That value goes
  // out by itself until a node frame has been read.
  e.CumulativeACK = ack_override_ != 0 ? ack_override_ : last_node_sequence_;
  e.CredentialEpoch = options_.CredentialEpoch;
  e.SentAt = options_.Now;
  e.Payload = std::move(payload);
  return e;
}

Error ScriptedControlServer::SendEnvelope(const ControlEnvelope& envelope) {
  auto encoded = gamehost::MarshalControlEnvelope(envelope);
  if (!encoded) return Errorf("scripted control server: encode frame: %w", encoded.error());
  // Advances before the write, so a failed write still uses up the number, while a failed encoding
  // does not. A frame altered to sequence 9 when 5 is next leaves 5 as the next.
  if (envelope.Sequence == next_sequence_) ++next_sequence_;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  Error err = socket_->Write(ctx, *encoded);
  cancel();
  return err;
}

ControlBytes ScriptedControlServer::WelcomePayload(const WelcomeOptions& o, std::uint64_t epoch, Time server_time) {
  ControlBytes p;
  // Times travel as Unix milliseconds: the default server time of 1704067200 seconds is written as
  // 1704067200000.
  gamehost::appendControlVarint(p, 1, static_cast<std::uint64_t>(UnixMilli(server_time)));
  gamehost::appendControlBytes(p, 2, std::string_view("1.0.0"));
  gamehost::appendControlBytes(p, 3, gamehost::marshalControlProtocolVersion(o.MinimumControlProtocol));
  gamehost::appendControlVarint(p, 5, o.CredentialEpoch != 0 ? o.CredentialEpoch : epoch);
  gamehost::appendControlVarint(p, 6, 1);
  gamehost::appendControlVarint(p, 7, 1);
  // A repeated field, written once per capability in the order given; an empty list writes
  // nothing.
  for (const auto& capability : o.EnabledCapabilities) gamehost::appendControlBytes(p, 8, capability);
  gamehost::appendControlBytes(p, 9, o.HostTimeState);
  gamehost::appendControlVarint(p, 10, static_cast<std::uint64_t>(o.CumulativeACKInterval.count()));
  return p;
}

ControlEnvelope ScriptedControlServer::WelcomeFrame(const WelcomeOptions& o) const {
  // Frame supplies the host, epoch and send time; the fields a test may script are then
  // overwritten from the options.
  ControlEnvelope e = Frame(gamehost::ControlFrameServerWelcome, {});
  e.ProtocolMinor = o.Minor;
  e.ConnectionID = o.ConnectionID;
  e.Sequence = o.Sequence;
  e.CumulativeACK = o.CumulativeACK;
  const Time server_time = o.ServerTime == Time{} ? options_.Now : o.ServerTime;
  e.Payload = WelcomePayload(o, options_.CredentialEpoch, server_time);
  return e;
}

Error ScriptedControlServer::Welcome(const WelcomeOptions& o) {
  connection_id_ = o.ConnectionID;
  minor_ = o.Minor;
  ControlEnvelope e = WelcomeFrame(o);
  QB_CHECK(SendEnvelope(e));
  // SendEnvelope advances only on a matching sequence, so the welcome sets the count itself: one
  // sent with sequence 7 makes the next frame 8. If sending fails, this jump does not happen.
  next_sequence_ = e.Sequence + 1;
  return {};
}

Error ScriptedControlServer::Acknowledge() {
  ControlBytes p;
  // The payload names at least sequence 1, even before a node frame was read. It ignores the
  // override, which affects the envelope alone.
  gamehost::appendControlVarint(p, 1, last_node_sequence_ == 0 ? 1 : last_node_sequence_);
  gamehost::appendControlVarint(p, 3, static_cast<std::uint64_t>(UnixMilli(options_.Now)));
  return Send(gamehost::ControlFrameCumulativeAcknowledgement, std::move(p));
}

ControlBytes ScriptedControlServer::ReconnectNoticePayload(Time deadline, std::string reason) {
  ControlBytes p;
  gamehost::appendControlVarint(p, 1, static_cast<std::uint64_t>(UnixMilli(deadline)));
  gamehost::appendControlBytes(p, 3, reason);
  return p;
}

gamehost::NodeControlHello TestNodeHello(Time node_time) {
  gamehost::NodeControlHello h;
  h.InstallationIdentityDigest.fill(1);
  h.OSFamily = "WINDOWS";
  h.OSRelease = "10.0.22631";
  h.Architecture = "amd64";
  h.NodeVersion = "1.4.0";
  h.AdapterProtocol = {1, 2};
  h.HostKeyFingerprint.fill(2);
  h.Capabilities = {"HOST_SYSTEM_METRICS_V1"};
  h.NodeTime = node_time;
  h.SessionNonce.assign(32, 3);
  return h;
}

gamehost::ControlSessionConfig TestSessionConfig(Time node_time, const Clock* clock) {
  gamehost::ControlSessionConfig c;
  c.HostID = c.NodeID = "host-a";
  c.CredentialEpoch = 1;
  c.Hello = TestNodeHello(node_time);
  // Returns the payload unchanged in place of a signature, so sessions built with this
  // configuration need no host key.
  c.SignHeartbeat = [](const gamehost::ControlEnvelope&, encoding::ByteView payload) {
    return Result<gamehost::ControlBytes>(gamehost::ControlBytes(payload.begin(), payload.end()));
  };
  // Just the pointer is passed on, so the caller keeps the clock alive as long as the session uses
  // it.
  c.Clock = clock;
  return c;
}

}  // namespace qb::test
