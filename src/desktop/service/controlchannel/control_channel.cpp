/*
 * Keeps a device's control WebSocket running: Run starts one session after another, with growing
 * pauses, until its context ends or an error is terminal. A session authenticates, dials, sends a
 * hello and resynchronizes; then the calling thread reads frames while other threads send
 * heartbeats, handle events and, given an endpoint sink, publish local endpoints. They share the
 * connection, the active room and a small failure queue. A background thread that fails queues its
 * reason first and then shuts the connection down, which wakes the reader to return that reason.
 * Teardown joins the threads before the shared state goes.
 */
#include "desktop/service/controlchannel/control_channel.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "base/crypto/secret.h"
#include "base/websocket/websocket.h"
#include "desktop/service/controlframes/control_frame.h"
#include "desktop/service/controlframes/control_frame_sender.h"
#include "desktop/service/controlframes/endpoint_candidate.h"
#include "desktop/service/device/device_session.h"

namespace qb::desktop::service {

namespace {

const Error errNonBinaryFrame = Error::New("control protocol rejects non-binary frames");
const Error errInvalidPeerEndpointUpdate = Error::New("control server sent an invalid peer endpoint update");
const Error errInvalidFrameKind = Error::New("control server sent an invalid frame kind");

class managerIdentities final : public ControlIdentities {
 public:
  explicit managerIdentities(std::shared_ptr<DeviceIdentityManager> manager) : manager_(std::move(manager)) {}
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context& ctx, std::string_view profileID) override {
    return manager_->LoadAuthenticationPrivateKey(ctx, profileID);
  }
  Error Revoke(const Context& ctx, std::string_view profileID) override { return manager_->Revoke(ctx, profileID); }

 private:
  std::shared_ptr<DeviceIdentityManager> manager_;
};

// Errors that a new session would not cure. Run returns them at once instead of pausing and trying
// again; a completed revocation ends Run this way too.
bool terminalControlError(const Error& err) {
  return Is(err, ErrIdentityAuthorization) || Is(err, ErrIdentityRequiresRegistration) ||
         Is(err, ErrControlIncompatible);
}

// Offers err without waiting; a full queue keeps the failures already there.
void offerFailure(const chan::Channel<Error>& failures, Error err) { (void)failures.TrySend(std::move(err)); }

ControlEvent controlEventOf(const desktopControlFrame& frame) {
  return ControlEvent{.EventID = frame.EventID,
                      .EventType = frame.EventType,
                      .RoomID = frame.RoomID,
                      .ConfigVersion = frame.ConfigVersion,
                      .SnapshotRevision = frame.SnapshotRevision,
                      .Reason = frame.Reason,
                      .RelayAdmission = frame.RelayAdmission};
}

// Swaps a leading https scheme for wss and drops all trailing slashes before the path constant is
// appended. An origin without a scheme is taken as a bare host.
std::string controlURL(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return "wss://" + std::string(rest) + std::string(desktopControlConnectPath);
}

}  // namespace

// A null manager stays null instead of being wrapped, so that NewControlClient can still refuse
// it.
std::shared_ptr<ControlIdentities> ControlIdentitiesOf(std::shared_ptr<DeviceIdentityManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<managerIdentities>(std::move(manager));
}

// Returns -1, 0 or 1, comparing part by part as numbers: "1.10" is above "1.9", and "1.2" equals
// "1.2.0" because missing parts count as 0. The first differing part decides, so later parts are
// not looked at.
int compareDottedVersion(std::string_view current, std::string_view minimum) {
  auto split = [](std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t dot = text.find('.', start);
      parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto parse = [](std::string_view part) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part has to be digits: "2-beta" stops after the 2 and is refused, as is a number
    // too large for 64 bits.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  const auto a = split(current);
  const auto b = split(minimum);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::optional<std::uint64_t> x = i < a.size() ? parse(a[i]) : std::optional<std::uint64_t>(0);
    std::optional<std::uint64_t> y = i < b.size() ? parse(b[i]) : std::optional<std::uint64_t>(0);
    // A part that cannot be read, on either side, makes current count as older. For readFrames
    // this means that an unreadable version ends the session as incompatible rather than passing
    // as new enough.
    if (!x || !y) return -1;
    if (*x < *y) return -1;
    if (*x > *y) return 1;
  }
  return 0;
}

Result<std::shared_ptr<ControlClient>> NewControlClient(std::shared_ptr<DeviceAPIClient> api,
                                                        std::shared_ptr<ControlIdentities> identities,
                                                        ControlSinks sinks,
                                                        ControlCandidateNormalizer normalize,
                                                        relayAdmissionNoticeDecoder decodeNotice,
                                                        ControlClientOptions options) {
  // The constructor dereferences sinks.events and the clock, so both must be refused as null
  // before it runs. The state, failure and endpoint sinks are optional and tested where they are
  // used.
  if (!api || !identities || sinks.events == nullptr || !normalize || !decodeNotice) {
    return Fail(Error::New("control client API, identities, sink, candidate normalizer, and admission decoder are required"));
  }
  if (options.clock == nullptr) return Fail(Error::New("control client clock is required"));
  return std::shared_ptr<ControlClient>(new ControlClient(std::move(api), std::move(identities), sinks,
                                                          std::move(normalize), std::move(decodeNotice),
                                                          std::move(options)));
}

// The clock is read from options_, not from the parameter, which has been moved from by then. This
// needs options_ to be declared before clock_ in the class, since members are initialized in
// declaration order.
ControlClient::ControlClient(std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<ControlIdentities> identities,
                             ControlSinks sinks, ControlCandidateNormalizer normalize,
                             relayAdmissionNoticeDecoder decodeNotice, ControlClientOptions options)
    : api_(std::move(api)),
      identities_(std::move(identities)),
      sink_(*sinks.events),
      sinks_(sinks),
      normalize_(std::move(normalize)),
      decodeNotice_(std::move(decodeNotice)),
      options_(std::move(options)),
      clock_(*options_.clock) {}

ControlClient::~ControlClient() = default;

// The override replaces the whole of runSession inside Run. No lock guards it, so it has to be set
// before Run starts.
void ControlClient::setSessionOverride(std::function<Error(const Context&, std::string_view)> session) {
  sessionOverride_ = std::move(session);
}

void ControlClient::reportState(std::string_view profileID, std::string_view state) {
  if (sinks_.states != nullptr) sinks_.states->ControlConnectionStateChanged(profileID, state);
}

void ControlClient::reportFailure(std::string_view stage, const Error& err, Duration delay) {
  options_.logger.Warn("control request failed",
                       {{"stage", std::string(stage)}, {"error", err}, {"retry_delay", delay}});
  if (sinks_.failures != nullptr) sinks_.failures->ControlRequestFailed(stage, err, delay);
}

// Returns only when the context has ended, with its cause, or on a terminal error. The pause is
// kept across the sessions of one call: starting from 1 s it would go 1, 2, 4 and so on, and it
// stops doubling once it has reached maximumControlBackoff.
Error ControlClient::Run(const Context& ctx, std::string_view profileID) {
  Duration backoff = options_.initialBackoff > Duration::zero() ? options_.initialBackoff : defaultControlInitialBackoff;
  reportState(profileID, "RECONNECTING");
  const std::string profile(profileID);
  for (;;) {
    Error err = sessionOverride_ ? sessionOverride_(ctx, profile) : runSession(ctx, profile);
    // Looked at before the session's own error: cancelling shuts the connection down, so the error
    // is then only a consequence and must not be reported as a failure or retried.
    if (ctx.Err()) {
      reportState(profileID, "DISCONNECTED");
      return Cause(ctx);
    }
    if (terminalControlError(err)) {
      reportState(profileID, "DISCONNECTED");
      return err;
    }
    reportFailure("SESSION_ENDED", err, backoff);
    reportState(profileID, "RECONNECTING");
    // An error from Sleep means that the context ended during the pause.
    if (clock_.Sleep(ctx, backoff)) {
      reportState(profileID, "DISCONNECTED");
      return Cause(ctx);
    }
    if (backoff < maximumControlBackoff) backoff *= 2;
  }
}

// Both steps run even if the first fails, and their errors are joined. Success is reported as
// ErrIdentityAuthorization, which Run treats as terminal, so that no further session is tried with
// the revoked identity.
Error ControlClient::revoke(const Context& ctx, const DeviceIdentity& identity, std::string_view reason) {
  // The key's revocation must not be cut short when the caller gives up, so it runs on a context
  // that ignores cancellation.
  const Context cleanup = WithoutCancel(ctx);
  Error sinkErr = sink_.RevokeIdentity(ctx, identity, reason);
  Error revokeErr = identities_->Revoke(cleanup, identity.ProfileID);
  if (sinkErr || revokeErr) return Join(sinkErr, revokeErr);
  return ErrIdentityAuthorization;
}

// Sends heartbeats until the context ends or a failure is final, so it never returns success. The
// token provider is asked before each heartbeat, and the time of the next one is kept in the
// client, not in the session.
Error ControlClient::runHeartbeatsWithToken(const Context& ctx, const std::string& deviceID,
                                            const std::function<Result<SessionTokenRef>(const Context&)>& tokenProvider) {
  auto bearerText = [](const SessionTokenRef& t) { return t ? t->view() : std::string_view(); };
  std::optional<Time> nextAt;
  {
    sync::MutexLock lock(heartbeatMutex_);
    // The due time outlives a session: after a quick reconnect the same device waits for what is
    // left of its interval instead of sending at once. Another device starts without a due time
    // and sends immediately.
    if (heartbeatDeviceID_ != deviceID) {
      heartbeatDeviceID_ = deviceID;
      heartbeatNextAt_.reset();
    }
    nextAt = heartbeatNextAt_;
  }
  int failures = 0;
  for (;;) {
    if (nextAt) QB_CHECK(waitDeviceRetry(ctx, *nextAt - clock_.Now(), clock_));
    if (ctx.Err()) return Cause(ctx);
    Result<Duration> next = Fail(Error::New("device heartbeat was not sent"));
    Result<SessionTokenRef> token = tokenProvider(ctx);
    if (!token) {
      next = Fail(token.error());
    } else {
      next = api_->RecordHeartbeat(ctx, bearerText(*token));
      const auto* response = next ? nullptr : As<deviceAPIResponseError>(next.error());
      // A refused token is replaced once within the same attempt. The second request is made only
      // if the new token is not empty and differs from the refused one; otherwise the 401 stands
      // and is judged below.
      if (response && response->statusCode == 401) {
        Result<SessionTokenRef> fresh = tokenProvider(ctx);
        if (!fresh) {
          next = Fail(fresh.error());
        } else if (!bearerText(*fresh).empty() && !(*token && (*token)->Equals(bearerText(*fresh)))) {
          next = api_->RecordHeartbeat(ctx, bearerText(*fresh));
        }
      }
    }
    Duration delay{};
    if (!next) {
      if (ctx.Err()) return Cause(ctx);
      const deviceRetryDecision decision = deviceRetryDelay(next.error(), kDeviceHeartbeatRateLimitFloor);
      // Two retryable failures in a row are waited out and the third is returned: failures goes
      // from 0 to 1 to 2, and at 2 the limit applies. A success sets the count back to 0.
      if (!decision.retryable || failures >= 2) return Wrap(next.error(), "record device heartbeat: %w");
      reportFailure("HEARTBEAT_RETRY", next.error(), decision.delay);
      ++failures;
      delay = decision.delay;
    } else {
      failures = 0;
      // After a success the interval is the one the API call returned.
      delay = *next;
    }
    nextAt = clock_.Now() + delay;
    // The lock is released at the end of this pass, before the next wait, so the mutex is not held
    // while the thread sleeps.
    sync::MutexLock lock(heartbeatMutex_);
    heartbeatNextAt_ = nextAt;
  }
}

// The state of one connection, shared by its threads.
struct ControlClient::session {
  // One event on its way through the worker. Cancelling ctx asks its handler to stop; done closes
  // when the event has been handled or dropped, and revokeRoomAccess waits for that.
  struct scheduledControlEvent {
    ControlEvent event;
    Context ctx;
    CancelFunc cancel;
    sync::Signal done;
  };
  // What the publisher has to know about the session. Equality lets it ignore a state that was
  // pushed again without a change.
  struct endpointPublishState {
    std::string roomID;
    bool enabled = false;
    friend bool operator==(const endpointPublishState&, const endpointPublishState&) = default;
  };

  ControlClient& client;
  const Clock& clock;
  DeviceIdentity identity;
  // Shared with the watcher, whose callback may still be running as the
  // session returns.
  std::shared_ptr<websocket::Conn> conn;

  // One frame on the connection at a time; it guards no data.
  sync::Mutex writerMutex;
  // The reading thread, the event worker and the endpoint publisher all send through here. The
  // lock is held for the whole send, so a slow frame holds up the others.
  Error Send(const Context& ctx, const desktopControlFrame& frame) {
    sync::MutexLock lock(writerMutex);
    return sendDesktopControlFrame(ctx, *conn, clock, frame);
  }

  sync::SharedMutex activeRoomMutex;
  std::string activeRoomID GUARDED_BY(activeRoomMutex);
  // Set by the reading thread and also read by the worker. It only goes from false to true, so one
  // frame announcing support is enough for the rest of the session.
  std::atomic<bool> serverSupportsEndpoints{false};

  // These fields are set together in handleEvent and cleared together in clearInFlight. The busy
  // flag covers the time from before the hand-over until the handler is done, so there is at most
  // one event in flight.
  sync::Mutex eventStateMutex;
  bool eventBusy GUARDED_BY(eventStateMutex) = false;
  std::string inFlightEventID GUARDED_BY(eventStateMutex);
  CancelFunc inFlightCancel GUARDED_BY(eventStateMutex);
  std::optional<sync::Signal> inFlightDone GUARDED_BY(eventStateMutex);

  // The session thread's until the worker starts, then the worker's.
  bool initialSyncPending = false;
  // Consecutive failures of the resynchronization or of event handling. A failed first
  // resynchronization already counts as one.
  int syncFailures = 0;
  std::optional<Time> syncRetryAt;

  // One slot for each background thread: heartbeats, worker and publisher. Each queues at most one
  // reason in a session, so an offer finds room and no reason is lost. Another failing thread
  // would need another slot.
  chan::Channel<Error> backgroundFailure{3};
  chan::Channel<scheduledControlEvent> eventRequests{1};
  // Stays nil without an endpoint sink, which turns pushEndpointState into a no-op.
  chan::Channel<endpointPublishState> endpointStates = chan::Channel<endpointPublishState>::Nil();

  void setActiveRoom(std::string room) EXCLUDES(activeRoomMutex) {
    sync::WriterLock lock(activeRoomMutex);
    activeRoomID = std::move(room);
  }
  std::string activeRoom() EXCLUDES(activeRoomMutex) {
    sync::ReaderLock lock(activeRoomMutex);
    return activeRoomID;
  }

  // Only the newest state matters to the publisher.
  void pushEndpointState() {
    if (endpointStates.IsNil()) return;
    // The channel holds a single state. If an older one is still in it, that one is taken out and
    // the send is tried again, so neither the reader nor the worker waits for the publisher.
    endpointPublishState state{activeRoom(), serverSupportsEndpoints.load()};
    while (endpointStates.TrySend(state) == chan::ChanStatus::kWouldBlock) (void)endpointStates.TryRecv();
  }

  // Has to run for each event that was marked busy, whether it was handled, skipped or never
  // handed over. Otherwise the flag stays set and all later ordinary events are dropped.
  void clearInFlight(const scheduledControlEvent& request) {
    request.cancel();
    {
      sync::MutexLock lock(eventStateMutex);
      eventBusy = false;
      inFlightEventID.clear();
      inFlightCancel = {};
      inFlightDone.reset();
    }
    // Closed last and outside the lock, so that whoever was waiting finds the in-flight state
    // already cleared.
    sync::Signal done = request.done;
    done.Close();
  }

  // The connection is closed and the session is ending: events that were
  // already handed over are not handled any more.
  std::atomic<bool> failed{false};
  // The order matters. The flag comes first so that the worker skips what it still receives, and
  // the reason is queued before the shutdown because the reader looks for it as soon as its read
  // fails.
  void failInBackground(Error err) {
    failed = true;
    offerFailure(backgroundFailure, std::move(err));
    conn->Shutdown();
  }

  // Runs on the worker thread. An event is acknowledged only after the sink has handled it; one
  // that is skipped, cancelled or failed gets no acknowledgement.
  void handleScheduled(const scheduledControlEvent& request) {
    // A delayed retry has no timer of its own: events arriving before syncRetryAt are skipped, and
    // the first one after it runs the pending work.
    if (failed || request.ctx.Err() || (syncRetryAt && client.clock_.Now() < *syncRetryAt)) return;
    Error failure;
    // A snapshot still owed comes before the event, so that the sink does not handle events on top
    // of a state it never loaded. If it fails again, the event is not handled either.
    if (initialSyncPending) {
      failure = client.sink_.Resynchronize(request.ctx, identity);
      initialSyncPending = static_cast<bool>(failure);
    }
    std::string room;
    if (!failure) {
      auto handled = client.sink_.HandleControlEvent(request.ctx, identity, request.event);
      if (handled) room = std::move(*handled);
      else failure = handled.error();
    }
    // Cancelled by a room revocation or by teardown: whatever the sink returned is dropped, so it
    // neither counts as a failure nor changes the active room.
    if (request.ctx.Err()) return;
    if (failure) {
      const deviceRetryDecision decision = deviceRetryDelay(failure, kDeviceRateLimitFloor);
      const int before = syncFailures++;
      // Failures one and two are waited out, the third ends the session. If the snapshot had
      // already failed after the hello, the count starts at 1 and the second failure here is the
      // last.
      if (decision.retryable && before < 2) {
        syncRetryAt = client.clock_.Now() + decision.delay;
        client.reportFailure("EVENT_RETRY", failure, decision.delay);
      } else {
        failInBackground(failure);
      }
      return;
    }
    syncRetryAt.reset();
    syncFailures = 0;
    if (!request.event.EventID.empty()) {
      if (Error err = Send(request.ctx, desktopControlAcknowledgementFrame(request.event.EventID, room))) {
        failInBackground(Wrap(err, "acknowledge control event: %w"));
        return;
      }
    }
    // The room becomes active only once the acknowledgement has been sent. An empty room is stored
    // as well and stops the publishing of endpoints.
    setActiveRoom(std::move(room));
    pushEndpointState();
  }

  // Ends when its context is cancelled or the request channel is closed. Handling and clearing are
  // done in one step on this thread, so the next event is accepted only after the previous one is
  // finished.
  void eventWorker(const Context& eventContext) {
    for (bool running = true; running;) {
      chan::Select(chan::RecvCase(eventRequests,
                                  [&](std::optional<scheduledControlEvent> request) {
                                    if (!request) {
                                      running = false;
                                      return;
                                    }
                                    handleScheduled(*request);
                                    clearInFlight(*request);
                                  }),
                   DoneCase(eventContext, [&] { running = false; }));
    }
    // An event handed over as the worker stopped still releases its waiters.
    while (auto left = eventRequests.TryRecv()) clearInFlight(*left);
  }

  // Candidates are normalized before they are put in wire form. An error from either step is as
  // final for the session as a failed send.
  Error publish(const LocalEndpointUpdate& update, const endpointPublishState& state, const Context& ctx) {
    auto selection = client.normalize_(update.Candidates);
    if (!selection) return selection.error();
    auto wire = desktopControlCandidatesFromSelection(*selection);
    if (!wire) return wire.error();
    return Send(ctx, desktopControlLocalEndpointUpdateFrame(state.roomID, std::move(*wire)));
  }

  // Holds the latest update and the latest state and tries to publish when either changes and
  // again on each tick. An update can arrive before its room is active; it is then held until the
  // state names the same room.
  void runEndpointPublisher(const Context& ctx, chan::Channel<LocalEndpointUpdate> updates) {
    std::optional<LocalEndpointUpdate> held;
    endpointPublishState state;
    Ticker ticker = clock.NewTicker(desktopControlPublishInterval);
    auto step = [&]() -> bool {
      // Having nothing to publish yet is no failure: true keeps the loop going, false is returned
      // only after a failed publish.
      if (!state.enabled || state.roomID.empty() || !held || held->RoomID != state.roomID) return true;
      if (Error err = publish(*held, state, ctx)) {
        offerFailure(backgroundFailure, Wrap(err, "publish local endpoint update: %w"));
        conn->Shutdown();
        return false;
      }
      return true;
    };
    for (bool running = true; running;) {
      chan::Select(DoneCase(ctx, [&] { running = false; }), TimerCase(ticker, [&] { running = step(); }),
                   chan::RecvCase(endpointStates,
                                  [&](std::optional<endpointPublishState> next) {
                                    // The state is pushed on every server heartbeat, so without
                                    // this comparison each of them would cause another publish.
                                    if (!next || *next == state) return;
                                    state = std::move(*next);
                                    running = step();
                                  }),
                   chan::RecvCase(updates, [&](std::optional<LocalEndpointUpdate> update) {
                     if (!update) {
                       // A closed update channel ends only the publisher; the session goes on.
                       running = false;
                       return;
                     }
                     held = std::move(*update);  // a copy of its own, source lists included
                     running = step();
                   }));
    }
    ticker.Stop();
  }

  // The session's first frames: the hello, then the snapshot's
  // resynchronization (retried by the worker after a retryable failure).
  Error sendHelloAndResync(const Context& ctx, const std::string& profileID) {
    if (Error err = Send(ctx, desktopControlHelloFrame())) {
      conn->Shutdown();
      return Wrap(err, "send control hello: %w");
    }
    client.reportState(profileID, "SYNC_REQUIRED");

    initialSyncPending = true;
    syncFailures = 0;
    if (Error err = client.sink_.Resynchronize(ctx, identity)) {
      // A retryable failure keeps the connection: the snapshot stays pending, and the worker takes
      // it up with the first event after the delay. Any other failure ends the session here.
      const deviceRetryDecision decision = deviceRetryDelay(err, kDeviceRateLimitFloor);
      if (!decision.retryable) {
        conn->Shutdown();
        return Wrap(err, "resynchronize control snapshot: %w");
      }
      syncRetryAt = client.clock_.Now() + decision.delay;
      syncFailures = 1;
      client.reportFailure("SNAPSHOT_RETRY", err, decision.delay);
    } else {
      initialSyncPending = false;
    }
    return {};
  }

  // The heartbeats of the session, each with a token freshly proven by the
  // profile's device key; a failure while the session runs closes the
  // connection with its reason.
  void runHeartbeats(const Context& sessionContext, const std::string& profileID, const std::string& deviceID) {
    auto provider = [&](const Context& c) -> Result<SessionTokenRef> {
      DevicePrivateKey key = client.identities_->LoadAuthenticationPrivateKey(c, profileID);
      if (key.Err) return Fail(key.Err);
      auto fresh = client.api_->AuthenticateDevice(c, key.Key.view(), key.Identity);
      // The private key is needed only for the proof, so it is dropped before the token is used,
      // also when authentication failed.
      key.Key = crypto::SecretBytes();
      if (!fresh) return Fail(fresh.error());
      return std::move(fresh->Token);
    };
    Error err = client.runHeartbeatsWithToken(sessionContext, deviceID, provider);
    // Once the session context has ended, an error is just the effect of teardown and is not
    // passed on as a failure.
    if (err && !sessionContext.Err()) {
      chan::Select(chan::SendCase(backgroundFailure, err), DoneCase(sessionContext));
      conn->Shutdown();
    }
  }

  // Reads the control frames until one ends the session (with its error, or
  // the revocation's outcome) or the connection goes. stopWorker stops the
  // event worker before a revocation.
  template <typename StopWorker>
  Error readFrames(const Context& ctx, const Context& eventContext, ControlEndpointSink* endpoints,
                   StopWorker& stopWorker) {
    for (;;) {
      // A background thread that closed the connection left its reason.
      if (Error err = conn->SetReadDeadline(client.clock_.Now() + desktopControlReadTimeout)) {
        // The queued reason is preferred because the error seen here is only the effect of the
        // shutdown that followed it.
        if (auto queued = backgroundFailure.TryRecv()) return *queued;
        return Wrap(err, "set control read deadline: %w");
      }
      auto message = conn->Read(ctx);
      if (!message) {
        if (auto queued = backgroundFailure.TryRecv()) return *queued;
        return Wrap(message.error(), "receive control frame: %w");
      }
      if (message->type != websocket::MessageType::kBinary) return errNonBinaryFrame;
      auto decoded = unmarshalDesktopControlFrame(encoding::AsBytes(message->data), client.decodeNotice_);
      if (!decoded) return decoded.error();
      const desktopControlFrame& frame = *decoded;
      // Only a minimum above this client's version counts. If the client spoke 1.2, a frame asking
      // for 1.3 or 2.0 would end the session, while 0.9 would not.
      const bool protocolTooNew =
          frame.MinimumProtocolMajor > desktopControlProtocolMajor ||
          (frame.MinimumProtocolMajor == desktopControlProtocolMajor &&
           frame.MinimumProtocolMinor > desktopControlProtocolMinor);
      if (protocolTooNew || (!frame.MinimumAppVersion.empty() &&
                             compareDottedVersion(client.api_->AppVersion(), frame.MinimumAppVersion) < 0)) {
        return ErrControlIncompatible;
      }
      // From protocol minor 2 on, the server is taken to understand endpoint updates; until such a
      // frame arrives nothing is published.
      if (frame.ProtocolMinor >= 2) serverSupportsEndpoints = true;

      switch (frame.Kind) {
        case desktopControlKindEvent:
          if (std::optional<Error> ended = handleEvent(ctx, eventContext, frame, stopWorker)) return *ended;
          break;
        case desktopControlKindHeartbeat:
          // The server's heartbeat is answered in kind. The state is pushed afterwards because
          // this frame may be the one that showed endpoint support, with no event following to
          // tell the publisher.
          if (Error err = Send(ctx, desktopControlHeartbeatFrame())) return Wrap(err, "send control heartbeat: %w");
          pushEndpointState();
          break;
        case desktopControlKindPeerEndpointUpdate:
          if (Error err = applyPeerEndpointUpdate(ctx, frame, endpoints)) return err;
          break;
        default:
          return errInvalidFrameKind;
      }
    }
  }

  // An event frame: a revocation of the device or of its membership ends
  // the session with the profile's revocation; a room access revocation is
  // handled here at once; any other event goes to the worker unless one is
  // in flight. nullopt: the session reads on.
  template <typename StopWorker>
  std::optional<Error> handleEvent(const Context& ctx, const Context& eventContext, const desktopControlFrame& frame,
                                   StopWorker& stopWorker) {
    const ControlEvent event = controlEventOf(frame);
    if (event.EventType == "device-revoked" || event.EventType == "member-kicked") {
      // The worker is joined first, so that no event handler is still using the identity while it
      // is being revoked.
      stopWorker();
      return client.revoke(ctx, identity, event.Reason);
    }
    // Taken on the reading thread, since the worker may be busy with the very event that has to be
    // cancelled.
    if (event.EventType == "room-access-revoked") return revokeRoomAccess(ctx, event);
    scheduledControlEvent request;
    {
      sync::MutexLock lock(eventStateMutex);
      // A second event is dropped, not queued, and nothing is acknowledged for it. Waiting here
      // would keep the reader from seeing a revocation.
      if (eventBusy) return std::nullopt;
      auto [eventCtx, cancel] = WithCancel(eventContext);
      request = {.event = event, .ctx = eventCtx, .cancel = cancel, .done = sync::Signal()};
      // Marked before the hand-over: the worker may finish and clear the state at once, and
      // marking it afterwards would leave the flag set for good.
      eventBusy = true;
      inFlightEventID = event.EventID;
      inFlightCancel = cancel;
      inFlightDone = request.done;
    }
    bool sent = false;
    chan::Select(chan::SendCase(eventRequests, request, [&](bool ok) { sent = ok; }), DoneCase(eventContext));
    if (!sent) {
      // The worker is stopping and did not get the request, so it is released here.
      clearInFlight(request);
      return Cause(eventContext);
    }
    return std::nullopt;
  }

  // The room's access revoked: the event in flight is cancelled and waited
  // for, then the revocation is handled and acknowledged. nullopt: the
  // session reads on.
  std::optional<Error> revokeRoomAccess(const Context& ctx, const ControlEvent& event) {
    CancelFunc cancel;
    std::optional<sync::Signal> done;
    {
      // Only copies are taken under the lock. The wait below must not hold it, because
      // clearInFlight needs the same mutex before it closes done.
      sync::MutexLock lock(eventStateMutex);
      cancel = inFlightCancel;
      done = inFlightDone;
    }
    cancel();
    if (done) {
      bool ended = false;
      chan::Select(sync::SignalCase(*done), DoneCase(ctx, [&] { ended = true; }));
      if (ended) return Cause(ctx);
    }
    // The worker is idle now, and only this thread can hand it more, so the sink handles one event
    // at a time. Unlike in the worker, a failure is not retried but ends the session.
    auto room = client.sink_.HandleControlEvent(ctx, identity, event);
    if (!room) return room.error();
    if (!event.EventID.empty()) {
      if (Error err = Send(ctx, desktopControlAcknowledgementFrame(event.EventID, *room))) {
        return Wrap(err, "acknowledge room access revocation: %w");
      }
    }
    setActiveRoom(*room);
    pushEndpointState();
    return std::nullopt;
  }

  // A peer's endpoints in the active room, given to the endpoint sink.
  Error applyPeerEndpointUpdate(const Context& ctx, const desktopControlFrame& frame, ControlEndpointSink* endpoints) {
    const std::string active = activeRoom();
    // The update must name the active room and a valid peer, and endpoint support and a sink must
    // be present. Anything else is treated as a protocol error and ends the session; it is not
    // skipped.
    if (!endpoints || !serverSupportsEndpoints || frame.RoomID.empty() || frame.RoomID != active ||
        !validCanonicalUUID(frame.PeerDeviceID)) {
      return errInvalidPeerEndpointUpdate;
    }
    auto candidates = QB_TRY(desktopControlCandidatesToTyped(frame.Candidates));
    PeerEndpointUpdate update{.RoomID = frame.RoomID, .PeerDeviceID = frame.PeerDeviceID,
                              .Candidates = std::move(candidates)};
    if (Error err = endpoints->ApplyPeerEndpointUpdate(ctx, identity, update)) {
      return Wrap(err, "apply peer endpoint update: %w");
    }
    return {};
  }
};

namespace {

// The control WebSocket, upgraded with the device session's bearer token;
// a refused token is dropped from the API client's sessions.
Result<std::unique_ptr<websocket::Conn>> dialControl(const Context& ctx, const ControlClientOptions& options,
                                                     DeviceAPIClient& api, const DeviceSessionToken& token) {
  websocket::DialOptions dial{.url = options.controlURL.empty() ? controlURL(api.BaseURL()) : options.controlURL,
                              .root_ca_pem = options.rootCAPem,
                              .subprotocols = {std::string(desktopControlSubprotocol)},
                              .handshake_timeout = options.handshakeTimeout,
                              .read_limit = desktopControlReadLimit};
  {
    // The header value is made once at its full size and wiped after the
    // upgrade, whatever its outcome.
    constexpr std::string_view kBearer = "Bearer ";
    std::string value;
    // Growing the string would leave parts of the token in freed memory. The minimum of 32 exceeds
    // the inline buffer of the common std::string implementations, so the moves pass on one heap
    // block instead of leaving a copy behind.
    value.reserve(std::max<std::size_t>(kBearer.size() + token.Bearer().size(), 32));
    value.append(kBearer).append(token.Bearer());
    dial.headers.reserve(1);
    dial.headers.emplace_back("Authorization", std::move(value));
  }
  auto dialed = websocket::Dial(ctx, dial);
  for (auto& [name, value] : dial.headers) crypto::Wipe(value);
  if (!dialed) {
    const auto* upgrade = As<websocket::UpgradeResponse>(dialed.error());
    if (upgrade && (upgrade->status == 401 || upgrade->status == 403)) api.invalidateDeviceSession(token.Bearer());
    return Fail(Wrap(dialed.error(), "connect control WebSocket: %w"));
  }
  return std::move(*dialed);
}

}  // namespace

// Runs one connection from authentication to teardown on the calling thread and returns why it
// ended. Until the hello has gone through, no thread of its own is running, so the early returns
// have nothing to join.
Error ControlClient::runSession(const Context& ctx, const std::string& profileID) {
  DevicePrivateKey loaded = identities_->LoadAuthenticationPrivateKey(ctx, profileID);
  if (loaded.Err) return loaded.Err;
  const DeviceIdentity identity = loaded.Identity;
  auto token = api_->AuthenticateDevice(ctx, loaded.Key.view(), identity);
  // Dropped before dialing, so that the key is not held in memory for the length of the session.
  loaded.Key = crypto::SecretBytes();
  if (!token) {
    const auto* response = As<deviceAPIResponseError>(token.error());
    // A refusal that names the device as revoked leads to the same revocation as the event on an
    // open connection.
    if (response && response->code == "DEVICE_REVOKED") return revoke(ctx, identity, "DEVICE_REVOKED");
    return token.error();
  }
  auto dialed = dialControl(ctx, options_, *api_, *token);
  if (!dialed) return dialed.error();

  // Declared before the threads that refer to it: locals are destroyed in reverse order, so the
  // threads are joined before this state goes.
  session s{.client = *this, .clock = clock_, .identity = identity, .conn = std::move(*dialed)};
  websocket::Conn& conn = *s.conn;
  // A blocked read returns once the caller gives up.
  AfterFuncRegistration watcher = AfterFunc(ctx, [watched = s.conn] { watched->Shutdown(); });
  conn.SetReadLimit(desktopControlReadLimit);
  // Runs before the worker exists, which is why it may set the retry fields without a lock.
  if (Error err = s.sendHelloAndResync(ctx, profileID)) return err;

  auto [sessionContext, cancelSession] = WithCancel(ctx);
  sync::Signal heartbeatsDone;
  std::jthread heartbeats([&, sessionContext = sessionContext, deviceID = identity.DeviceID] {
    s.runHeartbeats(sessionContext, profileID, deviceID);
    heartbeatsDone.Close();
  });

  ControlEndpointSink* endpoints = sinks_.endpoints;
  LocalEndpointSubscription subscription;
  std::jthread publisher;
  if (endpoints) {
    subscription = endpoints->SubscribeLocalEndpointUpdates(profileID);
    // Must be in place before the publisher and the worker start, since both use this member
    // without a lock.
    s.endpointStates = chan::Channel<session::endpointPublishState>(1);
    publisher = std::jthread([&s, sessionContext = sessionContext, updates = subscription.Updates] {
      s.runEndpointPublisher(sessionContext, updates);
    });
  }

  // A child of the session context, so that a revocation can stop the worker alone while the other
  // threads go on.
  auto [eventContext, cancelEvents] = WithCancel(sessionContext);
  std::jthread worker([&s, eventContext = eventContext] { s.eventWorker(eventContext); });
  // May run twice, once for a revocation and again in teardown; the joinable test makes the second
  // call harmless.
  auto stopWorker = [&, cancelEvents = cancelEvents] {
    cancelEvents();
    if (worker.joinable()) worker.join();
  };

  Error ended = s.readFrames(ctx, eventContext, endpoints, stopWorker);

  // Teardown: the worker first, so no handler outlives the session; then
  // the subscription, the heartbeats and the connection.
  stopWorker();
  if (subscription.Cancel) subscription.Cancel();
  // Cancelled before the join, because the heartbeat thread may be waiting for a due time that is
  // still far off.
  cancelSession();
  if (heartbeats.joinable()) heartbeats.join();
  (void)watcher.Stop();
  // The publisher is joined only after the shutdown, as it may still be inside a send on this
  // connection.
  conn.Shutdown();
  if (publisher.joinable()) publisher.join();
  return ended;
}

}  // namespace qb::desktop::service
