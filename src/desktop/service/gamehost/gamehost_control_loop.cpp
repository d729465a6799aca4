// The control connection loop of the local game host: while the node is
// bound, one task prepares each attempt (credential pair, keys, trust
// manifests), dials the control websocket, runs a control session until it
// ends and tries again after a growing, jittered delay.
#include <algorithm>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "desktop/service/gamehost/gamehost_control_wss.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "gamehost/protocol/control/actual_signature.h"
#include "gamehost/protocol/control/actual_wire.h"
#include "gamehost/protocol/control/backup_inventory.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/protocol/control/public_observation.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/observe/population/population.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/nodestate/trust/manifest.h"

namespace qb::desktop::service {

namespace {

// The unjittered waits run 0.5, 1, 2, 4, 8, 16 and then 30 seconds, since the next doubling to 32
// is cut to the maximum. Jitter is applied afterwards and can stretch the last one to 36 seconds.
constexpr Duration kInitialControlDelay = std::chrono::milliseconds(500);
constexpr Duration kMaximumControlDelay = std::chrono::seconds(30);
constexpr Duration kRetryWarningInterval = std::chrono::seconds(60);

}  // namespace

// The stage and time of the last warning logged. It lives in runControl, so it spans the attempts
// of one run and starts empty with the next.
struct LocalGameHostControl::retryState {
  std::string stage;
  Time at{};
};

// A stage failure of one attempt: the loop warns and retries.
struct LocalGameHostControl::stageFailure {
  std::string stage;
  Error err;
};

// Scales the delay by a random factor from 0.8 to 1.2. Bytes 0x03 0xE8 give r = 1000, so the
// factor is 9000/10000 and 500 ms becomes 450 ms. If the random source fails, the plain delay is
// used, as a wait without jitter is better than no retry.
Duration LocalGameHostControl::JitteredControlBackoff(Duration base, crypto::RandomSource& random) {
  std::array<std::uint8_t, 2> bytes{};
  if (random.Fill(bytes)) return base;
  const std::uint64_t r = (std::uint64_t{bytes[0]} << 8) | bytes[1];
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count();
  // Multiplying before dividing keeps the precision. At the 30-second maximum the product is about
  // 3.6e14, well within 64 bits.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos * static_cast<std::int64_t>(8000 + r % 4001) / 10000));
}

bool LocalGameHostControl::ControlTaskSet() const {
  sync::MutexLock lock(face_.Mutex());
  return controlTask_.has_value();
}

// The caller must hold the face's mutex: controlTask_ is written here without taking it, while
// ControlTaskSet reads it under that mutex.
void LocalGameHostControl::startControlLocked(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  sync::Signal done;
  // Keeps the means to cancel the task and the signal that tells when it has ended.
  controlTask_ = task{cancel, done};
  // Context and signal are captured by value because this function returns while the thread runs
  // on. The thread uses this object, which must therefore outlive it.
  threads_.emplace_back([this, ctx = ctx, done]() mutable {
    Error err = runControl(ctx);
    // An error that comes with a cancelled context is the ordinary way to stop and is not offered
    // as a failure. The signal closes last, so whoever waits on it knows that the error has been
    // offered already.
    if (err && !ctx.Err()) face_.OfferError(err);
    done.Close();
  });
}

// Logs a retry warning unless the same stage was logged less than a minute ago. A change of stage
// is logged at once.
void LocalGameHostControl::retryWarning(retryState& state, std::string_view stage, const Error& failure) {
  const Time now = core_->clock().Now();
  // A suppressed warning does not move the time, so the minute counts from the last one logged. A
  // dial failing at 0, 20, 59 and 60 seconds is logged at 0 and 60.
  if (state.stage == stage && state.at != Time{} && now - state.at < kRetryWarningInterval) return;
  state.stage = std::string(stage);
  state.at = now;
  const log::Logger logger = core_->Logger();
  logger.Warn("本机游戏节点控制会话未建立，将继续退避重试",
              {{"component", "desktop_service"},
               {"event_name", "local_gamehost_control_retry"},
               {"stage", stage},
               {"error", failure ? failure.Message() : std::string("unknown")}});
}

// Describes this node for one connection: hashed identity and host key, a fresh nonce, how far
// commands and replays have got, capabilities and platform facts. It is built anew for each
// attempt, so journal progress made since the last connection is included.
Result<gamehost::NodeControlHello> LocalGameHostControl::controlHello(const Context& ctx,
                                                                      const gamehost::InstalledCredentialPair& pair) {
  const gamehost::NodeIdentity identity = core_->Identity();
  auto materials = QB_TRY(localGameHostPublicMaterials(ctx, identity, core_->Secrets()));
  gamehost::NodeControlHello hello;
  hello.InstallationIdentityDigest = crypto::Sha256Sum(encoding::AsBytes(identity.InstallationID));
  hello.HostKeyFingerprint = crypto::Sha256Sum(materials.HostEd25519PublicKey);
  hello.SessionNonce.resize(32);
  // Without random bytes there is no hello: the error goes up through controlAttempt and ends the
  // control task.
  QB_CHECK(core_->Random().Fill(hello.SessionNonce));
  gamehost::HostWatermarks watermarks;
  // A host with no watermarks yet sends the default values; only other journal errors stop the
  // hello.
  if (auto read = gamehost::Watermarks(core_->Journal(), ctx, pair.HostID); read) {
    watermarks = *read;
  } else if (!Is(read.error(), gamehost::ErrRecordNotFound)) {
    return Fail(read.error());
  }
  auto [terminal, occurrence] = QB_TRY(gamehost::ReplayWatermarks(core_->Journal(), ctx, pair.HostID));
  std::vector<std::string> capabilities = Capabilities();
  // Added only if absent, since Capabilities also takes in names from the adapter and the mod
  // management and the name must not appear twice.
  if (std::find(capabilities.begin(), capabilities.end(), "INSTANCE_PLAYER_COUNT_V1") == capabilities.end()) {
    capabilities.emplace_back("INSTANCE_PLAYER_COUNT_V1");
  }
  // Sorting makes the order independent of which optional parts contributed names.
  std::sort(capabilities.begin(), capabilities.end());
  hello.Capabilities = std::move(capabilities);
  const auto facts = gamehost::hostplatform::Current();
  hello.OSFamily = facts.OSFamily;
  hello.OSRelease = facts.OSRelease;
  hello.Architecture = facts.Architecture;
  hello.NodeVersion = std::string(LocalGameHostVersion);
  hello.AdapterProtocol = gamehost::ControlProtocolVersion{1, 19};
  hello.LastCommandWatermark = watermarks.LastAcceptedSequence;
  hello.CumulativeCommandACK = watermarks.LastAcknowledgedSequence;
  hello.LastFenceWatermark = watermarks.AppliedFenceRevision;
  hello.LastTerminalSequence = terminal;
  hello.LastOccurrenceWatermark = occurrence;
  hello.NodeTime = core_->clock().Now();
  hello.TunnelUDPPort = 0;
  return hello;
}

// Repeats attempts until one reports a fatal error or the context is cancelled; there is no normal
// end. A fatal error comes back as the return value of controlAttempt, a retryable one through
// failed.
Error LocalGameHostControl::runControl(const Context& ctx) {
  Duration delay = kInitialControlDelay;
  retryState warnings;
  for (;;) {
    std::optional<stageFailure> failed;
    if (Error fatal = controlAttempt(ctx, warnings, failed); fatal) return fatal;
    // Tested before the warning, so that a stop requested during an attempt is not logged as a
    // connection failure. The cancellation cause is preferred, as it says more than the bare
    // context error.
    if (ctx.Err()) return Cause(ctx) ? Cause(ctx) : ctx.Err();
    if (failed) retryWarning(warnings, failed->stage, failed->err);
    // The wait also follows a session that ended without error, so a server that keeps closing
    // connections is not redialled in a tight loop. Cancelling the context ends the wait early.
    if (Error err = core_->clock().Sleep(ctx, JitteredControlBackoff(delay, core_->Random())); err) {
      return Cause(ctx) ? Cause(ctx) : err;
    }
    // The unjittered delay is what doubles, so random factors do not build up over the attempts.
    delay = std::min(delay * 2, kMaximumControlDelay);
  }
}

// Makes one connection and stays in it until the session ends. Missing local credentials, a failed
// hello or a failed configuration are returned as fatal, since another try would start from the
// same local state. Failures in the TLS client, the manifests, the dial or the running session go
// into failed and are retried.
Error LocalGameHostControl::controlAttempt(const Context& ctx, retryState& warnings,
                                           std::optional<stageFailure>& failed) {
  auto pair = gamehost::LoadInstalledCredentialPair(core_->Journal(), ctx);
  if (!pair) return Wrap(pair.error(), "load local game host credential pair: %w");
  // Custom roots of acknowledged deletions owed their clean-up: a failure
  // is reported and the attempt goes on; the next attempt tries again.
  if (Error cleaned = face_.FinishAcknowledgedLocalDeletions(ctx, pair->HostID); cleaned) {
    retryWarning(warnings, "deletion_cleanup", cleaned);
  }

  auto authentication = core_->Secrets().Load(ctx, pair->AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose);
  // A secret of any length but 64 bytes is treated like a missing one and ends the task.
  if (!authentication || authentication->size() != 64) {
    return Error::New("local game host authentication identity is unavailable");
  }
  auto client = newLocalGameHostHTTPClient(authentication->view(), *pair, core_->clock());
  if (!client) {
    failed = stageFailure{"tls_client", client.error()};
    return {};
  }
  // Comes before the dial because a running session has its control-signing keys looked up in this
  // same verifier.
  if (Error refreshed = refreshTrustManifests(ctx, *pair, client->Client); refreshed) {
    failed = stageFailure{"trust_manifest_refresh", refreshed};
    return {};
  }
  auto socket = dialLocalGameHostControl(ctx, &client->TLS, *pair, core_->clock());
  if (!socket) {
    failed = stageFailure{"control_dial", socket.error()};
    return {};
  }
  // From here on the socket is open, so each fatal return goes through this helper, which closes
  // it and passes the error on.
  auto closeSocket = [&](Error err) {
    (void)(*socket)->Close();
    return err;
  };
  const gamehost::NodeIdentity identity = core_->Identity();
  auto loadedSigning = core_->Secrets().Load(ctx, identity.SigningSecretRef, kGameHostHostSigningPurpose);
  if (!loadedSigning || loadedSigning->size() != 64) {
    return closeSocket(Error::New("local game host signing identity is unavailable"));
  }
  // Shared by the signers, which may run on the session's threads until
  // Run returns; wiped when the last of them goes.
  auto signing = std::make_shared<const crypto::SecretBytes>(std::move(*loadedSigning));
  auto hello = controlHello(ctx, *pair);
  if (!hello) return closeSocket(hello.error());

  gamehost::ControlSessionConfig config;
  if (Error err = fillSessionConfig(*pair, client->Client, signing, *hello, config); err) return closeSocket(err);
  // One host metrics sampler per connection, closed when it ends.
  std::unique_ptr<gamehost::hostmetricswire::Sampler> hostMetrics = gamehost::hostplatform::NewHostMetricsSampler();
  // The configuration takes a plain pointer; this function keeps ownership, so the sampler has to
  // outlive the session.
  config.HostSystemMetrics = hostMetrics.get();
  auto session = gamehost::NewControlSession(socket->get(), processor_.get(), std::move(config));
  if (!session) return closeSocket(session.error());
  // Blocks for the life of the connection; the session's signers and callbacks are in use until it
  // returns.
  Error ended = (*session)->Run(ctx);
  // The session goes before the sampler is closed, because it was given the plain pointer to it.
  session->reset();
  (void)hostMetrics->Close();
  // Neither a cancelled session nor one that ended without error is a stage failure, so the loop
  // logs no warning for it.
  if (ended && !ctx.Err()) failed = stageFailure{"control_session", ended};
  return {};
}

// Refreshes the manifests through the pair's own endpoint and HTTP client, checked by the node's
// verifier. No verifier means ErrUntrusted, which the caller treats as retryable.
Error LocalGameHostControl::refreshTrustManifests(const Context& ctx, const gamehost::InstalledCredentialPair& pair,
                                                  http::Client& client) {
  if (!core_->TrustVerifier()) return gamehost::trust::ErrUntrusted;
  auto manifests = QB_TRY(gamehost::trust::NewManifestClient(pair.ControlEndpoint, client, *core_->TrustVerifier()));
  // The first purpose that fails ends the refresh, so the dial happens only after all three have
  // succeeded.
  for (std::string_view purpose : {"control-signing", "adapter", "node-release"}) {
    QB_CHECK(manifests.Refresh(ctx, purpose, core_->clock().Now()));
  }
  return {};
}

// Fills in what the session needs to identify the node, report its state and sign the reports. The
// configuration outlives this call, so the callbacks capture values and shared pointers, not the
// reference parameters.
Error LocalGameHostControl::fillSessionConfig(const gamehost::InstalledCredentialPair& pair, http::Client& client,
                                              const std::shared_ptr<const crypto::SecretBytes>& signing,
                                              const gamehost::NodeControlHello& hello,
                                              gamehost::ControlSessionConfig& config) {
  const log::Logger logger = core_->Logger();
  config.Clock = &core_->clock();
  // No public port preflight: a desktop's own game host leaves the
  // server's public port checks unanswered, so PublicPortPreflight stays
  // unset and the session starts no worker for them. A node that answers
  // them pairs gamehost::portpreflight::Manager with the nftables
  // firewall of gamehost/running/platform/preflight_firewall.h.
  config.Logger = logger;
  config.HostMetricsLogger = config.Logger;
  config.HostID = pair.HostID;
  config.NodeID = pair.NodeID;
  config.CredentialEpoch = pair.CredentialEpoch;
  config.Hello = hello;
  // Capturing the shared pointer by value keeps the key alive for as long as a signer may run; the
  // parameter itself is only a reference.
  config.SignHeartbeat = [signing](const gamehost::ControlEnvelope& envelope, gamehost::ByteView payload) {
    return gamehost::SignNodeHeartbeat(payload, signing->view(), envelope);
  };
  const std::string host = pair.HostID;
  // The journal and the clock are read when the session asks, so each snapshot shows the state of
  // that moment. The negotiated minor version is passed on to the marshaller.
  config.ActualSnapshot = [this, host, sources = observe_.ActualSources](const Context& c, std::uint32_t minor) {
    return gamehost::MarshalActualObservation(core_->Journal(), c, host, core_->clock().Now(), minor, sources);
  };
  config.SignActual = [signing](const gamehost::ControlEnvelope& envelope, gamehost::ByteView payload) {
    return gamehost::SignActualSnapshotV2(payload, signing->view(), envelope);
  };
  // Inventory and signer are set together or not at all, so the session never has a report it
  // cannot sign.
  if (data_.BackupInventoryReporter) {
    config.BackupInventory = data_.BackupInventoryReporter;
    config.SignInventory = [signing](const gamehost::ControlEnvelope& envelope, gamehost::ByteView payload) {
      return gamehost::SignBackupRepositoryInventory(envelope, payload, signing->view());
    };
  }
  QB_CHECK(fillObservations(pair, client, signing, config));
  fillModReplays(config);
  return {};
}

// Adds the optional observations. A source that was not composed is skipped, but a player or
// environment query that exists and cannot be made is an error, which ends the control task by way
// of fillSessionConfig.
Error LocalGameHostControl::fillObservations(const gamehost::InstalledCredentialPair& pair, http::Client& client,
                                             const std::shared_ptr<const crypto::SecretBytes>& signing,
                                             gamehost::ControlSessionConfig& config) {
  const gamehost::execution::ObserveFace& observe = observe_;
  const std::string host = pair.HostID;
  if (observe.PopulationSource) {
    // The source may have nothing for this host; then the signer stays unset as well.
    if (auto population = observe.PopulationSource(host)) {
      config.Population = std::move(population);
      config.SignPopulation = [signing](const gamehost::ControlEnvelope& envelope, gamehost::ByteView payload) {
        return gamehost::population::SignPopulation(payload, signing->view(), envelope);
      };
    }
  }
  if (observe.PlayerQuery) {
    auto query = observe.PlayerQuery(host);
    if (!query) return query.error();
    config.PlayerQuery = std::move(*query);
  }
  // The session asks for it only when the server grants
  // "PUBLIC_REACHABILITY"; the endpoint was already checked by the dial.
  if (auto observation = gamehost::NewPublicObservationSource(pair.ControlEndpoint, client, &core_->Journal(), host,
                                                              signing->view(), &core_->clock())) {
    // If the source cannot be made, the field stays unset and the session runs without it; the
    // error is not passed on.
    config.PublicObservation = std::move(*observation);
  }
  if (observe.RuntimeTelemetry) {
    // Done once while the connection is prepared, before the session can ask for its first batch.
    if (observe.ResetRuntimeTelemetry) observe.ResetRuntimeTelemetry();
    config.Telemetry = [telemetry = observe.RuntimeTelemetry, host](const Context& c, std::uint32_t,
                                                                    Time tick) -> Result<gamehost::ControlBytes> {
      std::optional<encoding::Bytes> batch = QB_TRY(telemetry(c, host, tick));
      // No batch for this tick is a normal answer and becomes empty bytes, not an error.
      return batch ? std::move(*batch) : gamehost::ControlBytes();
    };
  }
  if (observe.EnvironmentQuery) {
    auto query = observe.EnvironmentQuery(host);
    if (!query) return query.error();
    config.EnvironmentQuery = std::move(*query);
  }
  return {};
}

// Connects stored mod receipts and workshop events to the session so that they can be delivered
// over the new connection. Each group is left unset when its source is missing.
void LocalGameHostControl::fillModReplays(gamehost::ControlSessionConfig& config) {
  if (const localModManagement* mods = mods_; mods != nullptr && mods->Handler()) {
    // The native application events go first: they wait for their own
    // acknowledgements and never hold up the mod receipts for long.
    std::shared_ptr<gamehost::modexecution::ModManagementHandler> receipts = mods->Handler();
    // The handler is held by shared pointer, but mods is a plain pointer and must stay valid until
    // the session has ended.
    config.ReplayModReceipts = [receipts, mods](const Context& c, const gamehost::ModReceiptTransport& deliver) {
      mods->replayNative(c);
      return receipts->ReplayControlReceipts(c, deliver);
    };
    config.ModReceiptsNotify = receipts->ReceiptsNotify();
    config.PublishModLoadObservations = receipts->PublishLoadObservations;
  }
  // Tested apart from the mod handler above: without a workshop or its event source, only the two
  // workshop fields stay unset.
  if (localModWorkshop* workshop = offeredWorkshop(); workshop != nullptr && workshop->events()) {
    // Captures the event source itself, so the callback does not use the workshop pointer later.
    config.ReplayWorkshopEvents = [source = workshop->events()](const Context& c,
                                                                const gamehost::WorkshopEventTransport& deliver) {
      return source->Replay(c, deliver);
    };
    config.WorkshopEventsNotify = workshop->events()->EventsNotify();
  }
}

}  // namespace qb::desktop::service
