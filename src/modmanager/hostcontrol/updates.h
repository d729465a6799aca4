// The host-control endpoints of single steps of the release runtime: the
// proof that a game update may proceed on an instance with managed mods,
// and the report of which packages were seen loading after a game run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/client.h"

namespace qb::modmanager::hostcontrol {

inline constexpr std::string_view kGameUpdateProofPath = "/game-host-control/v1/mod-game-update-proof";
inline constexpr std::string_view kLoadObservationPath = "/game-host-control/v1/mod-load-observation";
inline constexpr std::uint64_t kGameUpdateProofLimit = 8ull * 1024 * 1024;
inline constexpr std::size_t kLoadObservationLimit = 65536;

struct GameUpdateProofRequest {
  domain::ID CommandID;
  domain::ID InstanceID;
  domain::ID ReleaseID;
  domain::Decimal Generation;
  domain::Digest SetSHA256;

  // ErrInvalidValue unless the three IDs and the digest are valid and the
  // generation is given.
  Error Validate() const;
  friend bool operator==(const GameUpdateProofRequest&, const GameUpdateProofRequest&) = default;
};
QB_JSON_FIELDS(GameUpdateProofRequest, field("command_id", &GameUpdateProofRequest::CommandID),
               field("instance_id", &GameUpdateProofRequest::InstanceID),
               field("release_id", &GameUpdateProofRequest::ReleaseID),
               field("generation", &GameUpdateProofRequest::Generation),
               field("set_sha256", &GameUpdateProofRequest::SetSHA256));

struct GameUpdateProof {
  GameUpdateProofRequest Request;
  domain::ID HostID;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::string BuildIdentity;
  std::string Scope;
  domain::Decimal TrustRevision;
  std::vector<Material> Materials;  // 2 to 9, verified by the caller
};
QB_JSON_FIELDS(GameUpdateProof, field("request", &GameUpdateProof::Request), field("host_id", &GameUpdateProof::HostID),
               field("credential_epoch", &GameUpdateProof::CredentialEpoch),
               field("permission_epoch", &GameUpdateProof::PermissionEpoch),
               field("build_identity", &GameUpdateProof::BuildIdentity), field("scope", &GameUpdateProof::Scope),
               field("trust_revision", &GameUpdateProof::TrustRevision),
               field("materials", &GameUpdateProof::Materials));

struct LoadObservation {
  domain::ID InstanceID;
  domain::Decimal Generation;
  domain::Digest SetSHA256;
  domain::Digest RunGeneration;
  Time ObservedAt;
  // Package ID to "LOADED", "FAILED", "NOT_CHECKED" or "UNKNOWN"; 1 to 1,000.
  std::map<std::string, std::string> States;

  Error Validate() const;
};
QB_JSON_FIELDS(LoadObservation, field("instance_id", &LoadObservation::InstanceID),
               field("generation", &LoadObservation::Generation), field("set_sha256", &LoadObservation::SetSHA256),
               field("run_generation", &LoadObservation::RunGeneration),
               field("observed_at", &LoadObservation::ObservedAt), field("states", &LoadObservation::States));

// The body of a 200 answer read as the proof of request: one strictly
// decodable GameUpdateProof that echoes request, names a host, epochs of at
// least 1, a build, a release scope and a trust revision, and carries 2 to 9
// materials. ErrInvalidValue otherwise.
Result<GameUpdateProof> DecodeGameUpdateProof(std::string_view body, const GameUpdateProofRequest& request);

// Asks whether a game update is authorised for this command, release and
// prepared mod set. The server's answer must echo the request; any answer
// that is not exactly a fitting proof is MOD_PLAN_STALE (an unreadable or
// oversized body MOD_NODE_UNAVAILABLE), and a transport failure comes back
// unchanged.
Result<GameUpdateProof> FetchGameUpdateProof(const Context& ctx, const Clock& clock, const http::Client* client,
                                             std::string_view control_endpoint, const GameUpdateProofRequest& request);

// Reports the load states of a game run; only 204 is success (any other
// status is MOD_PLAN_STALE), the answer's body is never read.
Error SendLoadObservation(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                          const LoadObservation& observation);

}  // namespace qb::modmanager::hostcontrol
