// The control server's answers to the mod host-control client, each body
// through the decoder its endpoint reads it with, and the records an
// authority carries on through the planner's decoders; the same bytes also
// go to those decoders directly, as the plan documents and commands they
// read arrive inside signed materials:
//   - Lookup's authority (with and without materials), its Workshop
//     context's candidate versions and dynamic native packages;
//   - the native application's begin answer, event acknowledgement and
//     recovery authority;
//   - the game update proof and the Workshop preflight's snapshot, against
//     the request and submission of the client tests;
//   - the planner's candidates, dynamic native packages, plan documents and
//     plan commands.
// No crash; what is read holds the checks its decoder promises; an
// authority read without materials is read with them too; an authority, and
// a plan document that encodes, read again from their own encoding read the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/hostcontrol/updates.h"
#include "modmanager/hostcontrol/workshop.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/plan.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using namespace qb::modmanager::hostcontrol;

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

// The identities of the client tests' answers, which the seeds are.
constexpr std::string_view kHost = "018f3a4e-7b1c-7d2e-9f00-000000000001";
constexpr std::string_view kInstance = "018f3a4e-7b1c-7d2e-9f00-000000000002";
constexpr std::string_view kCommand = "018f3a4e-7b1c-7d2e-9f00-000000000003";
constexpr std::string_view kOperation = "018f3a4e-7b1c-7d2e-9f00-000000000004";
constexpr std::string_view kAttempt = "018f3a4e-7b1c-7d2e-9f00-000000000020";

const domain::ID& command() {
  static const domain::ID id{std::string(kCommand)};
  return id;
}

const GameUpdateProofRequest& proofRequest() {
  static const GameUpdateProofRequest r{.CommandID = std::string(kCommand),
                                        .InstanceID = std::string(kInstance),
                                        .ReleaseID = std::string(kOperation),
                                        .Generation = domain::NewDecimal(3).value(),
                                        .SetSHA256 = std::string(64, 'a')};
  return r;
}

const WorkshopPreflightSubmission& submission() {
  static const WorkshopPreflightSubmission s = [] {
    WorkshopPreflightSubmission out;
    WorkshopPlanEvidence& e = out.Evidence;
    e.Binding = {.HostID = std::string(kHost), .InstanceID = std::string(kInstance), .CommandID = std::string(kCommand),
                 .OperationID = std::string(kOperation), .Attempt = 1, .CommandSequence = 3};
    e.AttemptID = std::string(kAttempt);
    e.Manifest = "77";
    return out;
  }();
  return s;
}

void carried(const Authority& a) {
  if (!a.WorkshopContext) return;
  for (const json::RawJSON& raw : a.WorkshopContext->Candidates) {
    planner::Candidate c;
    (void)planner::DecodeCandidate(raw.text, c);
  }
  for (const json::RawJSON& raw : a.WorkshopContext->DynamicPackages) {
    planner::DynamicNativePackage p;
    (void)planner::DecodeDynamicNativePackage(raw.text, p);
  }
}

void authority(std::string_view body) {
  Result<Authority> with = DecodeAuthority(body, command(), true);
  Result<Authority> without = DecodeAuthority(body, command(), false);
  if (without && !with) fault("an authority read without materials is refused with them", with.error());
  if (!with) return;
  const Authority& a = *with;
  if (a.Binding.CommandID != command() || a.DesiredInstanceRevision < 1 || !a.Features.Management ||
      (a.Scope != "TEST" && a.Scope != "PRODUCTION") || a.DynamicArtifacts.size() > 32 ||
      a.Grant.Context.InstanceID != a.Binding.InstanceID || a.Grant.Context.HostID != a.Binding.HostID) {
    fault("an authority read past its checks");
  }
  if (without && !without->DynamicArtifacts.empty()) fault("dynamic artifacts read without materials");
  Result<std::string> encoded = json::Marshal(a);
  if (!encoded) fault("a read authority does not encode", encoded.error());
  Result<Authority> again = DecodeAuthority(*encoded, command(), true);
  if (!again) fault("an authority's own encoding does not read", again.error());
  Result<std::string> twice = json::Marshal(*again);
  if (!twice || *twice != *encoded) fault("an authority's own encoding reads as another");
  carried(a);
}

void native(std::string_view body) {
  NativeBeginResponse begin;
  if (!DecodeNativeBeginAnswer(body, begin) && (begin.Validate() || begin.EventSeq.String() != "0")) {
    fault("a begin answer read past its checks");
  }
  NativeEventAck ack;
  if (!DecodeNativeEventAck(body, ack) && ack.Validate()) fault("an acknowledgement read past its checks");
  NativeRecoveryAuthority recovery;
  if (!DecodeNativeRecoveryAuthority(body, recovery) && (recovery.Validate() || recovery.Minor < 32)) {
    fault("a recovery authority read past its checks");
  }
}

void proof(std::string_view body) {
  Result<GameUpdateProof> p = DecodeGameUpdateProof(body, proofRequest());
  if (!p) {
    if (!Is(p.error(), domain::ErrInvalidValue)) fault("a proof refusal that is not ErrInvalidValue", p.error());
    return;
  }
  if (!(p->Request == proofRequest()) || p->Materials.size() < 2 || p->Materials.size() > 9 ||
      p->CredentialEpoch < 1 || p->PermissionEpoch < 1 || (p->Scope != "TEST" && p->Scope != "PRODUCTION")) {
    fault("a proof read past its checks");
  }
}

void preflight(std::string_view body) {
  Result<ports::WorkshopSnapshot> s = DecodeWorkshopPreflightAnswer(body, submission());
  if (!s) {
    if (!Is(s.error(), domain::ErrInvalidValue) && !domain::HasCode(s.error(), domain::CodeOperationConflict)) {
      fault("a preflight refusal that is neither a broken answer nor a conflict", s.error());
    }
    return;
  }
  const WorkshopPlanEvidence& e = submission().Evidence;
  if (s->ID.String() != e.Binding.OperationID.String() || s->AttemptID.String() != e.AttemptID.String() ||
      s->ContentRevision != e.Manifest) {
    fault("a snapshot of another operation was read as the submission's");
  }
}

void planned(std::string_view bytes) {
  planner::Candidate c;
  (void)planner::DecodeCandidate(bytes, c);
  planner::DynamicNativePackage p;
  if (!planner::DecodeDynamicNativePackage(bytes, p) && p.OutputProfile && !p.OutputProfile->is_object()) {
    fault("a dynamic package's output profile that is not an object");
  }
  if (Result<planner::PlanDocument> doc = planner::DecodePlanDocument(bytes)) {
    // (A bare null reads as an empty document, which does not encode: the
    // plan reader refuses it on its own checks.)
    if (Result<std::string> encoded = planner::EncodePlanDocument(*doc)) {
      Result<planner::PlanDocument> again = planner::DecodePlanDocument(*encoded);
      if (!again) fault("a plan document's own encoding does not read", again.error());
      Result<std::string> twice = planner::EncodePlanDocument(*again);
      if (!twice || *twice != *encoded) fault("a plan document's own encoding reads as another");
    }
  }
  (void)planner::ParsePlanCommand(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lookup takes up to 8 MiB; a mutated input past 1 MiB adds nothing but time.
  if (size > (1 << 20)) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  authority(body);
  native(body);
  proof(body);
  preflight(body);
  planned(body);
  return 0;
}
