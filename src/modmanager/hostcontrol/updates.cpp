/*
 * Performs two POST exchanges with the control endpoint: fetching the proof for a game update and
 * reporting load states. Both check their input and resolve the target before sending, share the
 * same deadline, and turn the answer into a domain error or success. The fetch passes a complete
 * body through DecodeGameUpdateProof, which ties it to the request, while the report ends as soon
 * as the status is known.
 */
#include "modmanager/hostcontrol/updates.h"

#include "modmanager/domain/errors.h"

namespace qb::modmanager::hostcontrol {
namespace {

// The comparison is exact, so "loaded" is refused.
bool loadState(std::string_view state) {
  return state == "FAILED" || state == "LOADED" || state == "UNKNOWN" || state == "NOT_CHECKED";
}

}  // namespace

Error GameUpdateProofRequest::Validate() const {
  // Validate returns an Error that is true on failure, so one bad field makes the whole condition
  // true.
  if (CommandID.Validate() || InstanceID.Validate() || ReleaseID.Validate() || !Generation.Present() ||
      SetSHA256.Validate()) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Error LoadObservation::Validate() const {
  // A default Time counts as no time given. RunGeneration is a digest and is checked as one,
  // unlike the decimal Generation.
  if (InstanceID.Validate() || !Generation.Present() || SetSHA256.Validate() || RunGeneration.Validate() ||
      ObservedAt == Time{} || States.empty() || States.size() > 1000) {
    return domain::ErrInvalidValue;
  }
  for (const auto& [package, state] : States) {
    if (domain::ID(package).Validate() || !loadState(state)) return domain::ErrInvalidValue;
  }
  return {};
}

Result<GameUpdateProof> DecodeGameUpdateProof(std::string_view body, const GameUpdateProofRequest& request) {
  GameUpdateProof proof;
  QB_CHECK(DecodeStrict(body, proof));
  // The equality covers all five request fields, so a proof for another mod set does not fit.
  // Materials are only counted here.
  bool fits = proof.Request == request && !proof.HostID.Validate() && proof.CredentialEpoch >= 1 &&
              proof.PermissionEpoch >= 1 && !proof.BuildIdentity.empty() && proof.TrustRevision.Present() &&
              (proof.Scope == "TEST" || proof.Scope == "PRODUCTION") && proof.Materials.size() >= 2 &&
              proof.Materials.size() <= 9;
  if (!fits) return Fail(domain::ErrInvalidValue);
  return proof;
}

Result<GameUpdateProof> FetchGameUpdateProof(const Context& ctx, const Clock& clock, const http::Client* client,
                                             std::string_view control_endpoint, const GameUpdateProofRequest& request) {
  std::optional<std::string> target = ControlTarget(control_endpoint, kGameUpdateProofPath);
  if (client == nullptr || !target || request.Validate()) {
    return std::unexpected(domain::CodeCapabilityUnavailable.AsError());
  }
  std::string body = QB_TRY(json::Marshal(request));
  auto [request_ctx, cancel] = WithTimeout(ctx, kExchangeDeadline, clock);
  // The extra byte lets a body of 8,388,609 bytes arrive whole and meet the size check below; a
  // longer one fails inside the client.
  http::Request post{.method = "POST", .url = *target, .headers = {{"Content-Type", "application/json"}},
                     .body = std::move(body), .max_body_bytes = kGameUpdateProofLimit + 1};
  Result<http::Response> sent = client->Do(request_ctx, post);
  cancel();
  auto stale = [] { return std::unexpected(domain::CodePlanStale.AsError()); };
  if (!sent) {
    // The head arrived and the body overflowed or broke: a read failure.
    const http::Failure* failure = As<http::Failure>(sent.error());
    // Status 0 means no head arrived, so the transport error is returned as it is. With a head,
    // status and type are judged first: a broken 500 is stale, a broken 200 unavailable.
    if (failure != nullptr && failure->status != 0) {
      if (failure->status != 200 || failure->headers.Get("Content-Type") != "application/json") return stale();
      return std::unexpected(domain::CodeNodeUnavailable.AsError());
    }
    return std::unexpected(sent.error());
  }
  // Compared as text: this endpoint takes no media type parameters.
  if (sent->status != 200 || sent->Header("Content-Type") != "application/json") return stale();
  if (sent->body.size() > kGameUpdateProofLimit) return std::unexpected(domain::CodeNodeUnavailable.AsError());
  Result<GameUpdateProof> proof = DecodeGameUpdateProof(sent->body, request);
  if (!proof) return stale();
  return proof;
}

Error SendLoadObservation(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                          const LoadObservation& observation) {
  std::optional<std::string> target = ControlTarget(control_endpoint, kLoadObservationPath);
  if (client == nullptr || !target || observation.Validate()) return domain::CodeCapabilityUnavailable.AsError();
  Result<std::string> body = json::Marshal(observation);
  // The entry limit alone does not bound the bytes. With 36-character IDs, 1,000 NOT_CHECKED
  // entries take about 53,000 bytes, which fits in 65,536.
  if (!body || body->size() > kLoadObservationLimit) return domain::ErrInvalidValue;
  auto [request_ctx, cancel] = WithTimeout(ctx, kExchangeDeadline, clock);
  // The answer's body is of no interest: a handler that ends the transfer
  // at the head keeps it from being read.
  int status = 0;
  // A private marker error that tells the deliberate stop from a real failure.
  const Error kHeadSeen = Error::New("load observation answer head seen");
  http::BodyHandler handler{.on_response = [&](const http::Response& head) -> Error {
                              // The status must be stored before returning, because the stopped
                              // transfer comes back as an error without a response.
                              status = head.status;
                              return kHeadSeen;
                            },
                            .on_body = [](std::string_view) -> Error { return {}; }};
  http::Request post{.method = "POST", .url = *target, .headers = {{"Content-Type", "application/json"}},
                     .body = std::move(*body)};
  Result<http::Response> sent = client->Do(request_ctx, post, handler);
  cancel();
  if (!sent && !Is(sent.error(), kHeadSeen)) return sent.error();
  if (sent) status = sent->status;
  return status == 204 ? Error() : domain::CodePlanStale.AsError();
}

}  // namespace qb::modmanager::hostcontrol
