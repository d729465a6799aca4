// The query workers of the control session: which ones the welcome starts,
// the admission of each request in the loop, the worker that calls the
// provider under the request's deadline, and the sending of its answer.
// Console, player list and storage root candidate queries always get an
// answer ("BUSY" or "UNAVAILABLE" when refused or failed); a game environment
// query that is refused or fails gets none.
#include <algorithm>
#include <string_view>
#include <utility>

#include "base/crypto/secret.h"
#include "gamehost/protocol/control/control_queries.h"
#include "gamehost/protocol/control/control_session.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConsoleCapability = "INSTANCE_CONSOLE_QUERY_V1";
constexpr std::string_view kPlayerCapability = "PLAYER_LIST_QUERY_V1";
constexpr std::string_view kCandidateCapability = "STORAGE_ROOT_QUERY_V1";
constexpr std::string_view kEnvironmentCapability = "GAME_ENVIRONMENT_QUERY_V1";
constexpr std::string_view kEnvironmentStorageCapability = "GAME_ENVIRONMENT_STORAGE_V1";

// How the three kinds that always answer differ from one another: their
// codec, the response kind, and whether their answers carry the instance.
struct ConsoleKind {
  using Request = consolequery::Request;
  using Response = consolequery::Response;
  static constexpr ControlFrameKind kResponseKind = ControlFrameInstanceConsoleResponse;
  static constexpr Duration kTimeout = consolequery::QueryTimeout;
  static Result<Request> Decode(ByteView payload) { return consolequery::UnmarshalRequest(payload); }
  static Result<ControlBytes> Marshal(const Response& response) { return consolequery::MarshalResponse(response); }
  static Response Refusal(const Request& request, std::string status) {
    return {.RequestID = request.RequestID, .InstanceID = request.InstanceID, .Status = std::move(status)};
  }
  static bool Echoes(const Request& request, const Response& response) {
    return response.RequestID == request.RequestID && response.InstanceID == request.InstanceID;
  }
};

struct PlayerKind {
  using Request = playerquery::Request;
  using Response = playerquery::Response;
  static constexpr ControlFrameKind kResponseKind = ControlFramePlayerListResponse;
  static constexpr Duration kTimeout = playerquery::QueryTimeout;
  static Result<Request> Decode(ByteView payload) { return playerquery::UnmarshalRequest(payload); }
  static Result<ControlBytes> Marshal(const Response& response) { return playerquery::MarshalResponse(response); }
  static Response Refusal(const Request& request, std::string status) {
    return {.RequestID = request.RequestID, .InstanceID = request.InstanceID, .Status = std::move(status)};
  }
  static bool Echoes(const Request& request, const Response& response) {
    return response.RequestID == request.RequestID && response.InstanceID == request.InstanceID;
  }
};

struct CandidateKind {
  using Request = storagerootquery::Request;
  using Response = storagerootquery::Response;
  static constexpr ControlFrameKind kResponseKind = ControlFrameStorageRootCandidatesResponse;
  static constexpr Duration kTimeout = storagerootquery::QueryTimeout;
  static Result<Request> Decode(ByteView payload) { return storagerootquery::UnmarshalRequest(payload); }
  static Result<ControlBytes> Marshal(const Response& response) {
    return storagerootquery::MarshalResponse(response);
  }
  static Response Refusal(const Request& request, std::string status) {
    return {.RequestID = request.RequestID, .Status = std::move(status)};
  }
  static bool Echoes(const Request& request, const Response& response) {
    return response.RequestID == request.RequestID;
  }
};

template <typename Request, typename Response>
using Provider = std::function<Result<Response>(const Context&, const Request&)>;

// The worker's result for a kind that always answers: a failed or late
// answer becomes "UNAVAILABLE"; one that names another request, or that
// does not encode, ends the session.
template <typename Kind>
ControlQueryResult settle(const typename Kind::Request& request, Result<typename Kind::Response> answer,
                          bool expired) {
  typename Kind::Response response =
      (!answer || expired) ? Kind::Refusal(request, "UNAVAILABLE") : std::move(*answer);
  if (!Kind::Echoes(request, response)) return {.Err = ErrInvalidControlFrame};
  auto payload = Kind::Marshal(response);
  if (!payload) return {.Err = ErrInvalidControlFrame};
  return {.Payload = std::move(*payload)};
}

// Starts a kind's worker: it takes one request at a time, calls the provider
// under the request's deadline and hands the settled result to the loop,
// until the session context ends.
template <typename Request, typename Response, typename Settle>
void startWorker(ControlQueryWorker<Request>& worker, const Context& session_ctx, const Clock& clock,
                 Provider<Request, Response> provider, Settle settle_answer) {
  worker.requests = chan::Channel<Request>(0);
  worker.results = chan::Channel<ControlQueryResult>(1);
  worker.thread = std::thread([requests = worker.requests, results = worker.results, done = worker.done,
                               session_ctx, &clock, provider = std::move(provider),
                               settle_answer = std::move(settle_answer)]() mutable {
    for (;;) {
      std::optional<Request> request;
      bool ended = false;
      chan::Select(chan::RecvCase(requests, [&](std::optional<Request> r) { request = std::move(r); }),
                   DoneCase(session_ctx, [&] { ended = true; }));
      if (ended || !request) break;
      auto [query_ctx, cancel] = WithDeadline(session_ctx, request->Deadline, clock);
      Result<Response> answer = provider(query_ctx, *request);
      const bool expired = bool(query_ctx.Err()) || !(clock.Now() < request->Deadline);
      cancel();
      ControlQueryResult result = settle_answer(*request, std::move(answer), expired);
      bool handed = false;
      chan::Select(chan::SendCase(results, std::move(result), [&](bool sent) { handed = sent; }),
                   DoneCase(session_ctx));
      if (!handed) break;
    }
    done.Close();
  });
}

// Hands a request to its worker, waiting for the worker or the end of the
// session; the kind is busy from then on.
template <typename Request>
Error handOver(ControlQueryWorker<Request>& worker, Request request, const Context& session_ctx) {
  bool handed = false;
  chan::Select(chan::SendCase(worker.requests, std::move(request), [&](bool sent) { handed = sent; }),
               DoneCase(session_ctx));
  if (!handed) {
    Error cause = Cause(session_ctx);
    return cause ? cause : ErrControlFenced;
  }
  worker.busy = true;
  return {};
}

// Admission of a kind that always answers: a request arriving while the
// kind is busy is answered "BUSY", one whose deadline is not after now or
// more than the kind's timeout ahead "UNAVAILABLE", both at once; any other
// goes to the worker.
template <typename Kind, typename Send>
Error admit(ControlQueryWorker<typename Kind::Request>& worker, ControlEnvelope& frame, Time now,
            const Context& session_ctx, Send&& send) {
  if (!worker.running()) {
    crypto::Wipe(frame.Payload);
    return ErrInvalidControlFrame;
  }
  auto request = Kind::Decode(frame.Payload);
  if (!request) {
    crypto::Wipe(frame.Payload);
    return ErrInvalidControlFrame;
  }
  if (worker.busy || !(request->Deadline > now) || request->Deadline > now + Kind::kTimeout) {
    auto payload = Kind::Marshal(Kind::Refusal(*request, worker.busy ? "BUSY" : "UNAVAILABLE"));
    if (!payload) return payload.error();
    return send(OutboundControlFrame{.Kind = Kind::kResponseKind, .Payload = std::move(*payload)});
  }
  return handOver(worker, std::move(*request), session_ctx);
}

}  // namespace

ControlQueryResult settleEnvironmentQuery(const environmentquery::Request& request,
                                          Result<environmentquery::Response> answer, bool expired,
                                          bool storage_display) {
  if (answer && !storage_display) answer->ManagedRootDisplayPath.clear();
  Result<ControlBytes> payload = answer ? environmentquery::MarshalResponse(*answer) : Fail(answer.error());
  if (answer && !expired && answer->RequestID != request.RequestID) return {.Err = ErrInvalidControlFrame};
  if (!answer || expired || !payload) return {};
  return {.Payload = std::move(*payload)};
}

Error ControlSession::startQueryWorkers(const Context& session_ctx, ControlQueryWorkers& queries) {
  const auto granted = [&](std::string_view token) {
    return std::find(welcome_capabilities_.begin(), welcome_capabilities_.end(), token) !=
           welcome_capabilities_.end();
  };
  // A capability the server grants but this node cannot serve would leave
  // the server waiting for answers that never come, so the session ends.
  const auto unserved = [](std::string_view token) {
    return Errorf("%w: the welcome enables %s, which this node does not serve at this minor", ErrControlFenced,
                  token);
  };
  if (granted(kConsoleCapability)) {
    if (protocol_minor_ < consolequery::ProtocolMinor || !config_.ConsoleQuery) return unserved(kConsoleCapability);
    startWorker<consolequery::Request, consolequery::Response>(queries.console, session_ctx, *clock_,
                                                               config_.ConsoleQuery, settle<ConsoleKind>);
  }
  if (granted(kPlayerCapability)) {
    if (protocol_minor_ < playerquery::ProtocolMinor || !config_.PlayerQuery) return unserved(kPlayerCapability);
    startWorker<playerquery::Request, playerquery::Response>(queries.player, session_ctx, *clock_,
                                                             config_.PlayerQuery, settle<PlayerKind>);
  }
  if (granted(kCandidateCapability)) {
    if (protocol_minor_ < storagerootquery::ProtocolMinor || !config_.StorageRootCandidates) {
      return unserved(kCandidateCapability);
    }
    startWorker<storagerootquery::Request, storagerootquery::Response>(
        queries.candidate, session_ctx, *clock_, config_.StorageRootCandidates, settle<CandidateKind>);
  }
  if (granted(kEnvironmentCapability)) {
    if (protocol_minor_ < environmentquery::ProtocolMinor || !config_.EnvironmentQuery) {
      return unserved(kEnvironmentCapability);
    }
    queries.storageDisplay = granted(kEnvironmentStorageCapability);
    startWorker<environmentquery::Request, environmentquery::Response>(
        queries.environment, session_ctx, *clock_, config_.EnvironmentQuery,
        [storage_display = queries.storageDisplay](const environmentquery::Request& request,
                                                   Result<environmentquery::Response> answer, bool expired) {
          return settleEnvironmentQuery(request, std::move(answer), expired, storage_display);
        });
  }
  return {};
}

Error ControlSession::admitQuery(const Context& ctx, const Context& session_ctx, ControlQueryWorkers& queries,
                                 ControlEnvelope& frame) {
  const Time now = clock_->Now();
  const auto send = [&](OutboundControlFrame out) { return sendFrame(ctx, std::move(out)); };
  switch (frame.Kind) {
    case ControlFrameInstanceConsoleRequest:
      return admit<ConsoleKind>(queries.console, frame, now, session_ctx, send);
    case ControlFramePlayerListRequest:
      return admit<PlayerKind>(queries.player, frame, now, session_ctx, send);
    case ControlFrameStorageRootCandidatesRequest:
      return admit<CandidateKind>(queries.candidate, frame, now, session_ctx, send);
    case ControlFrameGameEnvironmentRequest:
      break;
    default:
      return ErrInvalidControlFrame;
  }

  // A game environment request's deadline is read against the server's own
  // sending time and then rebased onto the node's clock, so a server clock
  // that runs ahead (within the skew allowed) does not shorten the node's
  // time to answer. A request that cannot be served is dropped unanswered.
  if (!queries.environment.running()) {
    crypto::Wipe(frame.Payload);
    return ErrInvalidControlFrame;
  }
  auto request = environmentquery::UnmarshalRequest(frame.Payload);
  if (!request) {
    crypto::Wipe(frame.Payload);
    return ErrInvalidControlFrame;
  }
  const Duration remaining = request->Deadline - frame.SentAt;
  const Duration skew = frame.SentAt - now;
  if (queries.environment.busy || remaining <= Duration::zero() || remaining > environmentquery::QueryTimeout ||
      skew < -environmentquery::MaxClockSkew || skew > environmentquery::MaxClockSkew) {
    return {};
  }
  request->Deadline = now + remaining;
  return handOver(queries.environment, std::move(*request), session_ctx);
}

Error ControlSession::handleQueryResult(const Context& ctx, ControlQueryWorkers& queries,
                                        ControlFrameKind response_kind, std::optional<ControlQueryResult> result) {
  bool* busy = nullptr;
  switch (response_kind) {
    case ControlFrameInstanceConsoleResponse: busy = &queries.console.busy; break;
    case ControlFramePlayerListResponse: busy = &queries.player.busy; break;
    case ControlFrameStorageRootCandidatesResponse: busy = &queries.candidate.busy; break;
    case ControlFrameGameEnvironmentResponse: busy = &queries.environment.busy; break;
    default: return ErrInvalidControlFrame;
  }
  if (!result) return ErrControlFenced;
  if (result->Err) return result->Err;
  Error sent;
  if (!result->Payload.empty()) {
    sent = sendFrame(ctx, OutboundControlFrame{.Kind = response_kind, .Payload = std::move(result->Payload)});
  }
  *busy = false;
  return sent;
}

}  // namespace qb::gamehost
