/*
 * Reads the same JSON text twice: strictly through scanClosedTokens, for binding to a record, and
 * as a plain tree through parseJSONTree, for the canonical text that is hashed and signed.
 * signedObject derives the digest and the signing input from that tree, and verifySignedObject
 * later checks a signature against the signing input. The strict reading has to come first,
 * because the tree reading accepts repeated names and sets no depth limit.
 */
#include "gamehost/adapter/distribution/signed_object.h"

#include <chrono>
#include <limits>

#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::distribution {

namespace {

// The deepest value: the top-level value is at depth 0.
constexpr std::size_t kMaxDepth = 24;
constexpr auto kSigningSkew = std::chrono::seconds(300);

} // namespace

namespace detail {

Result<json::Value> scanClosedTokens(std::string_view wire, std::size_t limit) {
  // The size is tested before the UTF-8 check, so an overlong wire is refused without being
  // walked.
  if (wire.empty() || wire.size() > limit || !encoding::ValidUTF8(wire))
    return Fail(ErrInvalid);
  json::ReadOptions opts;
  opts.max_bytes = limit;
  // The parser gets one level of slack and NestsWithin below draws the exact line: a value at
  // depth 24 passes, one at depth 25 is refused.
  opts.max_depth = kMaxDepth + 1;
  opts.allow_duplicate_keys = false; // compared after unescaping
  opts.allow_null = false;
  // Lone surrogate escapes become U+FFFD, as a Go decoder reads them; raw
  // invalid bytes were refused above.
  opts.utf8 = json::UTF8Mode::kReplace;
  Result<json::Value> value = json::Parse(wire, opts);
  if (!value || !json::NestsWithin(*value, kMaxDepth))
    return Fail(ErrInvalid);
  return value;
}

json::DecodeOptions closedDecodeOptions() {
  json::DecodeOptions opts = json::DecodeOptions::Lenient();
  opts.refuse_unknown_keys = true;
  return opts;
}

} // namespace detail

Result<json::Value> parseJSONTree(std::string_view wire) {
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  opts.max_depth = std::numeric_limits<std::size_t>::max();
  opts.utf8 = json::UTF8Mode::kReplace;
  Result<json::Value> value = json::Parse(wire, opts);
  if (!value || !value->is_object())
    return Fail(ErrInvalid);
  return value;
}

Result<SignedObject> signedObject(std::string_view wire,
                                  std::string_view contextTag) {
  json::Value tree = QB_TRY(parseJSONTree(wire));
  // The signature is erased from a copy, so tree keeps it for Canonical. Only top-level members
  // go; a nested member named signature stays in the signed bytes.
  json::Value body = tree;
  std::erase_if(body.object(),
                [](const json::Member &m) { return m.key == "signature"; });
  Result<std::string> canonical = canonicaljson::CanonicalJSON(tree);
  Result<std::string> signed_body = canonicaljson::CanonicalJSON(body);
  if (!canonical || !signed_body)
    return Fail(Errorf("%w: canonical encoding failed", ErrInvalid));
  SignedObject out;
  out.Digest = crypto::Sha256Sum(*canonical);
  out.Canonical = std::move(*canonical);
  out.SigningInput.reserve(contextTag.size() + 1 + signed_body->size());
  out.SigningInput.append(contextTag);
  out.SigningInput.push_back('\0');
  out.SigningInput.append(*signed_body);
  return out;
}

Result<crypto::Ed25519Signature> SignatureBytes(std::string_view signature) {
  if (signature.empty())
    return Fail(ErrInvalid);
  encoding::Bytes raw =
      QB_TRY(decodeBase64(signature, crypto::kEd25519SignatureSize));
  // The array is fixed at 64 bytes, so the copy relies on decodeBase64 returning exactly the size
  // it was asked for.
  crypto::Ed25519Signature out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

Error verifySignedObject(Time signingTime, std::string_view keyID,
                         std::string_view signature, const SignedObject &object,
                         const Keyring *keyring, Time now) {
  if (keyring == nullptr || now == Time{})
    return ErrUntrusted;
  // With now at 12:00:00, a signing time of 12:05:00 passes and 12:05:01 is refused. There is no
  // lower bound, so age alone never fails here.
  if (signingTime != Time{} && signingTime > now + kSigningSkew)
    return ErrUntrusted;
  Result<crypto::Ed25519Signature> sig = SignatureBytes(signature);
  if (!sig)
    return ErrUntrusted;
  std::optional<crypto::Ed25519PublicKey> key =
      keyring->LookupDistributionKey(keyID);
  if (!key)
    return ErrUntrusted;
  if (!crypto::Ed25519Verify(*key, encoding::AsBytes(object.SigningInput),
                             *sig))
    return ErrUntrusted;
  return {};
}

} // namespace qb::gamehost::distribution
