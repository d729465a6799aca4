// The local host's trust snapshot: the table of Ed25519 keys that may sign
// mod documents, each for one purpose and, for most purposes, one signed
// object. It arrives as the trust document of the mod manager's runtime
// configuration and is parsed once, when mod management opens, against the
// journal's trust floor of the configured scope, so a start never accepts
// trust data older than data already relied on. The parsed snapshot is
// read-only and answers lookups from any thread without locking.
//
//   auto trust = QB_TRY(signing::OpenHostTrust(config.trust, config.scope, journal));
//   signing::Verifier v = signing::NewVerifier(trust, now);
#pragma once

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/trust.h"

namespace qb::modmanager::signing {

// The snapshot in document, refused with ErrInvalidValue (and no part of it
// kept) when it breaks any rule or its trust revision is below
// minimum_revision.
Result<std::shared_ptr<const ModTrust>> NewHostTrust(std::string_view document,
                                                      const domain::Decimal& minimum_revision);

// The per-scope trust watermarks ("TEST", "PRODUCTION") that only rise: the
// lowest trust revision a signature is accepted under, and the raise after a
// signature was accepted. The mod journal keeps them.
class TrustFloors {
 public:
  virtual ~TrustFloors() = default;
  virtual Result<domain::Decimal> TrustFloor(std::string_view scope) = 0;
  virtual Error RememberTrust(std::string_view scope, const Evidence& evidence) = 0;
};

// NewHostTrust under the scope's current floor; the floor's read error is
// returned as it is.
Result<std::shared_ptr<const ModTrust>> OpenHostTrust(std::string_view document, std::string_view scope,
                                                       TrustFloors& floors);

}  // namespace qb::modmanager::signing
