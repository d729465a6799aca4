/*
 * Binds a trust configuration to the stored state when a verifier is made, and refuses one that
 * would undo an earlier binding. NewVerifier decodes and validates the configuration, takes its
 * digest and runs bindConfig inside one store update, so an error leaves the stored state as it
 * was. bindConfig checks the stored record, then revision, overlap, clock and retirement wait;
 * bindManifestRoot and bindCARoot then compare the new roots with the identifiers and keys bound
 * before. The digest kept in the Verifier ties later reads to that binding.
 */
#include "gamehost/nodestate/trust/verifier.h"

#include <chrono>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/time/format.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/trust/closed_decode.h"
#include "gamehost/nodestate/trust/trust_internal.h"

namespace qb::gamehost::trust {

namespace {

// Counted in base64 characters, so the decoded certificate has at most 12,288 bytes.
constexpr std::size_t kMaxCertificateText = 16384;
// Counted from the stored change time, not from when the root to be dropped was added.
constexpr auto kRootRetirementWait = std::chrono::hours(24);

bool sameKey(const encoding::Bytes& a, const crypto::Ed25519PublicKey& b) {
  return crypto::ConstantTimeEqual(a, encoding::ByteView(b.data(), b.size()));
}

// Id and key text must both match. A root that keeps its id but has a new key therefore counts as
// dropped: bindConfig retires the id, and bindManifestRoot then refuses it as retired.
bool hasManifestRoot(const PublicConfig& config, const ManifestRoot& root) {
  return std::find(config.ManifestRoots.begin(), config.ManifestRoots.end(), root) != config.ManifestRoots.end();
}

bool hasCARoot(const PublicConfig& config, const CARoot& root) {
  return std::find(config.HostCARoots.begin(), config.HostCARoots.end(), root) != config.HostCARoots.end();
}

// Whether at least one stored root stands unchanged (same id, same text) in
// the next configuration.
bool overlapsManifest(const PublicConfig& old, const PublicConfig& next) {
  return std::any_of(old.ManifestRoots.begin(), old.ManifestRoots.end(),
                     [&](const ManifestRoot& r) { return hasManifestRoot(next, r); });
}

bool overlapsCA(const PublicConfig& old, const PublicConfig& next) {
  return std::any_of(old.HostCARoots.begin(), old.HostCARoots.end(),
                     [&](const CARoot& r) { return hasCARoot(next, r); });
}

// Makes only a missing map; one that exists keeps its entries.
template <class M>
void ensure(std::optional<M>& map) {
  if (!map) map.emplace();
}

// The host CA certificates one binding reads, each text parsed and checked
// once: the same certificate comes up for every root the binding checks
// (a parse, with its self-signature check, is most of a binding's CPU).
// Only what parsed is kept; a text that fails fails again each time.
class parsedCAs {
 public:
  Result<const crypto::Certificate*> Get(const std::string& encoded) {
    if (auto it = certs_.find(encoded); it != certs_.end()) return &it->second;
    crypto::Certificate ca = QB_TRY(parseCA(encoded));
    // The pointer stays valid while further certificates are added, because std::map does not move
    // its nodes. bindCARoot relies on this: it holds one certificate while it fetches others.
    return &certs_.emplace(encoded, std::move(ca)).first->second;
  }

 private:
  std::map<std::string, crypto::Certificate, std::less<>> certs_;
};

// Makes the same maps that bindConfig requires of a bound state, so the binding code after it can
// dereference them without a check.
void initializeMaps(State& s) {
  ensure(s.RetiredManifestRoots);
  ensure(s.RetiredCARoots);
  ensure(s.ManifestRootBindings);
  ensure(s.CARootBindings);
  ensure(s.Manifests);
  ensure(s.KeyBindings);
  ensure(s.KeyPurposes);
}

// Records the root's id and key, or refuses them. Bindings of dropped roots stay in the map, so a
// retired key cannot return under a new id, nor a bound id with a new key. Binding the same pair
// again changes nothing, which is what a restart does.
Error bindManifestRoot(State& s, const ManifestRoot& root, parsedCAs& cas) {
  for (const auto& [id, key] : *s.ManifestRootBindings) {
    if (id != root.RootID && key == root.PublicKeyEd25519) {
      return Errorf("%w: manifest root key of %q is bound to %q", ErrRollback, root.RootID, id);
    }
  }
  if (s.RetiredManifestRoots->contains(root.RootID)) {
    return Errorf("%w: manifest root %q is retired", ErrRollback, root.RootID);
  }
  // KeyPurposes has key texts as its map keys, so this lookup finds a root key that already serves
  // as a signing key.
  if (s.KeyPurposes->contains(root.PublicKeyEd25519)) {
    return Errorf("%w: manifest root %q is a manifest signing key", ErrUntrusted, root.RootID);
  }
  // Decoded because a CA certificate yields raw key bytes, not base64 text. CAs whose key is not
  // Ed25519 cannot collide and are passed over.
  encoding::Bytes key = QB_TRY(decodeBase64(root.PublicKeyEd25519, 32));
  for (const auto& [id, certificate] : *s.CARootBindings) {
    const crypto::Certificate* ca = QB_TRY(cas.Get(certificate));
    if (auto ed = ca->Ed25519Public(); ed && sameKey(key, *ed)) {
      return Errorf("%w: manifest root %q is the key of host CA %q", ErrUntrusted, root.RootID, id);
    }
  }
  if (auto it = s.ManifestRootBindings->find(root.RootID);
      it != s.ManifestRootBindings->end() && it->second != root.PublicKeyEd25519) {
    return Errorf("%w: manifest root %q is bound to another key", ErrRollback, root.RootID);
  }
  (*s.ManifestRootBindings)[root.RootID] = root.PublicKeyEd25519;
  return {};
}

// The counterpart for host CAs. Across ids it compares public keys, so a reissued certificate with
// the same key is still recognised; under one id it demands the identical certificate text.
Error bindCARoot(State& s, const CARoot& root, parsedCAs& cas) {
  const crypto::Certificate& ca = *QB_TRY(cas.Get(root.CertificateDER));
  const encoding::Bytes spki = ca.SubjectPublicKeyInfo();
  for (const auto& [id, certificate] : *s.CARootBindings) {
    if (id == root.CAID) continue;
    const crypto::Certificate* other = QB_TRY(cas.Get(certificate));
    if (other->SubjectPublicKeyInfo() == spki) {
      return Errorf("%w: host CA key of %q is bound to %q", ErrRollback, root.CAID, id);
    }
  }
  if (s.RetiredCARoots->contains(root.CAID)) return Errorf("%w: host CA %q is retired", ErrRollback, root.CAID);
  // The reverse of the check in bindManifestRoot. Both are needed, as either the CA or the
  // manifest key may be the one bound first.
  if (auto ed = ca.Ed25519Public()) {
    auto refuse = [&](std::string_view text) -> Error {
      encoding::Bytes key = QB_TRY(decodeBase64(text, 32));
      if (sameKey(key, *ed)) return Errorf("%w: host CA %q has a manifest key", ErrUntrusted, root.CAID);
      return {};
    };
    for (const auto& [id, key] : *s.ManifestRootBindings) QB_CHECK(refuse(key));
    for (const auto& [key, purpose] : *s.KeyPurposes) QB_CHECK(refuse(key));
  }
  if (auto it = s.CARootBindings->find(root.CAID);
      it != s.CARootBindings->end() && it->second != root.CertificateDER) {
    return Errorf("%w: host CA %q is bound to another certificate", ErrRollback, root.CAID);
  }
  (*s.CARootBindings)[root.CAID] = root.CertificateDER;
  return {};
}

// Whether the stored change time is a configuration change's, made when
// the clock already read at least that much: a clock behind it now was moved
// back. The first binding's stamp is not: the clock at a first start (a
// package's, before any time service synchronised) may be wrong, and is set
// right later.
bool stampedByAChange(const State& s) {
  // Written by a build that did not record it: that build never told a
  // change's stamp from the first one, and a stamp it left ahead of the
  // clock is most likely the first start's (a clock set right since), so it
  // is taken as the first start's.
  return s.ConfigChangedFrom && *s.ConfigChangedFrom != 0;
}

// "1h2m3s": how long the clock has to run to reach a time.
std::string waitText(Duration d) {
  // Rounded up, so that the clock has really passed the time once the wait is over: 1.2 seconds
  // gives "2s", and 3,600 seconds gives "1h0m0s".
  const auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  std::string out;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + std::to_string(secs % 60) + "s";
}

// Binds next (already validated, with its digest) to the stored state at now.
Error bindConfig(State& s, const PublicConfig& next, const Digest& digest, Time now, std::optional<Time>& aheadStamp) {
  // A stored version of 0 means nothing was bound yet, since validateConfig lets only version 1
  // through.
  const bool bound_before = s.Config.Version != 0;
  if (bound_before) {
    Result<Digest> stored = configDigest(s.Config);
    // A stored configuration whose canonical form is next's (the same
    // digest) is as valid as next, which was validated before: checking it
    // again would parse its certificates again to the same answer.
    const bool storedIsNext = stored && *stored == s.ConfigDigest && *stored == digest;
    if (!storedIsNext) {
      if (Error err = validateConfig(s.Config); err) return Errorf("%w: stored configuration: %w", ErrInvalid, err);
    }
    if (!stored || *stored != s.ConfigDigest) {
      return Errorf("%w: stored configuration does not match its digest", ErrInvalid);
    }
    // Without this, a missing stamp would read as a very old change and the retirement wait would
    // seem long over.
    if (s.ConfigChangedAt == Time{}) return Errorf("%w: stored configuration has no change time", ErrInvalid);
    if (!s.RetiredManifestRoots || !s.RetiredCARoots || !s.ManifestRootBindings || !s.CARootBindings ||
        !s.Manifests || !s.KeyBindings || !s.KeyPurposes) {
      return Errorf("%w: stored trust state lacks a map", ErrInvalid);
    }
    // Revisions never go down. An equal revision is a restart and must carry the same digest; a
    // higher one must keep at least one manifest root and one host CA root, so replacing a sole
    // root takes two revisions: first old and new together, then new alone.
    if (next.Revision < s.Config.Revision) {
      return Errorf("%w: configuration revision %d is below %d", ErrRollback, next.Revision, s.Config.Revision);
    }
    if (next.Revision == s.Config.Revision && digest != s.ConfigDigest) {
      return Errorf("%w: configuration revision %d has another digest", ErrRollback, next.Revision);
    }
    if (next.Revision > s.Config.Revision) {
      if (!overlapsManifest(s.Config, next)) return Errorf("%w: no manifest root is carried over", ErrRollback);
      if (!overlapsCA(s.Config, next)) return Errorf("%w: no host CA root is carried over", ErrRollback);
    }
  }
  // Must follow the check for missing maps: made earlier, empty maps would hide the loss of
  // retired roots and bindings.
  initializeMaps(s);
  // With a stamp of 12:00 and a clock at 11:00, a state whose ConfigChangedFrom is 3 is refused
  // with a wait of "1h0m0s"; one with 0 or no value has its stamp moved to 11:00, and aheadStamp
  // reports 12:00.
  if (now < s.ConfigChangedAt) {
    if (stampedByAChange(s)) {
      return Errorf("%w: clock is behind the last configuration change: the trust configuration changed at %s and "
                    "the clock reads %s (that time may come from a clock that was ahead when the change was made); "
                    "set the clock right, or, if it is right, wait %s until it passes that time",
                    ErrRollback, FormatRFC3339Nano(s.ConfigChangedAt), FormatRFC3339Nano(now),
                    waitText(s.ConfigChangedAt - now));
    }
    // The first start's clock was ahead: the stamp takes this clock's time,
    // which is still no earlier than the first binding really was.
    aheadStamp = s.ConfigChangedAt;
    s.ConfigChangedAt = now;
  }
  // Fills in the member for a state written without it; this comes after the clock check, which
  // treats missing and 0 alike.
  if (!s.ConfigChangedFrom) s.ConfigChangedFrom = 0;

  bool retired = false;
  // Going from roots A and B to B and C retires A for good: no code here removes an entry. On a
  // first binding the stored lists are empty and nothing is retired.
  for (const ManifestRoot& r : s.Config.ManifestRoots) {
    if (!hasManifestRoot(next, r)) {
      (*s.RetiredManifestRoots)[r.RootID] = true;
      retired = true;
    }
  }
  for (const CARoot& r : s.Config.HostCARoots) {
    if (!hasCARoot(next, r)) {
      (*s.RetiredCARoots)[r.CAID] = true;
      retired = true;
    }
  }
  // Measured against the previous change's stamp, so it has to run before the stamp is renewed
  // below. Exactly 24 hours after the change the drop is accepted.
  if (retired && now < s.ConfigChangedAt + kRootRetirementWait) {
    return Errorf("%w: roots may be dropped only 24 hours after the last change: the trust configuration changed at "
                  "%s and the clock reads %s; the service starts once the clock passes %s (in %s; that time may "
                  "come from a clock that was ahead when the change was made)",
                  ErrRollback, FormatRFC3339Nano(s.ConfigChangedAt), FormatRFC3339Nano(now),
                  FormatRFC3339Nano(s.ConfigChangedAt + kRootRetirementWait),
                  waitText(s.ConfigChangedAt + kRootRetirementWait - now));
  }

  // Shared by both loops, so a certificate compared with several roots is parsed once. Manifest
  // roots go first, and bindCARoot then checks the CAs against them too.
  parsedCAs cas;
  for (const ManifestRoot& r : next.ManifestRoots) QB_CHECK(bindManifestRoot(s, r, cas));
  for (const CARoot& r : next.HostCARoots) QB_CHECK(bindCARoot(s, r, cas));

  // From revision 3 to 4 this stores 3 and the current time; a first binding stores 0. A restart
  // with the same revision keeps the old stamp, so restarting does not prolong the retirement
  // wait.
  if (next.Revision != s.Config.Revision) {
    s.ConfigChangedFrom = s.Config.Revision;
    s.ConfigChangedAt = now;
  }
  s.Config = next;
  s.ConfigDigest = digest;
  return {};
}

}  // namespace

// The digest covers the decoded values in canonical form, so spacing or member order in the
// supplied JSON does not alter it.
Result<Digest> configDigest(const PublicConfig& config) {
  std::string canonical = QB_TRY(canonicaljson::CanonicalJSON(config));
  return crypto::Sha256Sum(canonical);
}

// The length is checked before decoding, which bounds the work spent on oversized text.
Result<crypto::Certificate> parseCA(std::string_view encoded) {
  if (encoded.empty() || encoded.size() > kMaxCertificateText) {
    return Fail(Errorf("%w: host CA certificate text is %d characters, not 1 to %d", ErrInvalid, encoded.size(),
                       kMaxCertificateText));
  }
  encoding::Bytes der = QB_TRY(decodeBase64(encoded, -1));
  Result<crypto::Certificate> ca = crypto::Certificate::ParseDER(der);
  if (!ca) return Fail(Errorf("%w: host CA certificate: %w", ErrInvalid, ca.error()));
  if (!ca->IsCA()) return Fail(Errorf("%w: host CA certificate is not a CA", ErrInvalid));
  // A certificate without a key usage extension is refused as well, not taken as unrestricted.
  std::optional<unsigned> usage = ca->KeyUsage();
  if (!usage || (*usage & crypto::kKeyUsageKeyCertSign) == 0) {
    return Fail(Errorf("%w: host CA certificate may not sign certificates", ErrInvalid));
  }
  // Equal names alone prove little; the signature check below shows that the certificate's own key
  // signed it.
  if (ca->RawSubject() != ca->RawIssuer()) return Fail(Errorf("%w: host CA certificate is not self-issued", ErrInvalid));
  if (Error err = ca->CheckSignatureFrom(*ca); err) {
    return Fail(Errorf("%w: host CA certificate is not self-signed: %w", ErrInvalid, err));
  }
  return ca;
}

Error validateConfig(const PublicConfig& config) {
  if (config.Version != 1) return Errorf("%w: configuration version is not 1", ErrInvalid);
  if (config.Revision <= 0) return Errorf("%w: configuration revision is not positive", ErrInvalid);
  if (config.ManifestRoots.empty() || config.ManifestRoots.size() > 2) {
    return Errorf("%w: configuration has %d manifest roots, not 1 or 2", ErrInvalid, config.ManifestRoots.size());
  }
  if (config.HostCARoots.empty() || config.HostCARoots.size() > 2) {
    return Errorf("%w: configuration has %d host CA roots, not 1 or 2", ErrInvalid, config.HostCARoots.size());
  }
  // Holds decoded keys, so repeats are found by key bytes, and the CA loop can compare its Ed25519
  // keys with them.
  std::vector<encoding::Bytes> root_keys;
  std::set<std::string> ids;
  for (const ManifestRoot& r : config.ManifestRoots) {
    Result<encoding::Bytes> key = decodeBase64(r.PublicKeyEd25519, 32);
    if (!key) return Errorf("%w: manifest root key: %w", ErrInvalid, key.error());
    if (!stableID(r.RootID)) return Errorf("%w: manifest root id %q is not a stable identifier", ErrInvalid, r.RootID);
    if (!ids.insert(r.RootID).second) return Errorf("%w: manifest root id %q repeats", ErrInvalid, r.RootID);
    if (std::find(root_keys.begin(), root_keys.end(), *key) != root_keys.end()) {
      return Errorf("%w: manifest root key of %q repeats", ErrInvalid, r.RootID);
    }
    root_keys.push_back(std::move(*key));
  }
  // Ids are unique within one kind only: a manifest root and a host CA may share an id.
  ids.clear();
  std::vector<encoding::Bytes> spkis;
  for (const CARoot& r : config.HostCARoots) {
    crypto::Certificate ca = QB_TRY(parseCA(r.CertificateDER));
    if (!stableID(r.CAID)) return Errorf("%w: host CA id %q is not a stable identifier", ErrInvalid, r.CAID);
    if (!ids.insert(r.CAID).second) return Errorf("%w: host CA id %q repeats", ErrInvalid, r.CAID);
    encoding::Bytes spki = ca.SubjectPublicKeyInfo();
    if (std::find(spkis.begin(), spkis.end(), spki) != spkis.end()) {
      return Errorf("%w: host CA key of %q repeats", ErrInvalid, r.CAID);
    }
    spkis.push_back(std::move(spki));
    if (auto ed = ca.Ed25519Public()) {
      for (const encoding::Bytes& key : root_keys) {
        if (sameKey(key, *ed)) return Errorf("%w: host CA %q has a manifest root key", ErrInvalid, r.CAID);
      }
    }
  }
  // Called only for their errors; the URLs themselves are not kept.
  QB_CHECK(endpointURL(config.ControlEndpoint));
  QB_CHECK(endpointURL(config.TransferEndpoint));
  if (config.ControlEndpoint == config.TransferEndpoint) {
    return Errorf("%w: control and transfer endpoints are equal", ErrInvalid);
  }
  return {};
}

// Refuses a state that was never bound, and one that a later NewVerifier on the same store bound
// to another configuration: the older verifier's digest no longer matches.
Error Verifier::current(const State& state) const {
  if (!store_ || state.Config.Version != 1 || state.ConfigDigest != configDigest_) {
    return Errorf("%w: trust state is bound to another configuration", ErrRollback);
  }
  return {};
}

Result<PublicConfig> Verifier::CurrentConfig(const Context& ctx) const {
  if (!store_) return Fail(Errorf("%w: no verifier", ErrInvalid));
  PublicConfig out;
  QB_CHECK(store_->Read(ctx, [&](const State& s) -> Error {
    QB_CHECK(current(s));
    // Copied out during the read, because the state is only lent to the callback; a failed check
    // returns the error and no configuration.
    out = s.Config;
    return {};
  }));
  return out;
}

Result<Verifier> NewVerifier(const Context& ctx, std::string_view config_json, std::shared_ptr<AtomicStore> store,
                             Time now) {
  if (!store) return Fail(Errorf("%w: no trust store", ErrInvalid));
  // A zero time would be stored as the change time, and the next start would reject the state for
  // having none.
  if (now == Time{}) return Fail(Errorf("%w: no time", ErrInvalid));
  PublicConfig config;
  QB_CHECK(decodeClosed(config_json, config));
  QB_CHECK(validateConfig(config));
  Result<Digest> digest = configDigest(config);
  if (!digest) return Fail(Errorf("%w: configuration digest: %w", ErrInvalid, digest.error()));
  std::optional<Time> aheadStamp;
  QB_CHECK(store->Update(ctx, [&](State& s) -> Error {
    // Cleared at the start of the callback, so that a repeated run could not report a stamp from
    // the run before.
    aheadStamp.reset();
    return bindConfig(s, config, *digest, now, aheadStamp);
  }));
  return Verifier(std::move(store), *digest, aheadStamp);
}

}  // namespace qb::gamehost::trust
