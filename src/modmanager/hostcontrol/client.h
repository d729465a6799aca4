// The mod manager's client of the control server's host-control mod
// endpoints: plain HTTPS exchanges made on the identity of the game host's
// control session. Nothing here keeps state or retries; every call gets the
// caller's context, an HTTP client that already carries the node's
// mutual-TLS identity, and the control endpoint of the installed credential
// pair (the control session's wss URL), whose host and port the requests go
// to over https.
//
//   Authority a = QB_TRY(hostcontrol::Lookup(ctx, &client, pair.ControlEndpoint, command, true));
//
// Every answer that does not fit its endpoint is MOD_NODE_UNAVAILABLE; the
// codes the server states explicitly reach the caller unchanged, and a
// caller's cancellation comes back as the context's own error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/ports/values.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::hostcontrol {

inline constexpr std::string_view kControlConnectPath = "/game-host-control/v1/connect";
inline constexpr std::string_view kModCommandsPath = "/game-host-control/v1/mod-commands/";
inline constexpr std::string_view kModErrorHeader = "X-QuillBrook-Mod-Error";
inline constexpr std::uint64_t kLookupResponseLimit = 8ull * 1024 * 1024;
inline constexpr Duration kLookupDeadline = std::chrono::seconds(10);
inline constexpr Duration kExchangeDeadline = std::chrono::seconds(5);

// A signed material document as the server hands it over; the callers verify
// the envelope against its reference.
struct Material {
  signing::MaterialReference Reference;
  signing::Envelope Envelope;
};
QB_JSON_FIELDS(Material, field("reference", &Material::Reference), field("envelope", &Material::Envelope));

struct WorkshopAuthority {
  bool Revoked = false;
  signing::AcquisitionBinding Expected;
  domain::ID AttemptID;
  bool ChecksRequired = false;
  std::uint64_t EventSeq = 0;
};
QB_JSON_FIELDS(WorkshopAuthority, field("revoked", &WorkshopAuthority::Revoked),
               field("expected", &WorkshopAuthority::Expected), field("attempt_id", &WorkshopAuthority::AttemptID),
               field("checks_required", &WorkshopAuthority::ChecksRequired),
               field("event_seq", &WorkshopAuthority::EventSeq));

// What a Workshop plan needs to resolve its package. The planner's candidate
// versions and dynamic native packages travel as the planner writes them;
// the planner decodes them itself.
struct WorkshopContext {
  signing::MaterialReference Integration;
  signing::MaterialReference Source;
  json::RawJSON Ruleset;
  domain::PackageIdentity Identity;
  std::vector<json::RawJSON> Candidates;
  std::vector<json::RawJSON> DynamicPackages;
  std::map<std::string, hostaccess::PackageContent> Contents;
};
QB_JSON_FIELDS(WorkshopContext, field("integration", &WorkshopContext::Integration),
               field("source", &WorkshopContext::Source), field("ruleset", &WorkshopContext::Ruleset),
               field("identity", &WorkshopContext::Identity), field("candidates", &WorkshopContext::Candidates),
               field("dynamic_packages", &WorkshopContext::DynamicPackages, omitempty),
               field("contents", &WorkshopContext::Contents));

// The control server's statement of what one mod command may do.
struct Authority {
  modwire::Binding Binding;
  ports::Principal Principal;
  ports::AccessGrant Grant;
  domain::Decimal OwnershipRevision;
  bool TakeoverConfirmed = false;
  bool ManagedModFiles = false;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::uint64_t DesiredInstanceRevision = 0;
  std::uint32_t Kind = 0;
  std::array<std::uint8_t, 32> BodySHA256{};
  std::uint32_t Minor = 0;
  modwire::Features Features;
  std::string Scope;  // "TEST" or "PRODUCTION"
  domain::Decimal TrustRevision;
  std::optional<signing::PlanExpectation> Plan;
  std::optional<WorkshopAuthority> Acquisition;
  std::vector<Material> Materials;
  std::vector<hostaccess::DynamicArtifactGrant> DynamicArtifacts;
  std::optional<hostcontrol::WorkshopContext> WorkshopContext;

  // The grants' checks (at most 32, minor at least 35 with the mirror
  // feature, no package twice, each grant valid for the scope and hosts).
  // ErrInvalidValue, modwire::CapabilityUnavailable or the grant's own error.
  Error ValidateDynamicArtifacts(const std::vector<std::string>& allowed_hosts) const;
  // The instance's mod files may be touched: managed storage or a confirmed
  // takeover.
  bool LocalModFilesAuthorized() const { return ManagedModFiles || TakeoverConfirmed; }

};
QB_JSON_FIELDS(Authority, field("binding", &Authority::Binding), field("principal", &Authority::Principal),
               field("grant", &Authority::Grant), field("ownership_revision", &Authority::OwnershipRevision),
               field("takeover_confirmed", &Authority::TakeoverConfirmed),
               field("managed_mod_files", &Authority::ManagedModFiles, omitempty),
               field("credential_epoch", &Authority::CredentialEpoch),
               field("permission_epoch", &Authority::PermissionEpoch),
               field("desired_instance_revision", &Authority::DesiredInstanceRevision),
               field("kind", &Authority::Kind), field("body_sha256", &Authority::BodySHA256),
               field("minor", &Authority::Minor), field("features", &Authority::Features),
               field("scope", &Authority::Scope), field("trust_revision", &Authority::TrustRevision),
               field("plan", &Authority::Plan, omitempty), field("acquisition", &Authority::Acquisition, omitempty),
               field("materials", &Authority::Materials, omitempty),
               field("dynamic_artifacts", &Authority::DynamicArtifacts, omitempty),
               field("workshop_context", &Authority::WorkshopContext, omitempty));

// Fetches and checks the authority of one mod command; with materials the
// server also returns the command's signed materials, and only then may the
// authority carry dynamic artifact grants. On failure the all-zero
// Authority comes back with the error.
Result<Authority> Lookup(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                         const domain::ID& command, bool materials);

// The body of Lookup's 200 answer read as the authority of command: one
// strictly decodable Authority passing Lookup's checks (the binding of
// command, a principal, a grant of the binding's instance and host, the
// revisions, management, a release scope, dynamic artifact grants only with
// materials and each grant's own checks). ErrInvalidValue or the grants'
// error otherwise; Lookup answers MOD_NODE_UNAVAILABLE for any of them.
Result<Authority> DecodeAuthority(std::string_view body, const domain::ID& command, bool materials);

// ---- the transport every endpoint shares ----

// The https URL of path on the control endpoint's host and port, when the
// endpoint is a plain wss URL of the control connect path: a host, no user
// information, no query, fragment, escape or backslash anywhere.
std::optional<std::string> ControlTarget(std::string_view control_endpoint, std::string_view path);

// The code a 409 answer states in its error header: MOD_OPERATION_CONFLICT
// or MOD_SOURCE_UNAVAILABLE exactly (surrounding white space trimmed),
// MOD_PLAN_STALE for anything else or no header.
domain::ErrorCode ConflictCode(const http::Response& response);

// The answer's Content-Type parses as a media type (http::ParseMediaType)
// that is "application/json": letter case ignored, well-formed parameters
// allowed.
bool JSONMediaType(const http::Response& response);

// The decoder of a 200 answer of the shared JSON POST exchange into its
// output record. It is handed the whole body and returns an error for a body
// that is not the answer its endpoint expects.
using AnswerDecoder = std::function<Error(std::string_view body)>;

// The shared JSON POST exchange: posts the encoded body to path under a 5 s
// deadline with redirects refused, accepts only a JSON answer of at most
// maximum bytes, turns a failure answer into its stated code when it is a
// well-formed ModError arriving with that code's status, and hands a 200
// body to decode.
Error PostEncoded(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                  std::string_view path, std::string_view encoded, std::uint64_t maximum,
                  const AnswerDecoder& decode);

// A strict decode: unknown keys at any depth refused, one value with only
// white space after it; ErrInvalidValue for anything else. out is written
// only on success.
template <class T>
Error DecodeStrict(std::string_view body, T& out) {
  Result<T> fresh = json::Unmarshal<T>(body, json::DecodeOptions::Strict());
  if (!fresh) return domain::ErrInvalidValue;
  out = std::move(*fresh);
  return {};
}

}  // namespace qb::modmanager::hostcontrol
