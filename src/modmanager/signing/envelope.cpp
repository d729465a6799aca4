/*
 * Carries the steps that signature checks share. detail::body comes first: it tests the envelope's
 * purpose, key id, sizes and digest and returns the canonical text. Verifier::verify then takes
 * that text and the document's header, looks up the key's trust record, compares revisions and
 * time windows and checks the Ed25519 signature over the preimage. It works on the canonical text
 * it is given and does not read the envelope's Body, so the caller has to pass the text that
 * belongs to it.
 */
#include "modmanager/signing/envelope.h"

#include <chrono>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {

namespace {

// Every signature starts from these bytes, line feed included; changing one of them makes all
// existing signatures fail.
constexpr std::string_view kSignatureTag = "QuillBrook.ModSignature.V1\n";

// The context's own error once it has ended, so that a shutdown is never
// reported as a forgery.
Error ended(const Context& ctx) { return ctx.Err(); }

}  // namespace

bool validTime(Time t) {
  if (t == Time{}) return false;
  // floor rounds towards the past for times before 1970 too, so the last moment of a year is not
  // counted to the next.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const int year = static_cast<int>(std::chrono::year_month_day(days).year());
  if (year < 1 || year > 9999) return false;
  // The count is in nanoseconds. A fraction of .1234567 seconds leaves 700 and is refused; .123456
  // leaves 0.
  return t.time_since_epoch().count() % 1000 == 0;
}

domain::Digest digest(std::string_view encoded) {
  crypto::Sha256Digest d = crypto::Sha256Sum(encoded);
  return domain::Digest(encoding::HexEncode(encoding::ByteView(d)));
}


std::string preimage(std::string_view purpose, std::string_view key_id, std::string_view canonical) {
  std::string out;
  // The 2 stands for the line feeds after purpose and key id; the tag brings its own.
  out.reserve(kSignatureTag.size() + purpose.size() + key_id.size() + canonical.size() + 2);
  out += kSignatureTag;
  out += purpose;
  out += '\n';
  out += key_id;
  out += '\n';
  out += canonical;
  return out;
}

Error Header::validate() const {
  if (ID.Validate() || Revision.Validate() || !validTime(IssuedAt) || !validTime(ExpiresAt) ||
      !(IssuedAt < ExpiresAt)) {
    return domain::ErrInvalidValue;
  }
  return {};
}

namespace detail {

bool atLeastOne(const domain::Decimal& d) {
  Result<std::uint64_t> v = d.Uint64();
  return v && *v >= 1;
}

Result<std::string> body(const Envelope& e, std::string_view expected, std::int64_t maximum) {
  // Known() is asked as well as equality, so a purpose outside the known set is refused even when
  // the caller expects that very text.
  if (!ModSignaturePurpose(std::string(expected)).Known() || e.Purpose != expected) return Fail(ErrUntrusted);
  if (!modwire::ValidKeyID(e.KeyID) || e.Signature.size() != crypto::kEd25519SignatureSize) return Fail(ErrUntrusted);
  // maximum is tested before the cast, which would turn a negative limit into a huge one.
  if (e.Body.empty() || maximum < 1 || e.Body.size() > static_cast<std::uint64_t>(maximum)) {
    return Fail(ErrUntrusted);
  }
  // Hashes the body as sent, so altered bytes are refused before they are parsed. The text
  // returned may still differ from them in white space, key order or escapes.
  if (crypto::Sha256Sum(encoding::ByteView(e.Body)) != e.BodySHA256) return Fail(ErrUntrusted);
  Result<std::string> canonical = CanonicalJSON(encoding::AsText(e.Body), maximum);
  if (!canonical) return Fail(ErrUntrusted);
  return canonical;
}

}  // namespace detail

Time TruncateMicro(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

Verifier NewVerifier(std::shared_ptr<const ModTrust> trust, NowFunc now,
                     std::shared_ptr<const DocumentValidator> documents) {
  return Verifier(std::move(trust), std::move(now), std::move(documents));
}

Result<Evidence> Verifier::verify(const Context& ctx, const Envelope& e, std::string_view canonical, const Header& h,
                                  const domain::Decimal& minimum_trust) const {
  if (Error err = ended(ctx)) return Fail(err);
  if (!trust_ || !now_) return Fail(ErrUntrusted);
  // Also what allows h.Revision and minimum_trust to be dereferenced further down.
  if (h.validate() || minimum_trust.Validate()) return Fail(ErrUntrusted);
  const ModTrustQuery query{ModSignaturePurpose(e.Purpose), e.KeyID, h.ID.String()};
  Result<ModTrustRecord> found = trust_->LookupModTrust(ctx, query);
  if (!found) {
    // A lookup can fail because the context ended; that is reported as such and not as a bad
    // signature.
    if (Error err = ended(ctx)) return Fail(err);
    return Fail(ErrUntrusted);
  }
  if (Error err = ended(ctx)) return Fail(err);
  // Read once and after the lookup, so time spent waiting counts towards expiry and both window
  // tests see the same instant.
  const Time now = now_();
  const ModTrustRecord& r = *found;
  // The record must repeat the query it answers; one for another purpose, key or object is not
  // used.
  if (!(r.Query == query) || r.PublicKey.size() != crypto::kEd25519PublicKeySize) return Fail(ErrUntrusted);
  if (r.KeyRevoked || r.ObjectRevoked) return Fail(ErrUntrusted);
  if (!validTime(r.NotBefore) || !validTime(r.NotAfter) || !(r.NotBefore < r.NotAfter)) return Fail(ErrUntrusted);
  Result<std::uint64_t> minimum_revision = r.MinimumRevision.Uint64();
  Result<std::uint64_t> trust_revision = r.TrustRevision.Uint64();
  if (!minimum_revision || !trust_revision) return Fail(ErrUntrusted);
  // Two separate floors: the record's for the document and the caller's for the record. Equal
  // values pass.
  if (*h.Revision.Uint64() < *minimum_revision || *trust_revision < *minimum_trust.Uint64()) {
    return Fail(ErrUntrusted);
  }
  if (!validTime(now) || now < h.IssuedAt || !(now < h.ExpiresAt)) return Fail(ErrUntrusted);
  // The document's whole window has to lie inside the key's, not just the present moment; touching
  // edges pass.
  if (h.IssuedAt < r.NotBefore || h.ExpiresAt > r.NotAfter) return Fail(ErrUntrusted);
  const std::string signed_text = preimage(e.Purpose, e.KeyID, canonical);
  if (!crypto::Ed25519Verify(encoding::ByteView(r.PublicKey), encoding::AsBytes(signed_text),
                             encoding::ByteView(e.Signature))) {
    return Fail(ErrUntrusted);
  }
  return Evidence{ModSignaturePurpose(e.Purpose), e.KeyID, h, digest(canonical), r.TrustRevision};
}

}  // namespace qb::modmanager::signing
