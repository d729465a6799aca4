// The verifier of signed mod documents: a trust lookup and a clock. Every
// typed verification runs the same order: the envelope's body checks, the
// closed decoding of the canonical body, the record's own checks and its
// match against what the caller expects, then the key lookup, the windows
// and revisions, and the Ed25519 signature. Every refusal is ErrUntrusted;
// only the context's cancellation or deadline comes back as itself, so a
// caller can tell a shutdown from a forgery.
//
//   signing::Verifier v = signing::NewVerifier(trust, [&] { return TruncateMicro(clock.Now()); });
//   auto [plan, evidence] = QB_TRY(v.VerifyPlan(ctx, envelope, expectation, floor));
//   QB_CHECK(journal.RememberTrust(scope, evidence));
//
// A Verifier is immutable and may be shared by any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/plan.h"
#include "modmanager/signing/trust.h"
#include "modmanager/wire/commands.h"

namespace qb::modmanager::signing {

// The verification clock. It must read UTC truncated to whole microseconds;
// any other reading fails the time rule and refuses every verification.
using NowFunc = std::function<Time()>;

// t truncated to whole microseconds, as the verification clock must read.
Time TruncateMicro(Time t);

class Verifier {
 public:
  Verifier() = default;
  // documents checks the integration documents of materials; without it
  // every material is refused.
  Verifier(std::shared_ptr<const ModTrust> trust, NowFunc now,
           std::shared_ptr<const DocumentValidator> documents = nullptr)
      : trust_(std::move(trust)), now_(std::move(now)), documents_(std::move(documents)) {}

  // A plan authorization that matches expected in every field, signed for
  // "MOD_PLAN_V1" under a key whose trust revision is at least
  // minimum_trust.
  Result<Verified<PlanAuthorization>> VerifyPlan(const Context& ctx, const Envelope& e,
                                                 const PlanExpectation& expected,
                                                 const domain::Decimal& minimum_trust) const;
  // A recovery authorization for exactly expected, whose header revision is
  // the caller's recovery revision.
  Result<Verified<RecoveryAuthorization>> VerifyRecovery(const Context& ctx, const Envelope& e,
                                                         const RecoveryBinding& expected,
                                                         const domain::Decimal& revision,
                                                         const domain::Decimal& minimum_trust) const;

  // The material expected names, of its purpose, with its document's
  // canonical digest.
  Result<VerifiedMaterial> VerifyMaterial(const Context& ctx, const Envelope& e, const MaterialReference& expected,
                                          const domain::Decimal& minimum_trust) const;
  Result<Verified<NativeRecoveryAuthorization>> VerifyNativeRecovery(const Context& ctx, const Envelope& e,
                                                                     const NativeRecoveryBinding& expected,
                                                                     const domain::Decimal& minimum_trust) const;
  Result<Verified<AcquisitionAuthorization>> VerifyAcquisition(const Context& ctx, const Envelope& e,
                                                               const AcquisitionBinding& expected,
                                                               const domain::Decimal& minimum_trust) const;

  // The signed authorization inside a command, after the command's wire
  // binding was matched to the signed scope the caller expects. Each
  // mismatch is ErrUntrusted, found before any signature work; then the
  // typed verification's result is returned as it is.
  Result<Verified<PlanAuthorization>> VerifyApplyCommand(const Context& ctx, const modwire::Command& command,
                                                         const PlanExpectation& expected,
                                                         const domain::Decimal& minimum_trust) const;
  Result<Verified<RecoveryAuthorization>> VerifyRecoveryCommand(const Context& ctx, const modwire::Command& command,
                                                                const RecoveryBinding& expected,
                                                                const domain::Decimal& revision,
                                                                const domain::Decimal& minimum_trust) const;
  Result<Verified<NativeRecoveryAuthorization>> VerifyNativeRecoveryCommand(
      const Context& ctx, const modwire::NativeRecoveryCommand& command, const NativeRecoveryBinding& expected,
      const domain::Decimal& minimum_trust) const;
  Result<Verified<AcquisitionAuthorization>> VerifyAcquisitionCommand(const Context& ctx,
                                                                      const modwire::Command& command,
                                                                      const AcquisitionBinding& expected,
                                                                      const domain::Decimal& minimum_trust) const;

  // Package-internal: the shared last step of every typed verification.
  Result<Evidence> verify(const Context& ctx, const Envelope& e, std::string_view canonical, const Header& h,
                          const domain::Decimal& minimum_trust) const;

 private:
  std::shared_ptr<const ModTrust> trust_;
  NowFunc now_;
  std::shared_ptr<const DocumentValidator> documents_;
};

Verifier NewVerifier(std::shared_ptr<const ModTrust> trust, NowFunc now,
                     std::shared_ptr<const DocumentValidator> documents = nullptr);

}  // namespace qb::modmanager::signing
