// The game host's root of trust. A public trust configuration fixed at build
// time names the manifest roots (Ed25519 keys that sign trust manifests), the
// host CA roots and the control and transfer endpoint policies; NewVerifier
// decodes it closed, checks it and binds it to the persisted trust State,
// whose roots only move forward: a newer revision keeps at least one root of
// each kind, drops roots no sooner than 24 hours after the last change, and a
// dropped root never comes back. Every operation runs as one update of the
// store, so a Verifier holds no lock and may be used from any thread.
//
//   auto verifier = QB_TRY(trust::NewVerifier(ctx, config_json, store, clock.Now()));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/trust/credential.h"
#include "gamehost/nodestate/trust/errors.h"
#include "gamehost/nodestate/trust/state.h"
#include "gamehost/nodestate/trust/store.h"

namespace qb::gamehost::trust {

struct ModSource;

// Immutable once made; copies share the store. A default-made Verifier
// (none opened) fails every operation with ErrInvalid.
class Verifier {
 public:
  Verifier() = default;

  // The configuration the state is bound to, read inside an update of the
  // store; ErrRollback when the state has since been bound to another one.
  Result<PublicConfig> CurrentConfig(const Context& ctx) const;

  const Digest& ConfigDigest() const { return configDigest_; }

  // Whether this verifier was opened by NewVerifier.
  bool Opened() const { return store_ != nullptr; }

  // When the binding found the first start's stamp ahead of its clock (a
  // clock wrong at install and set right since), the time the stamp held;
  // the state holds the binding's time now. For the opener to log.
  const std::optional<Time>& AheadStamp() const { return aheadStamp_; }

  // Accepts a trust manifest fetched under pathPurpose whose keys will serve
  // consumePurpose (both must be its purpose) if it verifies at now against
  // the bound manifest roots and its revision does not fall; then binds its
  // key ids and keys for good. Nothing is stored on failure.
  Error AcceptManifest(const Context& ctx, std::string_view wire, std::string_view pathPurpose,
                       std::string_view consumePurpose, Time now) const;

  // The key keyID names for purpose, verifying the stored manifest again at
  // now; only an ACTIVE key inside its window is handed out (else
  // ErrUntrusted).
  Result<crypto::Ed25519PublicKey> LookupKey(const Context& ctx, std::string_view purpose, std::string_view keyID,
                                             Time now) const;

  // Checks a host credential bundle: its version, host, node and epoch
  // against the expected claims, its endpoints against the bound policies
  // (ErrUntrusted joined with ErrEndpointMismatch), the control chain with
  // options and the transfer chain with the purpose TRANSFER, and that the
  // two leaves are a matching pair that expires at expires_at. The expected
  // purpose must be CONTROL or LOCAL_CONTROL.
  Result<VerifiedBundle> VerifyBundle(const Context& ctx, std::string_view wire,
                                      const CertificateOptions& options) const;

  // Checks one chain (leaf first, canonical base64 of DER) against the
  // bound host CA roots: the leaf holds the node key, exactly the usages of
  // a client certificate of the expected purpose and exactly the expected
  // claims, and is valid at options.Now (else ErrUntrusted, joined with
  // ErrCertificateExpired or ErrCertificateNotYetValid).
  Result<VerifiedCertificate> VerifyCertificate(const Context& ctx, const std::vector<std::string>& chain,
                                                const CertificateOptions& options) const;

  // The claims a chain's own leaf carries, once the chain verifies against
  // them.
  Result<Claims> InspectLeafClaims(const Context& ctx, const std::vector<std::string>& chain,
                                   crypto::ByteView nodePublicKey, Time now) const;

  // Accepts the signed mod source descriptor wire for sourceID at now: signed
  // by an ACTIVE key of the stored mod_source manifest inside its window,
  // and not below the source's watermark (the same revision only with the
  // same digest). Then moves the watermark. Nothing is stored on failure.
  Result<ModSource> AcceptModSource(const Context& ctx, std::string_view wire, std::string_view sourceID,
                                    Time now) const;

 private:
  friend Result<Verifier> NewVerifier(const Context& ctx, std::string_view config_json,
                                      std::shared_ptr<AtomicStore> store, Time now);
  Verifier(std::shared_ptr<AtomicStore> store, const Digest& digest, std::optional<Time> aheadStamp)
      : store_(std::move(store)), configDigest_(digest), aheadStamp_(aheadStamp) {}

  // ErrRollback unless state is bound to this verifier's configuration;
  // every operation that reads the state calls it first, inside the update.
  Error current(const State& state) const;

  std::shared_ptr<AtomicStore> store_;
  Digest configDigest_{};
  std::optional<Time> aheadStamp_;
};

// Decodes config_json (the configuration's JSON, not its base64) closed,
// validates it and binds it to the stored state at now, in one update of
// store. ErrInvalid for a malformed configuration, a damaged stored state, a
// missing store or a zero time; ErrRollback for a step back or a break in
// root continuity; ErrUntrusted for a root key that is also a signing key or
// a CA key. A clock behind the stored change time is ErrRollback (naming
// both times and the wait) when that time is a configuration change's; when
// it is the first start's stamp it is taken for a clock that was ahead then,
// and the stamp is set to now (AheadStamp says so). Errors of the store
// itself come back unchanged.
Result<Verifier> NewVerifier(const Context& ctx, std::string_view config_json, std::shared_ptr<AtomicStore> store,
                             Time now);

// Nothing when endpoint is, byte for byte, the one URL policy allows;
// ErrInvalid for a policy that allows none, ErrUntrusted for another URL.
Error ValidateEndpoint(std::string_view endpoint, const EndpointPolicy& policy);

}  // namespace qb::gamehost::trust
