/*
 * Runs the node's end of one control connection: it checks the configuration, exchanges hello and
 * welcome, then lets one loop thread do the sending and state keeping while a reader thread, a
 * command worker and the producers feed it through channels. An inbound frame passes read, which
 * checks whom it is for, then acceptInbound, which checks its place in the sequence, then
 * handleInbound, which picks who handles it. Replies, heartbeats and producer payloads go out
 * through sendFrame, which numbers, stamps, signs and writes them. The handshake must finish
 * before a worker starts, because it sets the connection ID, minor, capabilities and counters they
 * depend on. An error from a loop step ends the session, and Run then stops and joins what it
 * started.
 */
#include "gamehost/protocol/control/control_session.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings/strings.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "base/chan/chan.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/chan/signal.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/control_producers.h"
#include "gamehost/protocol/control/control_queries.h"
#include "gamehost/protocol/control/mod_receipt_replay.h"
#include "gamehost/protocol/control/receipts.h"
#include "gamehost/nodestate/journal/acceptance.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultReadTimeout = 90s;
constexpr Duration kDefaultWriteTimeout = 5s;
constexpr Duration kDefaultHeartbeatEvery = 30s;
// Bounds the wait for the welcome together with the read timeout that read applies inside it;
// whichever runs out first ends the wait.
constexpr Duration kWelcomeTimeout = 10s;
constexpr Duration kDeploymentEvery = 1s;
// When 64 frames wait, the reader blocks until the loop takes one or the session ends, so a slow
// loop holds back reading from the socket.
constexpr std::size_t kReadQueue = 64;
// Unlike the read queue, a full command queue is not waited on: the loop's TrySend fails and the
// session is fenced.
constexpr std::size_t kCommandQueue = 64;

constexpr std::string_view kModManagementCapability = "MOD_MANAGEMENT_V1";
constexpr std::string_view kRelayPolicyCapability = "ROOM_RELAY_POLICY_V1";


// One frame (or the error that ended reading) on its way from the reader to
// the loop. A payload still held when the holder dies was never delivered,
// so it is wiped rather than left in freed memory.
struct ReadResult {
  ControlEnvelope Envelope;
  Error Err;

  ReadResult() = default;
  ReadResult(ControlEnvelope envelope, Error err) : Envelope(std::move(envelope)), Err(std::move(err)) {}
  // Move-only, so that a payload is handed from the reader to the loop without leaving a second
  // copy that would need its own wipe.
  ReadResult(ReadResult&&) noexcept = default;
  ReadResult& operator=(ReadResult&&) noexcept = default;
  ReadResult(const ReadResult&) = delete;
  ReadResult& operator=(const ReadResult&) = delete;
  ~ReadResult() { crypto::Wipe(Envelope.Payload); }
};

using CommandWork = std::function<Result<OutboundControlFrames>(const Context&)>;

struct CommandBatchResult {
  OutboundControlFrames Frames;
  Error Err;
  // The worker keeps a handle to this signal and waits on it after handing the result over; the
  // loop closes it once the result's frames are sent. So the next command starts only after the
  // previous one's results have gone out.
  sync::Signal Delivered;
};

// What a worker's answer ends the loop with: its channel closed (the session
// is fenced) or the error it carries; nothing when it carries a result.
template <typename R>
Error workerEnd(const std::optional<R>& result) {
  // An empty optional is what a receive yields on a closed channel.
  if (!result) return ErrControlFenced;
  return result->Err;
}

}  // namespace

// The state of one running loop: its channels, its two threads and what the
// loop alone reads and writes.
struct ControlSession::Loop {
  chan::Channel<ReadResult> readResult{kReadQueue};
  // Both command channels stay nil unless the processor has a preacceptor. The loop lists
  // commandResults in its select regardless, since a nil channel never becomes ready there.
  chan::Channel<CommandWork> commandQueue = chan::Channel<CommandWork>::Nil();
  chan::Channel<CommandBatchResult> commandResults = chan::Channel<CommandBatchResult>::Nil();
  std::thread reader;
  std::thread worker;
  Timer heartbeat;
  Timer deployment;
  controlCommandBatchPreacceptor* preacceptor = nullptr;
  // Commands an earlier connection accepted, held here until the first desired state of this
  // connection has been handled.
  std::vector<Command> pendingAccepted;
  // False only from loading a non-empty backlog until replayPendingAccepted has queued it; a
  // command batch arriving in between is fenced. It starts true so that a session without a
  // backlog takes batches at once.
  bool pendingQueued = true;
  // Public port preflight and tunnel port check workers.
  portCheckWorker publicPreflight;
  portCheckWorker tunnelCheck;
  // Mod management: the replay's links, modACK and the chunk receiver.
  controlModLoop mod;
  // The query workers, their hand-offs, result slots and busy flags.
  ControlQueryWorkers queries;
  // The periodic producers and their output channels.
  controlProducers producers;
};

// Refuses with an error that wraps ErrControlFenced for each broken precondition, so callers can
// test for that one error. The socket, the processor and the clock are kept as plain pointers and
// must outlive the session.
Result<std::unique_ptr<ControlSession>> NewControlSession(ControlSocket* socket, ControlFrameProcessor* processor,
                                                          ControlSessionConfig config) {
  if (socket == nullptr || processor == nullptr) {
    return Fail(Errorf("%w: control session requires a socket and a processor", ErrControlFenced));
  }
  // validateIdentifier returns an error, so a true condition means the ID was rejected.
  if (validateIdentifier("control host ID", config.HostID)) {
    return Fail(Errorf("%w: control host ID is not a stable opaque identifier", ErrControlFenced));
  }
  if (config.NodeID != config.HostID) {
    return Fail(Errorf("%w: control node ID differs from the host ID", ErrControlFenced));
  }
  if (config.CredentialEpoch == 0) return Fail(Errorf("%w: control credential epoch is zero", ErrControlFenced));
  if (config.Clock == nullptr) return Fail(Errorf("%w: control session clock is missing", ErrControlFenced));
  if (!config.SignHeartbeat) return Fail(Errorf("%w: control heartbeat signer is missing", ErrControlFenced));
  // Each provider and its signer must be both set or both empty. With Population set and
  // SignPopulation empty, the comparison is true != false and the config is refused here;
  // otherwise the first player count would fail in sendFrame and end a running session.
  if (bool(config.ActualSnapshot) != bool(config.SignActual) ||
      bool(config.BackupInventory) != bool(config.SignInventory) ||
      bool(config.Population) != bool(config.SignPopulation)) {
    return Fail(Errorf("%w: control provider and signer must be configured together", ErrControlFenced));
  }
  // Offering mod management in the hello commits the node to replaying receipts, so the capability
  // without the callback is refused before anything is sent.
  if (strings::Contains(config.Hello.Capabilities, kModManagementCapability) && !config.ReplayModReceipts) {
    return Fail(Errorf("%w: mod management requires the mod receipt replay", ErrControlFenced));
  }
  // Zero or negative durations count as unset and take the defaults; a welcome may later shorten
  // the heartbeat interval further.
  if (config.ReadTimeout <= Duration::zero()) config.ReadTimeout = kDefaultReadTimeout;
  if (config.WriteTimeout <= Duration::zero()) config.WriteTimeout = kDefaultWriteTimeout;
  if (config.HeartbeatEvery <= Duration::zero()) config.HeartbeatEvery = kDefaultHeartbeatEvery;
  return std::unique_ptr<ControlSession>(new ControlSession(socket, processor, std::move(config)));
}

// clock_ is taken from config_, not from the parameter, which has been moved from by then. This
// relies on config_ being declared before clock_, as members are initialised in declaration order.
ControlSession::ControlSession(ControlSocket* socket, ControlFrameProcessor* processor, ControlSessionConfig config)
    : socket_(socket),
      processor_(processor),
      config_(std::move(config)),
      clock_(config_.Clock) {}

ControlSession::~ControlSession() = default;

// Returns one decoded frame addressed to this host, node and credential epoch. Socket errors pass
// through unchanged, while a malformed or misaddressed frame becomes ErrControlFenced. Connection
// ID and sequence are left to the callers, because the handshake uses this before either is
// settled.
Result<ControlEnvelope> ControlSession::read(const Context& ctx) {
  auto [read_ctx, cancel] = WithTimeout(ctx, config_.ReadTimeout, *clock_);
  auto raw = socket_->Read(read_ctx);
  // Cancelled as soon as the read returns, so that the deadline's timer does not stay armed on the
  // clock.
  cancel();
  if (!raw) return Fail(raw.error());
  auto envelope = UnmarshalControlEnvelope(ByteView(*raw));
  // Wiped before the decode result is looked at, so the bytes of an undecodable frame are cleared
  // as well.
  crypto::Wipe(*raw);
  if (!envelope) return Fail(ErrControlFenced);
  if (envelope->HostID != config_.HostID || envelope->NodeID != config_.NodeID ||
      envelope->CredentialEpoch != config_.CredentialEpoch) {
    crypto::Wipe(envelope->Payload);
    return Fail(ErrControlFenced);
  }
  return envelope;
}

// Encodes outside the lock and holds write_mu_ only for the socket write, so frames are not
// interleaved. The timeout starts before the lock is taken, so time spent waiting for it counts
// against WriteTimeout.
Error ControlSession::write(const Context& ctx, const ControlEnvelope& envelope) {
  auto encoded = MarshalControlEnvelope(envelope);
  if (!encoded) return encoded.error();
  auto [write_ctx, cancel] = WithTimeout(ctx, config_.WriteTimeout, *clock_);
  Error err;
  {
    sync::MutexLock lock(write_mu_);
    err = socket_->Write(write_ctx, *encoded);
  }
  cancel();
  if (err) return Errorf("write game host control frame: %w", err);
  return {};
}

// Trims the heartbeat to what this connection may carry, then signs it. The order matters: the
// signature has to cover the bytes that are sent, so nothing may be removed after the signer has
// run.
Result<ControlBytes> ControlSession::signHeartbeat(const ControlEnvelope& envelope, ByteView payload) {
  ControlBytes unsigned_payload(payload.begin(), payload.end());
  if (!relay_policy_enabled_) {
    unsigned_payload = QB_TRY(withoutHeartbeatField(unsigned_payload, heartbeatRelayPolicyField));
  }
  // Minor 16 and below get a heartbeat without the storage volume part; minor 17 is the first to
  // carry it.
  if (protocol_minor_ <= 16) unsigned_payload = QB_TRY(withoutStorageVolumeHeartbeat(unsigned_payload));
  if (relay_policy_enabled_) {
    // A large room's relay policy document can by itself approach the frame
    // cap; such a heartbeat goes out without it rather than ending every
    // session.
    ControlEnvelope sized = envelope;
    // The size is measured on a copy of the real envelope, because the header fields count towards
    // the frame limit along with the payload.
    sized.Payload = unsigned_payload;
    FittedHeartbeat fitted = QB_TRY(fitHeartbeatToFrame(unsigned_payload, sized));
    unsigned_payload = std::move(fitted.Payload);
    // Logged once per session, since an oversized policy would otherwise repeat the warning on
    // each heartbeat.
    if (fitted.relayPolicyDropped && !relay_policy_dropped_logged_) {
      relay_policy_dropped_logged_ = true;
      config_.Logger.Warn("control heartbeat sent without relay policy state: frame would exceed its limit",
                          {log::Attr("host_id", config_.HostID)});
    }
  }
  // The signer sees the trimmed payload both in the envelope and as its argument, so the two
  // cannot disagree.
  ControlEnvelope unsigned_envelope = envelope;
  unsigned_envelope.Payload = unsigned_payload;
  return config_.SignHeartbeat(unsigned_envelope, unsigned_payload);
}

// Sends one frame as the next in sequence. The number is taken first and stays used if signing or
// writing then fails, so a caller must pass the error up and end the session rather than send
// again.
Error ControlSession::sendFrame(const Context& ctx, OutboundControlFrame frame) {
  ++outbound_;
  ControlEnvelope envelope;
  envelope.ProtocolMajor = ControlProtocolMajor;
  envelope.ProtocolMinor = protocol_minor_;
  envelope.Kind = frame.Kind;
  envelope.HostID = config_.HostID;
  envelope.NodeID = config_.NodeID;
  envelope.ConnectionID = conn_id_;
  envelope.Sequence = outbound_;
  // Each frame sent here also acknowledges what has been accepted so far, which is why a reply
  // needs no separate acknowledgement frame.
  envelope.CumulativeACK = inbound_;
  envelope.CredentialEpoch = config_.CredentialEpoch;
  // The wire carries milliseconds; a signer must see the time that is sent.
  envelope.SentAt = FromUnixMilli(UnixMilli(clock_->Now()));
  envelope.Payload = frame.Payload;

  const ControlSigner* signer = nullptr;
  // Picks the signer by kind and enforces the lowest minor that carries it. A player count on
  // minor 30 returns ErrInvalidControlFrame and ends the session, while on 31 it is signed and
  // sent. Heartbeats take their own route because they are trimmed first; kinds not listed go out
  // with the payload as given.
  switch (frame.Kind) {
    case ControlFrameNodeHeartbeat:
      envelope.Payload = QB_TRY(signHeartbeat(envelope, frame.Payload));
      break;
    case ControlFrameInstancePlayerCountObservation:
      if (!config_.SignPopulation || protocol_minor_ < 31) return ErrInvalidControlFrame;
      signer = &config_.SignPopulation;
      break;
    case ControlFrameActualStateSnapshot:
      if (!config_.SignActual || protocol_minor_ < 7) return ErrInvalidControlFrame;
      signer = &config_.SignActual;
      break;
    case ControlFrameBackupRepositoryInventory:
      if (!config_.SignInventory || protocol_minor_ < 11) return ErrInvalidControlFrame;
      signer = &config_.SignInventory;
      break;
    default:
      break;
  }
  // While the signer runs, the envelope still holds the unsigned payload with its final sequence,
  // acknowledgement and time; only the signer's result replaces it.
  if (signer != nullptr) envelope.Payload = QB_TRY((*signer)(envelope, frame.Payload));
  // Raised before the write: the peer may acknowledge this frame before the
  // write returns, and the reader must judge that answer by the bound the
  // loop accepts (outbound_); else a cancel batch that acknowledges it is
  // left to the loop, which runs it only after the command it was sent to
  // stop.
  outbound_sent_.store(outbound_);
  QB_CHECK(write(ctx, envelope));
  // Registered only after a successful write. An acknowledgement that arrives meanwhile cannot
  // miss it, because acceptInbound runs on this same loop thread and sees the frame only later.
  if (frame.Acknowledged) pending_[envelope.Sequence] = std::move(frame.Acknowledged);
  return {};
}

// Admits a frame only if it is exactly the next one. With inbound_ 7, outbound_ack_ 9 and
// outbound_ 12, sequence 8 with an acknowledgement from 9 to 12 passes; sequence 9, or an
// acknowledgement of 8 or 13, fences the session. A repeated acknowledgement is fine, a falling
// one is not. A refused payload is wiped and the counters stay unchanged.
Error ControlSession::acceptInbound(const Context& ctx, ControlEnvelope& frame) {
  const bool accepted = frame.ProtocolMinor == protocol_minor_ && frame.ConnectionID == conn_id_ &&
                        frame.Sequence == inbound_ + 1 && frame.CredentialEpoch == config_.CredentialEpoch &&
                        frame.CumulativeACK >= outbound_ack_ && frame.CumulativeACK <= outbound_ &&
                        frame.GapNACKs.empty();
  if (!accepted) {
    crypto::Wipe(frame.Payload);
    return ErrControlFenced;
  }
  inbound_ = frame.Sequence;
  outbound_ack_ = frame.CumulativeACK;
  // Runs the callbacks of the acknowledged frames in sequence order, relying on ordered keys. If
  // 10, 11 and 14 are pending and 12 is acknowledged, 10 and 11 run and 14 stays.
  while (!pending_.empty() && pending_.begin()->first <= outbound_ack_) {
    // Taken out of the map before the call, so a callback cannot run twice, even if it fails.
    auto node = pending_.extract(pending_.begin());
    if (Error err = node.mapped()(ctx); err) return err;
  }
  return {};
}

// Sends the actual state only when it differs from the last one sent. A minor below 7, a missing
// provider or an empty snapshot means there is nothing to send and is no error.
Error ControlSession::sendActual(const Context& ctx) {
  if (protocol_minor_ < 7 || !config_.ActualSnapshot) return {};
  auto snapshot = config_.ActualSnapshot(ctx, protocol_minor_);
  if (!snapshot) return snapshot.error();
  if (snapshot->empty()) return {};
  // The digest covers the provider's bytes before signing, so a new sequence number or timestamp
  // does not make an unchanged state look new.
  const auto digest = crypto::Sha256Sum(ByteView(*snapshot));
  std::array<std::uint8_t, 32> bytes{};
  std::copy(digest.begin(), digest.end(), bytes.begin());
  // actual_sent_ lets the first snapshot go out whatever last_actual_digest_ holds at that point.
  if (actual_sent_ && bytes == last_actual_digest_) return {};
  QB_CHECK(sendFrame(ctx, OutboundControlFrame{.Kind = ControlFrameActualStateSnapshot, .Payload = *snapshot}));
  // Remembered only after the send succeeded, so that the digest stands for a snapshot that was
  // really written.
  last_actual_digest_ = bytes;
  actual_sent_ = true;
  return {};
}

// Polls first, then sends the actual state, then the polled frames. The snapshot is thus taken
// after the poll, and the server gets it before the frames that came out of that poll. Without a
// poller nothing is sent, not even a changed snapshot.
Error ControlSession::sendDeploymentFrames(const Context& ctx) {
  auto* poller = processor_->Roles().Poller;
  if (poller == nullptr) return {};
  auto frames = poller->PollControlFrames(ctx);
  if (!frames) return frames.error();
  QB_CHECK(sendActual(ctx));
  for (auto& frame : *frames) QB_CHECK(sendFrame(ctx, std::move(frame)));
  return {};
}

// Used when handling a frame produced no reply. The payload's field 1 and the envelope's
// CumulativeACK both come from inbound_, which does not change between the two.
Error ControlSession::sendAcknowledgement(const Context& ctx) {
  ControlBytes payload;
  appendControlVarint(payload, 1, inbound_);
  appendControlVarint(payload, 3, static_cast<std::uint64_t>(UnixMilli(clock_->Now())));
  return sendFrame(ctx, OutboundControlFrame{.Kind = ControlFrameCumulativeAcknowledgement,
                                             .Payload = std::move(payload)});
}

// Sends the hello as frame 1 and adopts the welcome's terms. It builds the envelope itself rather
// than through sendFrame, since there is no connection ID or agreed minor yet. It runs before the
// reader thread exists, so it may call read directly.
Error ControlSession::handshake(const Context& ctx) {
  const std::uint32_t offered = config_.Hello.protocolMinor();
  ControlBytes hello = QB_TRY(MarshalNodeControlHello(config_.Hello));
  outbound_ = 1;
  ControlEnvelope envelope;
  envelope.ProtocolMajor = ControlProtocolMajor;
  envelope.ProtocolMinor = offered;
  envelope.Kind = ControlFrameNodeHello;
  envelope.HostID = config_.HostID;
  envelope.NodeID = config_.NodeID;
  envelope.Sequence = 1;
  envelope.CumulativeACK = 0;
  envelope.CredentialEpoch = config_.CredentialEpoch;
  envelope.SentAt = FromUnixMilli(UnixMilli(clock_->Now()));
  envelope.Payload = std::move(hello);
  outbound_sent_.store(1);
  QB_CHECK(write(ctx, envelope));

  Result<ControlEnvelope> first;
  {
    auto [welcome_ctx, cancel] = WithTimeout(ctx, kWelcomeTimeout, *clock_);
    first = read(welcome_ctx);
    cancel();
  }
  if (!first) return first.error();
  ControlEnvelope& frame = *first;
  // The welcome must be the server's first frame, acknowledge the hello, give the connection an ID
  // and not raise the minor above the one offered.
  if (frame.Kind != ControlFrameServerWelcome || frame.Sequence != 1 || frame.CumulativeACK != 1 ||
      frame.ProtocolMinor > offered || frame.ConnectionID.empty()) {
    crypto::Wipe(frame.Payload);
    return ErrControlFenced;
  }
  auto welcome = UnmarshalServerWelcome(frame);
  if (!welcome) return ErrControlFenced;
  const ControlProtocolVersion& minimum = welcome->MinimumControlProtocol;
  // A minimum with major 0 sets no bound. With minor 31 offered, a minimum of 1.30 is met, while
  // 1.32 and 2.0 are refused. The comparison uses the offered minor; the agreed one is checked
  // separately below.
  const bool admitted = minimum.Major == 0 || (minimum.Major == 1 && minimum.Minor <= offered);
  if (!admitted || welcome->CredentialEpoch != config_.CredentialEpoch) return ErrControlFenced;
  if (frame.ProtocolMinor < MinimumControlProtocolMinor) {
    return Errorf("%w: negotiated control protocol minor %d is below required %d", ErrControlFenced,
                  frame.ProtocolMinor, MinimumControlProtocolMinor);
  }

  // Session state is taken over only after the welcome has passed the checks above, so a refused
  // welcome leaves these members untouched.
  conn_id_ = frame.ConnectionID;
  inbound_ = frame.Sequence;
  // Local time minus the server's send time, so it is positive when the local clock is ahead and
  // includes the welcome's transit time. If the welcome was sent at 10.0 s and is read at 10.2 s
  // local time, the offset is 200 ms.
  public_clock_offset_ = clock_->Now() - frame.SentAt;
  protocol_minor_ = frame.ProtocolMinor;
  relay_policy_enabled_ = strings::Contains(welcome->EnabledCapabilities, kRelayPolicyCapability);
  welcome_capabilities_ = welcome->EnabledCapabilities;
  outbound_ack_ = frame.CumulativeACK;

  QB_CHECK(negotiateModControl(*welcome));

  if (auto* observer = processor_->Roles().Welcome) {
    QB_CHECK(observer->ObserveControlWelcome(*welcome, clock_->Now()));
  }
  // The welcome can shorten the heartbeat interval but not lengthen it: with 30 s configured, 5 s
  // is adopted, while 45 s or zero leaves 30 s. This has to happen before Run creates the
  // heartbeat ticker.
  if (welcome->CumulativeACKInterval > Duration::zero() && welcome->CumulativeACKInterval < config_.HeartbeatEvery) {
    config_.HeartbeatEvery = welcome->CumulativeACKInterval;
  }
  // Both reconcilers run before the first sendActual, so that the first snapshot is taken after
  // their work. An error from this one ends the handshake.
  if (auto* reconciler = processor_->Roles().PendingDeletions) {
    QB_CHECK(reconciler->ReconcilePendingDeletionActual(ctx, config_.HostID));
  }
  // Only connections that carry actual snapshots get one.
  if (auto* reconciler = processor_->Roles().ActualBeforeReport; reconciler != nullptr && protocol_minor_ >= 7) {
    reconciler->ReconcileActualBeforeReport(ctx, config_.HostID);
  }
  return sendActual(ctx);
}

Error ControlSession::Run(const Context& ctx) {
  // The counters and acknowledgement state belong to one connection and are not reset, so a
  // reconnect needs a new session.
  if (ran_) return Errorf("%w: a control session runs only once", ErrControlFenced);
  ran_ = true;
  // Workers and the reader live under session_ctx, which shutdown can cancel on its own; the
  // loop's sends use the caller's ctx.
  auto [session_ctx, stop] = WithCancel(ctx);
  Loop loop;

  // Every return stops what was started, in the reverse order of starting:
  // the reader (its queued frames wiped unread), the command worker, the
  // tickers, and finally the socket and the session context.
  auto shutdown = [&] {
    // Cancelling frees threads that wait in a select, and closing the socket frees a reader
    // blocked in a read. Both must come before the first join, or that join could wait forever.
    stop();
    (void)socket_->Close();
    // Joined before the queue is drained, because a running reader could still add a frame after
    // the drain. It also holds a reference to loop, so it must not outlive this function.
    if (loop.reader.joinable()) loop.reader.join();
    // Frames read but never handled may carry keys; none outlives the session.
    for (auto left = loop.readResult.TryRecv(); left; left = loop.readResult.TryRecv()) {
      crypto::Wipe(left->Envelope.Payload);
    }
    if (loop.worker.joinable()) loop.worker.join();
    loop.deployment.Stop();
    loop.heartbeat.Stop();
    loop.tunnelCheck.Stop();
    loop.publicPreflight.Stop();
    loop.producers.Join();
    loop.queries.Join();
    // The stop callback is empty when no mod receipt replay was started.
    if (loop.mod.replay.stop) loop.mod.replay.stop();
    (void)socket_->Close();
  };

  // Wrapped in a lambda so that every early return, a failed handshake included, still passes
  // through shutdown.
  Error ended = [&]() -> Error {
    QB_CHECK(handshake(ctx));
    loop.publicPreflight = startPublicPreflight(session_ctx, welcome_capabilities_, public_clock_offset_);
    loop.tunnelCheck = startTunnelPortCheck(session_ctx, welcome_capabilities_, public_clock_offset_);
    // Replaces session_ctx before the query workers, producers, command worker and reader start,
    // so those run under the context returned here.
    if (mod_negotiation_) session_ctx = startModControl(session_ctx, loop.mod);
    QB_CHECK(startQueryWorkers(session_ctx, loop.queries));
    loop.producers = startControlProducers(config_, protocol_minor_, welcome_capabilities_, session_ctx, *clock_);

    loop.heartbeat = clock_->NewTicker(config_.HeartbeatEvery);
    loop.deployment = clock_->NewTicker(kDeploymentEvery);

    loop.preacceptor = processor_->Roles().Preacceptor;
    if (loop.preacceptor != nullptr) {
      auto pending = loop.preacceptor->PendingAcceptedCommands(ctx, config_.HostID);
      if (!pending) return pending.error();
      // When mod management is off for this connection, its leftover commands are dropped from
      // this session's replay list; the remaining ones are still resumed.
      if (!loop.mod.enabled) std::erase_if(*pending, [](const Command& c) { return IsModManagement(c.Type); });
      loop.pendingAccepted = std::move(*pending);
      loop.commandQueue = chan::Channel<CommandWork>(kCommandQueue);
      loop.commandResults = chan::Channel<CommandBatchResult>(1);
      loop.pendingQueued = loop.pendingAccepted.empty();
      // Runs queued commands one at a time and in order, off the loop, so that a long command does
      // not stop heartbeats or reading. It owns its channel handles and context and does not touch
      // the loop's state.
      loop.worker = std::thread([queue = loop.commandQueue, results = loop.commandResults, session_ctx] {
        for (;;) {
          std::optional<CommandWork> work;
          bool done = false;
          chan::Select(chan::RecvCase(queue, [&](std::optional<CommandWork> w) { work = std::move(w); }),
                       DoneCase(session_ctx, [&] { done = true; }));
          if (done || !work) return;
          auto frames = (*work)(session_ctx);
          CommandBatchResult result;
          if (frames) {
            result.Frames = std::move(*frames);
          } else {
            // The loop ends on this error without closing Delivered, so the worker then leaves
            // through the cancelled session context.
            result.Err = frames.error();
          }
          // Taken before result is moved into the channel; afterwards there would be nothing left
          // here to wait on.
          sync::Signal delivered = result.Delivered;
          bool handed = false;
          chan::Select(chan::SendCase(results, std::move(result), [&](bool sent) { handed = sent; }),
                       DoneCase(session_ctx));
          if (!handed) return;
          chan::Select(sync::SignalCase(delivered), DoneCase(session_ctx));
          // Delivery and cancellation may both be ready in the select above, so the context is
          // checked again before another command can start.
          if (session_ctx.Err()) return;
        }
      });
    }

    auto* preflight = processor_->Roles().CancelPreflight;
    loop.reader = std::thread([this, &loop, preflight, session_ctx] {
      // The loop fences a frame that breaks the session's rules, but a
      // cancel or creation-stop batch acts here first. So the reader acts
      // only on a frame the loop will accept: the next in sequence, on this
      // connection and minor, with an acknowledgement between the one the
      // frames before it carried and the last frame already sent, and no gap
      // NACKs. A frame the loop then refuses has changed nothing.
      std::uint64_t expected = inbound_ + 1;
      // These members are read on the reader thread without a lock. That holds because the loop
      // changes inbound_ and outbound_ack_ only in acceptInbound, on a frame this thread has to
      // queue first, so they must be copied before the first read.
      std::uint64_t last_ack = outbound_ack_;
      bool in_order = true;
      const std::string conn_id = conn_id_;
      const std::uint32_t minor = protocol_minor_;
      for (;;) {
        auto frame = read(session_ctx);
        ReadResult result;
        if (frame) {
          result.Envelope = std::move(*frame);
          const ControlEnvelope& e = result.Envelope;
          // Once false, in_order stays false: the loop will end at the first bad frame, so none
          // after it may act here either.
          in_order = in_order && e.Sequence == expected && e.ConnectionID == conn_id && e.ProtocolMinor == minor &&
                     e.CumulativeACK >= last_ack && e.CumulativeACK <= outbound_sent_.load() && e.GapNACKs.empty();
          if (in_order) {
            last_ack = e.CumulativeACK;
            // The answer is ignored and the frame is queued regardless, so the loop still checks
            // and handles the batch in its turn.
            if (preflight != nullptr) (void)preflight->InterceptStorageRootCancelBatch(session_ctx, e);
          }
          ++expected;
        } else {
          result.Err = frame.error();
        }
        // Noted before result is moved into the channel, after which its error can no longer be
        // relied on.
        const bool failed = bool(result.Err);
        bool queued = false;
        chan::Select(chan::SendCase(loop.readResult, std::move(result), [&](bool sent) { queued = sent; }),
                     DoneCase(session_ctx));
        // A read error is queued like a frame and is the reader's last item, so the loop handles
        // the frames read before it first.
        if (!queued || failed) return;
      }
    });

    return runLoop(ctx, session_ctx, loop);
  }();
  shutdown();
  return ended;
}

// Handles one event at a time until an error, a reconnect notice or the caller's cancellation ends
// the session. Each select case runs to completion on this thread, which is why the counters,
// pending_ and the loop's flags need no lock.
Error ControlSession::runLoop(const Context& ctx, const Context& session_ctx, Loop& loop) {
  for (;;) {
    // The caller's end wins over frames already queued: none of them may
    // reach the processor once the caller has let go.
    if (ctx.Err()) {
      (void)socket_->Close();
      return Cause(ctx);
    }
    Error end;
    // A producer's payload becomes one frame of its kind. Host metrics and
    // player counts give way while inbound frames or a command result wait.
    auto produced = [&](ControlFrameKind kind, bool droppable) {
      return [&, kind, droppable](std::optional<ControlBytes> payload) {
        // A droppable payload is discarded, not put off: a metrics sample that arrives while three
        // inbound frames are queued is lost, and a later sample takes its place.
        if (!payload || (droppable && (loop.readResult.Len() > 0 || loop.commandResults.Len() > 0))) return;
        end = sendFrame(ctx, OutboundControlFrame{.Kind = kind, .Payload = std::move(*payload)});
      };
    };
    chan::Select(
        chan::RecvCase(loop.readResult,
                       [&](std::optional<ReadResult> result) {
                         // The assignment inside the condition is intended: it stores the error
                         // and returns when there is one, so result is known to hold a value on
                         // the next line.
                         if ((end = workerEnd(result))) return;
                         end = handleInbound(ctx, session_ctx, loop, std::move(result->Envelope));
                       }),
        TimerCase(loop.deployment, [&] { end = sendDeploymentFrames(ctx); }),
        TimerCase(loop.heartbeat,
                  [&] {
                    // The tick sends deployment frames and any changed actual state first, so the
                    // heartbeat follows the state it is reported with.
                    if ((end = sendDeploymentFrames(ctx))) return;
                    auto heartbeat = processor_->Heartbeat(ctx);
                    if (!heartbeat) {
                      end = heartbeat.error();
                      return;
                    }
                    end = sendFrame(ctx, OutboundControlFrame{.Kind = ControlFrameNodeHeartbeat,
                                                              .Payload = std::move(*heartbeat)});
                  }),
        chan::RecvCase(loop.commandResults,
                       [&](std::optional<CommandBatchResult> result) {
                         if ((end = workerEnd(result))) return;
                         end = handleCommandResult(ctx, loop, std::move(result->Frames));
                         // Closed only after every frame of the result went out; on an error it
                         // stays open and the worker leaves when the session context is cancelled.
                         if (!end) result->Delivered.Close();
                       }),
        chan::RecvCase(loop.publicPreflight.results,
                       [&](std::optional<publicPreflightResult> r) { end = sendPortCheckResult(ctx, std::move(r)); }),
        chan::RecvCase(loop.tunnelCheck.results,
                       [&](std::optional<publicPreflightResult> r) { end = sendPortCheckResult(ctx, std::move(r)); }),
        chan::RecvCase(loop.mod.replay.chunks,
                       [&](std::optional<OutboundControlFrame> f) {
                         // For the replay's channels a close is reported as
                         // ErrInvalidControlFrame, not as the ErrControlFenced that workerEnd
                         // gives.
                         end = f ? sendModFrame(ctx, loop.mod, std::move(*f)) : ErrInvalidControlFrame;
                       }),
        chan::RecvCase(loop.mod.replay.requests,
                       [&](std::optional<modReceiptRequest> r) {
                         end = r ? acceptModReceiptRequest(loop.mod, std::move(*r)) : ErrInvalidControlFrame;
                       }),
        chan::RecvCase(loop.mod.replay.failures,
                       [&](std::optional<Error> failure) { end = failure ? *failure : ErrInvalidControlFrame; }),
        chan::RecvCase(loop.queries.environment.results,
                       [&](std::optional<ControlQueryResult> result) {
                         end = handleQueryResult(ctx, loop.queries, ControlFrameGameEnvironmentResponse,
                                                 std::move(result));
                       }),
        chan::RecvCase(loop.queries.candidate.results,
                       [&](std::optional<ControlQueryResult> result) {
                         end = handleQueryResult(ctx, loop.queries, ControlFrameStorageRootCandidatesResponse,
                                                 std::move(result));
                       }),
        chan::RecvCase(loop.queries.player.results,
                       [&](std::optional<ControlQueryResult> result) {
                         end = handleQueryResult(ctx, loop.queries, ControlFramePlayerListResponse,
                                                 std::move(result));
                       }),
        chan::RecvCase(loop.queries.console.results,
                       [&](std::optional<ControlQueryResult> result) {
                         end = handleQueryResult(ctx, loop.queries, ControlFrameInstanceConsoleResponse,
                                                 std::move(result));
                       }),
        chan::RecvCase(loop.producers.telemetryBatches, produced(ControlFrameTelemetryBatch, false)),
        chan::RecvCase(loop.producers.hostMetrics, produced(ControlFrameHostSystemMetrics, true)),
        chan::RecvCase(loop.producers.populations, produced(ControlFrameInstancePlayerCountObservation, true)),
        chan::RecvCase(loop.producers.inventories, produced(ControlFrameBackupRepositoryInventory, false)),
        chan::RecvCase(loop.producers.observations, produced(ControlFramePublicEndpointObservation, false)),
        DoneCase(ctx, [&] {
          (void)socket_->Close();
          end = Cause(ctx);
        }));
    // Once the caller has cancelled, a failed read or write is most likely a consequence of that,
    // so the cancellation's cause is returned in its place.
    if (end && ctx.Err()) {
      (void)socket_->Close();
      return Cause(ctx);
    }
    if (end) return end;
  }
}

// Takes the frame by value so that it can be moved on to a worker. The sequence check comes first:
// no frame reaches a handler before the counters have accepted it.
Error ControlSession::handleInbound(const Context& ctx, const Context& session_ctx, Loop& loop,
                                    ControlEnvelope frame) {
  QB_CHECK(acceptInbound(ctx, frame));
  if (frame.Kind == ControlFrameModControlChunk) {
    // A whole mod command batch goes on as the kind-5 batch it carries.
    auto complete = acceptModCommandChunk(loop.mod, loop.preacceptor != nullptr, frame);
    if (!complete) return complete.error();
    // The batch is not whole yet. The chunk gets no reply of its own; accepting it moved inbound_
    // on, so the next frame sent acknowledges it.
    if (!*complete) return {};
  }
  switch (frame.Kind) {
    case ControlFrameReconnectNotice:
      if (!UnmarshalReconnectNotice(frame)) return ErrControlFenced;
      // Returned as an error although the notice was valid, because that is how the loop ends; the
      // distinct value lets the caller of Run tell it from a fence.
      return ErrControlReconnect;
    case ControlFramePublicPortPreflightBegin:
    case ControlFramePublicPortPreflightEnd:
      return handOverPortCheck(session_ctx, loop.publicPreflight, std::move(frame));
    case ControlFrameTunnelPortCheckBegin:
    case ControlFrameTunnelPortCheckEnd:
      return handOverPortCheck(session_ctx, loop.tunnelCheck, std::move(frame));
    case ControlFrameInstanceConsoleRequest:
    case ControlFramePlayerListRequest:
    case ControlFrameStorageRootCandidatesRequest:
    case ControlFrameGameEnvironmentRequest:
      return admitQuery(ctx, session_ctx, loop.queries, frame);
    case ControlFrameModReceiptACK:
      return deliverModReceiptACK(loop.mod, frame);
    case ControlFrameModDispatchProbe:
      // A probe is valid only with mod management enabled; otherwise it ends the session. An
      // admitted probe is handled inline by the processor.
      if (!loop.mod.enabled) {
        crypto::Wipe(frame.Payload);
        return ErrInvalidControlFrame;
      }
      break;
    case ControlFrameCommandBatch:
      // With a preacceptor, commands are accepted here and run on the worker. Without one, the
      // batch falls through to handleInline and runs on the loop itself.
      if (loop.preacceptor != nullptr) {
        // New commands are refused until the backlog has been queued, since they would otherwise
        // run ahead of commands accepted earlier.
        if (!loop.pendingQueued) {
          crypto::Wipe(frame.Payload);
          return ErrControlFenced;
        }
        auto batch = loop.preacceptor->PreacceptCommandBatch(session_ctx, frame);
        if (!batch) return batch.error();
        // Receipts are sent before the work is queued, so the server sees a command's receipt
        // ahead of any result the worker produces for it.
        for (auto& receipt : batch->Receipts) QB_CHECK(sendFrame(ctx, std::move(receipt)));
        // The work keeps its own frame and stored IDs, as it runs after this call has returned.
        CommandWork work = [preacceptor = loop.preacceptor, frame = std::move(frame),
                            stored = std::move(batch->StoredCommandIDs)](const Context& work_ctx) {
          return preacceptor->HandlePreacceptedBatch(work_ctx, frame, stored);
        };
        // The loop must not block here: the worker may itself be waiting for the loop to deliver a
        // result, and the two would wait on each other for good.
        if (loop.commandQueue.TrySend(std::move(work)) != chan::ChanStatus::kOk) return ErrControlFenced;
        return {};
      }
      break;
    default:
      break;
  }
  return handleInline(ctx, loop, frame);
}

// Handles a frame on the loop thread. The actual state goes out before the replies, so the server
// knows the new state when it reads a reply that depends on it.
Error ControlSession::handleInline(const Context& ctx, Loop& loop, const ControlEnvelope& frame) {
  auto frames = processor_->Handle(ctx, frame);
  if (!frames) return frames.error();
  const bool replied = !frames->empty();
  QB_CHECK(sendActual(ctx));
  for (auto& out : *frames) QB_CHECK(sendHandled(ctx, std::move(out)));
  QB_CHECK(sendDeploymentFrames(ctx));
  // Replies already carry the acknowledgement, so a frame of its own is sent only when the
  // processor returned none.
  if (!replied) QB_CHECK(sendAcknowledgement(ctx));
  if (frame.Kind == ControlFrameDesiredStateSnapshot && loop.preacceptor != nullptr && !loop.pendingQueued) {
    return replayPendingAccepted(ctx, loop);
  }
  return {};
}

Error ControlSession::replayPendingAccepted(const Context& ctx, Loop& loop) {
  // Commands accepted by an earlier connection are announced again and
  // resumed only now, after the server's first desired state of this
  // connection was handled.
  for (const Command& command : loop.pendingAccepted) {
    // The claim decides only whether a duplicate receipt is sent; the command is queued for
    // execution either way.
    if (loop.preacceptor->ClaimReplayReceipt(command.ID)) {
      ControlBytes receipt = QB_TRY(
          MarshalCommandReceipt(command.ID, receiptStateDuplicate, std::nullopt, command.ExpectedActualRevision));
      QB_CHECK(sendFrame(ctx, OutboundControlFrame{.Kind = ControlFrameCommandReceipt,
                                                            .Payload = std::move(receipt)}));
    }
    CommandWork work = [preacceptor = loop.preacceptor, command](const Context& work_ctx) {
      return preacceptor->ExecuteAcceptedCommand(work_ctx, command);
    };
    if (loop.commandQueue.TrySend(std::move(work)) != chan::ChanStatus::kOk) return ErrControlFenced;
  }
  // Clearing the list and raising the flag open the way for new command batches. An error above
  // leaves the flag down, but it also ends the session.
  loop.pendingAccepted.clear();
  loop.pendingQueued = true;
  return {};
}

// Runs on the loop for each result the worker hands over, with the same order as handleInline:
// state, then results, then deployment frames. No separate acknowledgement is sent, because no
// inbound frame is being answered.
Error ControlSession::handleCommandResult(const Context& ctx, Loop& loop, OutboundControlFrames frames) {
  (void)loop;
  QB_CHECK(sendActual(ctx));
  for (auto& frame : frames) {
    // Receipts went out when the batch was pre-accepted.
    if (frame.Kind == ControlFrameCommandReceipt) continue;
    QB_CHECK(sendHandled(ctx, std::move(frame)));
  }
  return sendDeploymentFrames(ctx);
}

// A command result with an ID goes out only if the poller grants the claim; a refused claim skips
// the frame and counts as success. Other kinds, results without an ID and sessions without a
// poller go straight to sendFrame.
Error ControlSession::sendHandled(const Context& ctx, OutboundControlFrame frame) {
  auto* poller = processor_->Roles().Poller;
  if (frame.Kind == ControlFrameCommandResult && poller != nullptr && !frame.CommandID.empty() &&
      !poller->ClaimCommandResult(ctx, frame.CommandID)) {
    return {};
  }
  return sendFrame(ctx, std::move(frame));
}

}  // namespace qb::gamehost
