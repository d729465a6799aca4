// The node's side of one control connection: the hello and the server's
// welcome, per-direction sequences, cumulative acknowledgements with their
// callbacks, the fencing every inbound frame must pass, and the run loop that
// reads, hands frames to the processor, runs commands on one worker and sends
// heartbeats and the journal's owed frames.
//
//   auto session = QB_TRY(NewControlSession(socket, processor, config));
//   Error ended = session->Run(ctx);   // always an error: why the connection ended
//
// A session serves exactly one connection and is never reused; everything
// that must outlive a connection (receipts, checkpoints, results) lives in the
// journal and is sent again by the next session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/protocol/consolequery/consolequery.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/protocol/control/port_checks.h"
#include "gamehost/protocol/control/server_frames.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"
#include "gamehost/protocol/playerquery/playerquery.h"
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

namespace qb::gamehost {

namespace hostmetricswire {
class Sampler;
}

// The transport: one binary message per frame. A Read may run concurrently
// with a Write or a Close, and a Close ends a blocked Read.
class ControlSocket {
 public:
  virtual ~ControlSocket() = default;
  virtual Error Close() = 0;
  virtual Result<ControlBytes> Read(const Context& ctx) = 0;
  virtual Error Write(const Context& ctx, ByteView frame) = 0;
};

// A frame to send. Acknowledged, when set, runs once the server's cumulative
// acknowledgement covers the frame.
struct OutboundControlFrame {
  ControlFrameKind Kind = ControlFrameUnspecified;
  ControlBytes Payload;  // unsigned where the kind is signed
  std::function<Error(const Context&)> Acknowledged;
  // The command a receipt, checkpoint or result answers; empty otherwise.
  std::string CommandID;
};
using OutboundControlFrames = std::vector<OutboundControlFrame>;

// Gives inbound frames their meaning.
class controlWelcomeObserver;
class controlPendingDeletionReconciler;
class controlActualReconciler;
class controlCommandBatchPreacceptor;
class controlCancelPreflight;
class controlFramePoller;

// The optional abilities a processor offers, named explicitly by the
// processor itself; the session uses each only when it is set.
struct ControlProcessorRoles {
  controlWelcomeObserver* Welcome = nullptr;
  controlPendingDeletionReconciler* PendingDeletions = nullptr;
  controlActualReconciler* ActualBeforeReport = nullptr;
  controlCommandBatchPreacceptor* Preacceptor = nullptr;
  controlCancelPreflight* CancelPreflight = nullptr;
  controlFramePoller* Poller = nullptr;
};

class ControlFrameProcessor {
 public:
  virtual ~ControlFrameProcessor() = default;
  virtual Result<OutboundControlFrames> Handle(const Context& ctx, const ControlEnvelope& envelope) = 0;
  // The unsigned heartbeat payload.
  virtual Result<ControlBytes> Heartbeat(const Context& ctx) = 0;
  // None by default.
  virtual ControlProcessorRoles Roles() { return {}; }
};

// The optional abilities of a processor.

class controlWelcomeObserver {
 public:
  virtual ~controlWelcomeObserver() = default;
  virtual Error ObserveControlWelcome(const ServerControlWelcome& welcome, Time local) = 0;
};

class controlPendingDeletionReconciler {
 public:
  virtual ~controlPendingDeletionReconciler() = default;
  virtual Error ReconcilePendingDeletionActual(const Context& ctx, std::string_view host_id) = 0;
};

// Brings the stored actual state in line with the host's processes before a
// connection's first actual snapshot goes out: a game that ended while no
// session ran (the service was down) is reported as ended from the first
// report on, never as the running game the records last held. Failures are
// the reconciler's to log; the report then goes out as stored.
class controlActualReconciler {
 public:
  virtual ~controlActualReconciler() = default;
  virtual void ReconcileActualBeforeReport(const Context& ctx, std::string_view host_id) = 0;
};

// What one delivery's pre-acceptance did: the receipts to send at once, and
// the commands this delivery itself stored. The queued handling of the same
// envelope dispatches those as first deliveries, so a command that merely
// waited in the queue still expires as it would have on arrival.
struct PreacceptedCommandBatch {
  OutboundControlFrames Receipts;
  std::set<std::string> StoredCommandIDs;
};

class controlCommandBatchPreacceptor {
 public:
  virtual ~controlCommandBatchPreacceptor() = default;
  virtual Result<OutboundControlFrames> ExecuteAcceptedCommand(const Context& ctx, const Command& command) = 0;
  virtual Result<std::vector<Command>> PendingAcceptedCommands(const Context& ctx, std::string_view host_id) = 0;
  virtual Result<PreacceptedCommandBatch> PreacceptCommandBatch(const Context& ctx,
                                                                const ControlEnvelope& envelope) = 0;
  // Handle of a batch this delivery pre-accepted.
  virtual Result<OutboundControlFrames> HandlePreacceptedBatch(const Context& ctx, const ControlEnvelope& envelope,
                                                               const std::set<std::string>& stored) = 0;
  // Whether the pending replay still owes this command its receipt on this
  // connection; a yes counts as sent. The outbound poll announces unfinished
  // commands too, and the server must not hear of one twice.
  virtual bool ClaimReplayReceipt(std::string_view command_id) {
    (void)command_id;
    return true;
  }
};

class controlCancelPreflight {
 public:
  virtual ~controlCancelPreflight() = default;
  // True when it acted on the batch; never fails.
  virtual bool InterceptStorageRootCancelBatch(const Context& ctx, const ControlEnvelope& envelope) = 0;
};

class controlFramePoller {
 public:
  virtual ~controlFramePoller() = default;
  virtual Result<OutboundControlFrames> PollControlFrames(const Context& ctx) = 0;
  // Whether the result of the command that a handling (inline or on the
  // command worker) produced is still owed on this connection; a yes counts
  // as sent. The poll reads results from the journal and may have sent this
  // one, and seen it acknowledged, while the worker was still finishing: the
  // server must hear each result once per connection.
  virtual bool ClaimCommandResult(const Context& ctx, std::string_view command_id) = 0;
};

// Takes the frame's envelope as it will be sent (its payload still the
// unsigned one) and the unsigned payload; returns the payload to send.
using ControlSigner = std::function<Result<ControlBytes>(const ControlEnvelope&, ByteView unsigned_payload)>;

struct ControlSessionConfig {
  // Receives the session's own notices (a heartbeat sent without its relay
  // policy state).
  log::Logger Logger;
  std::string HostID;
  std::string NodeID;  // must equal HostID
  std::uint64_t CredentialEpoch = 0;
  NodeControlHello Hello;
  Duration ReadTimeout{};     // <= 0: 90 s
  Duration WriteTimeout{};    // <= 0: 5 s
  Duration HeartbeatEvery{};  // <= 0: 30 s; lowered by the welcome
  ControlSigner SignHeartbeat;  // required
  // The unsigned actual-state snapshot for the negotiated minor; with its
  // signer, both or neither.
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor)> ActualSnapshot;
  ControlSigner SignActual;
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor)> BackupInventory;
  ControlSigner SignInventory;
  std::function<Result<ControlBytes>(const Context&)> Population;
  ControlSigner SignPopulation;
  // The session clock (times, timeouts, tickers). Required; must outlive the
  // session.
  const qb::Clock* Clock = nullptr;
  // Public port preflight and tunnel port check: each worker runs only when
  // its manager or handler is set and the welcome grants its capability.
  // Both must outlive the session.
  PortPreflightManager* PublicPortPreflight = nullptr;
  TunnelPortCheckHandler* TunnelPortCheck = nullptr;
  // Mod receipt replay: ReplayModReceipts is required when the hello offers
  // mod management, ReplayWorkshopEvents when it offers Workshop acquisition;
  // the notify channels may stay absent (nil).
  std::function<Error(const Context&, const ModReceiptTransport&)> ReplayModReceipts;
  ModReplayNotify ModReceiptsNotify = ModReplayNotify::Nil();
  std::function<Error(const Context&, const WorkshopEventTransport&)> ReplayWorkshopEvents;
  ModReplayNotify WorkshopEventsNotify = ModReplayNotify::Nil();

  // Query providers. Each is called on its query's own worker thread with a
  // context that ends at the request's deadline, must echo the request's
  // identifiers, and may be absent; a welcome that enables a query whose
  // provider is absent ends the session.
  std::function<Result<playerquery::Response>(const Context&, const playerquery::Request&)> PlayerQuery;
  std::function<Result<consolequery::Response>(const Context&, const consolequery::Request&)> ConsoleQuery;
  std::function<Result<storagerootquery::Response>(const Context&, const storagerootquery::Request&)>
      StorageRootCandidates;
  std::function<Result<environmentquery::Response>(const Context&, const environmentquery::Request&)>
      EnvironmentQuery;

  // Periodic producers (inventories and player counts use BackupInventory
  // and Population above). Each provider runs on its producer's thread.
  // Receives the host metrics sampling summaries.
  log::Logger HostMetricsLogger;
  // Host CPU and memory samples; must outlive the session, which never
  // closes it.
  hostmetricswire::Sampler* HostSystemMetrics = nullptr;
  // A signed public endpoint observation payload (kind 13).
  std::function<Result<ControlBytes>(const Context&)> PublicObservation;
  // A runtime telemetry batch (kind 12) for the negotiated minor and the
  // tick's time.
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor, Time tick)> Telemetry;
  // Publishes the mod-load observations by itself.
  std::function<void(const Context&, std::string_view host_id, std::uint64_t credential_epoch)>
      PublishModLoadObservations;
};

class ControlSession;
struct controlModLoop;
struct ControlQueryWorkers;
struct ControlQueryResult;

// Checks the configuration (every failure is ErrControlFenced) and fills its
// defaults. The socket and the processor must outlive the session.
Result<std::unique_ptr<ControlSession>> NewControlSession(ControlSocket* socket, ControlFrameProcessor* processor,
                                                          ControlSessionConfig config);

class ControlSession {
 public:
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;
  ~ControlSession();

  // Runs the connection until it ends and returns why; never returns without
  // an error. On return the socket is closed and every thread the session
  // started has been joined. Call once.
  Error Run(const Context& ctx);

  const ControlSessionConfig& config() const { return config_; }

 private:
  friend Result<std::unique_ptr<ControlSession>> NewControlSession(ControlSocket*, ControlFrameProcessor*,
                                                                   ControlSessionConfig);
  struct Loop;
  ControlSession(ControlSocket* socket, ControlFrameProcessor* processor, ControlSessionConfig config);

  Error handshake(const Context& ctx);
  Error runLoop(const Context& ctx, const Context& session_ctx, Loop& loop);
  Error handleInbound(const Context& ctx, const Context& session_ctx, Loop& loop, ControlEnvelope frame);
  Error handleInline(const Context& ctx, Loop& loop, const ControlEnvelope& frame);
  Error handleCommandResult(const Context& ctx, Loop& loop, OutboundControlFrames frames);
  // Sends a frame a handling produced, unless it is a result the poll has
  // already sent on this connection.
  Error sendHandled(const Context& ctx, OutboundControlFrame frame);
  Error replayPendingAccepted(const Context& ctx, Loop& loop);
  Result<ControlEnvelope> read(const Context& ctx);
  Error write(const Context& ctx, const ControlEnvelope& envelope);
  Error sendFrame(const Context& ctx, OutboundControlFrame frame);
  Result<ControlBytes> signHeartbeat(const ControlEnvelope& envelope, ByteView payload);
  // Sequence, connection, epoch and acknowledgement rules of an inbound
  // frame; settles the callbacks its acknowledgement covers.
  Error acceptInbound(const Context& ctx, ControlEnvelope& frame);
  Error sendActual(const Context& ctx);
  Error sendDeploymentFrames(const Context& ctx);
  Error sendAcknowledgement(const Context& ctx);
  // Public port preflight and tunnel port check workers
  // (control_session_port_checks.cpp).
  portCheckWorker startPublicPreflight(const Context& session_ctx, const std::vector<std::string>& capabilities,
                                       Duration offset);
  portCheckWorker startTunnelPortCheck(const Context& session_ctx, const std::vector<std::string>& capabilities,
                                       Duration offset);
  portCheckWorker startPortCheckWorker(const Context& session_ctx,
                                       std::function<publicPreflightResult(const Context&, ControlEnvelope&)> handle,
                                       std::function<void(const Context&)> close);
  publicPreflightResult handlePublicPreflight(const Context& ctx, PortPreflightManager& manager, Duration offset,
                                              ControlEnvelope& request);
  publicPreflightResult handleTunnelPortCheck(const Context& ctx, TunnelPortCheckHandler& handler, Duration offset,
                                              ControlEnvelope& request);
  Error handOverPortCheck(const Context& session_ctx, portCheckWorker& worker, ControlEnvelope frame);
  Error sendPortCheckResult(const Context& ctx, std::optional<publicPreflightResult> result);
  // Mod management (control_session_mod.cpp): the welcome's negotiation,
  // the replay on a session context carrying its outcome, and the replay's
  // frames.
  Error negotiateModControl(const ServerControlWelcome& welcome);
  Context startModControl(const Context& session_ctx, controlModLoop& mod);
  Error sendModFrame(const Context& ctx, controlModLoop& mod, OutboundControlFrame frame);
  // The query workers (control_session_queries.cpp).
  Error startQueryWorkers(const Context& session_ctx, ControlQueryWorkers& queries);
  Error admitQuery(const Context& ctx, const Context& session_ctx, ControlQueryWorkers& queries,
                   ControlEnvelope& frame);
  Error handleQueryResult(const Context& ctx, ControlQueryWorkers& queries, ControlFrameKind response_kind,
                          std::optional<ControlQueryResult> result);

  ControlSocket* socket_;
  ControlFrameProcessor* processor_;
  ControlSessionConfig config_;
  const qb::Clock* clock_;
  // Guards no data: one frame on the socket at a time. The sequences and
  // the negotiated state below are the session loop's own; its reader
  // copies what it needs before its first frame reaches the loop.
  sync::Mutex write_mu_;
  std::uint64_t outbound_ = 0;
  // The last sequence handed to the socket (raised as its write starts),
  // for the reader's look-ahead checks: never above outbound_.
  std::atomic<std::uint64_t> outbound_sent_{0};
  std::uint64_t inbound_ = 0;
  std::uint64_t outbound_ack_ = 0;
  std::string conn_id_;
  std::uint32_t protocol_minor_ = 0;
  bool relay_policy_enabled_ = false;
  bool relay_policy_dropped_logged_ = false;
  std::array<std::uint8_t, 32> last_actual_digest_{};
  bool actual_sent_ = false;
  std::map<std::uint64_t, std::function<Error(const Context&)>> pending_;
  Duration public_clock_offset_{};
  std::vector<std::string> welcome_capabilities_;  // the welcome's enabled capabilities
  bool ran_ = false;
  std::optional<ModControlNegotiation> mod_negotiation_;
};

}  // namespace qb::gamehost
