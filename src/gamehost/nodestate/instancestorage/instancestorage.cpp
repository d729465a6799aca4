/*
 * Encodes, validates, signs and decodes the proof that ties an instance's storage binding to a
 * host and volume. Sign validates a proof, marshals it, signs those bytes behind a purpose prefix
 * and wraps bytes and signature in an envelope. Inspect goes the other way through decode, which
 * parses the fields and encodes them again. Only input that matches its own re-encoding byte for
 * byte is accepted, so each Marshal function and its reader must agree on field numbers and order.
 * Failures carry a code that CodeOf reads back.
 */
#include "gamehost/nodestate/instancestorage/instancestorage.h"

#include <algorithm>
#include <map>
#include <variant>

#include "base/crypto/ed25519.h"
#include "base/encoding/hex.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/instancestorage/volume.h"

namespace qb::gamehost::instancestorage {

namespace {

// 9007199254740991, the largest integer up to which a double holds every whole number exactly.
constexpr std::uint64_t kMax53 = (std::uint64_t{1} << 53) - 1;
// 9223372036854775807, the largest signed 64-bit value.
constexpr std::uint64_t kMax63 = (std::uint64_t{1} << 63) - 1;
// Part of the signed bytes: changing it makes every earlier signature fail to verify.
constexpr std::string_view kSigningPurpose = "quillbrook.local-instance-storage.v1";

using encoding::ByteView;
using encoding::Bytes;

// One value of a field: its bytes (wire type 2) or its number (wire type 0).
using fieldValue = std::variant<std::string, std::uint64_t>;

// The fields of one message, each at most once, numbered 1 to max. Empty or
// oversize input is a plain error of the unsafe code, not a storage failure;
// every other fault is.
Result<std::map<std::uint32_t, fieldValue>> fields(ByteView b, std::uint32_t max) {
  if (b.empty() || b.size() > MaximumProofBytes) return Fail(Error::New(std::string(CodeUnsafe)));
  std::map<std::uint32_t, fieldValue> out;
  wire::Reader reader(b);
  while (!reader.Done()) {
    auto tag = reader.ReadTag();
    // Without the duplicate test, emplace would silently keep the first value. Field order isn't
    // checked here; the comparison with the re-encoding does that.
    if (!tag || tag->number < 1 || tag->number > max || out.contains(tag->number)) return Fail(NewError(CodeUnsafe));
    if (tag->type == wire::WireType::Bytes) {
      auto value = reader.ReadLengthDelimited();
      if (!value) return Fail(NewError(CodeUnsafe));
      out.emplace(tag->number, std::string(encoding::AsText(*value)));
    } else if (tag->type == wire::WireType::Varint) {
      auto value = reader.ReadVarint();
      if (!value) return Fail(NewError(CodeUnsafe));
      out.emplace(tag->number, *value);
    } else {
      return Fail(NewError(CodeUnsafe));
    }
  }
  return out;
}

// An absent field reads as empty or zero; a field of the other wire type
// reads the same way, and the re-encoding then refuses the message.
std::string textField(const std::map<std::uint32_t, fieldValue>& f, std::uint32_t n) {
  auto it = f.find(n);
  if (it == f.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}
std::uint64_t numberField(const std::map<std::uint32_t, fieldValue>& f, std::uint32_t n) {
  auto it = f.find(n);
  if (it == f.end()) return 0;
  const auto* v = std::get_if<std::uint64_t>(&it->second);
  return v ? *v : 0;
}
// The listed fields must hold text and all others numbers. With {1, 2, 4}, a field 3 that holds
// bytes is reported. Absent fields are not.
bool hasWrongType(const std::map<std::uint32_t, fieldValue>& f, std::initializer_list<std::uint32_t> texts) {
  for (const auto& [n, v] : f) {
    const bool text = std::find(texts.begin(), texts.end(), n) != texts.end();
    if (text != std::holds_alternative<std::string>(v)) return true;
  }
  return false;
}

bool validNonce(std::string_view nonce) { return nonce.size() == 32 && encoding::IsLowerHex(nonce); }

bool inRange(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

// A time before 1970 wraps to a value above kMax63: -1 ms becomes 18446744073709551615, which
// decode refuses. Fractions of a millisecond don't survive the encoding.
void putTime(Bytes& out, std::uint32_t n, Time t) {
  wire::AppendVarintField(out, n, static_cast<std::uint64_t>(UnixMilli(t)));
}

}  // namespace

Error NewError(std::string_view code) { return Error::Typed(std::string(code), CodedError{std::string(code)}); }

std::string CodeOf(const Error& err) {
  const auto* coded = As<CodedError>(err);
  return coded ? coded->Code : std::string();
}

Error Reference::Validate() const {
  // Revision 0 is refused, which is also what an absent revision field reads as.
  if (!uuid::ValidCanonicalV7AnyVariant(InstanceID) || !uuid::ValidCanonicalV7AnyVariant(CandidateID) || !inRange(CandidateRevision, 1, kMax53)) {
    return NewError(CodeSelectionStale);
  }
  return {};
}

std::string MarkerJSON(const Binding& binding) {
  // Identifiers, a number and a digest: nothing the encoder can refuse.
  return json::Marshal(binding).value_or(std::string());
}

Bytes MarshalBinding(const Binding& b) {
  Bytes out;
  wire::AppendStringField(out, 1, b.InstanceID);
  wire::AppendStringField(out, 2, b.CandidateID);
  wire::AppendVarintField(out, 3, b.CandidateRevision);
  wire::AppendStringField(out, 4, b.VolumeDigest);
  // Written only when true, so false has a single form: the field is absent.
  if (b.ManagedModFiles) wire::AppendVarintField(out, 5, 1);
  return out;
}

Result<Binding> UnmarshalBinding(ByteView wire) {
  // Malformed wire data keeps the error from fields, while well-formed data with bad content gets
  // CodeSelectionStale below.
  auto f = QB_TRY(fields(wire, 5));
  Binding b;
  b.InstanceID = textField(f, 1);
  b.CandidateID = textField(f, 2);
  b.CandidateRevision = numberField(f, 3);
  b.VolumeDigest = textField(f, 4);
  b.ManagedModFiles = numberField(f, 5) == 1;
  if (hasWrongType(f, {1, 2, 4}) || b.Validate() || !ValidDigest(b.VolumeDigest)) {
    return Fail(NewError(CodeSelectionStale));
  }
  const Bytes canonical = MarshalBinding(b);
  // Refuses what parsing lets through, such as reordered fields or a field 5 of 0 or 2: both read
  // as false, and false is encoded without the field.
  if (!std::equal(canonical.begin(), canonical.end(), wire.begin(), wire.end())) {
    return Fail(NewError(CodeSelectionStale));
  }
  return b;
}

// These exact bytes are signed and later compared in decode, so a change of number, order or type
// here needs the same change there and breaks existing proofs.
Bytes MarshalProof(const Proof& p) {
  Bytes out;
  wire::AppendBytesField(out, 1, MarshalBinding(p.binding));
  wire::AppendStringField(out, 2, p.HostID);
  wire::AppendStringField(out, 3, p.OwnerID);
  wire::AppendStringField(out, 4, p.DeviceID);
  wire::AppendVarintField(out, 5, p.CredentialEpoch);
  wire::AppendVarintField(out, 6, p.HostKeyVersion);
  wire::AppendStringField(out, 7, p.DirectoryDigest);
  wire::AppendVarintField(out, 8, p.Sequence);
  wire::AppendVarintField(out, 9, p.TotalBytes);
  wire::AppendVarintField(out, 10, p.AvailableBytes);
  wire::AppendVarintField(out, 11, p.ReserveBytes);
  putTime(out, 12, p.ObservedAt);
  putTime(out, 13, p.ExpiresAt);
  wire::AppendStringField(out, 14, p.Nonce);
  wire::AppendStringField(out, 15, p.LegacyVolumeDigest);
  return out;
}

Error ValidateProof(const Proof& p, Time now) {
  // Shape is checked before time, so a malformed proof reports CodeUnsafe even if it has also
  // expired. AvailableBytes may be 0, but the reserve must be at least 1 and at most the total.
  const bool shaped = !p.binding.Validate() && uuid::ValidCanonicalV7AnyVariant(p.HostID) && uuid::ValidCanonicalV7AnyVariant(p.OwnerID) && uuid::ValidCanonicalV7AnyVariant(p.DeviceID) &&
                      ValidDigest(p.binding.VolumeDigest) && ValidDigest(p.DirectoryDigest) &&
                      ValidDigest(p.LegacyVolumeDigest) && validNonce(p.Nonce) &&
                      inRange(p.CredentialEpoch, 1, kMax63) && inRange(p.HostKeyVersion, 1, kMax63) &&
                      inRange(p.Sequence, 1, kMax63) && inRange(p.TotalBytes, 1, kMax53) &&
                      p.AvailableBytes <= p.TotalBytes && inRange(p.ReserveBytes, 1, p.TotalBytes);
  if (!shaped) return NewError(CodeUnsafe);
  // An observation may lie up to 5 seconds ahead of now, to allow for clock differences: with now
  // at 100 s, 105 s passes and 106 s doesn't. An expiry equal to now is already stale, while a
  // span of exactly Lifetime is allowed.
  if (p.ObservedAt > now + std::chrono::seconds(5) || p.ExpiresAt <= now || p.ExpiresAt - p.ObservedAt > Lifetime ||
      p.ExpiresAt <= p.ObservedAt) {
    return NewError(CodeSelectionStale);
  }
  return {};
}

Bytes SigningInput(ByteView proof_bytes) {
  Bytes input(kSigningPurpose.begin(), kSigningPurpose.end());
  // The purpose text holds no zero byte, so this one marks where it ends and the proof begins.
  input.push_back(0);
  input.insert(input.end(), proof_bytes.begin(), proof_bytes.end());
  return input;
}

Result<Bytes> Sign(const Proof& proof, ByteView private_key) {
  // Validated against its own ObservedAt, so the result doesn't depend on the present time. Each
  // failure in this function is reported as CodeUnavailable, whatever its cause.
  if (private_key.size() != crypto::kEd25519PrivateKeySize || ValidateProof(proof, proof.ObservedAt)) {
    return Fail(NewError(CodeUnavailable));
  }
  auto key = crypto::Ed25519PrivateKey::FromSeedAndPublic(private_key);
  if (!key) return Fail(NewError(CodeUnavailable));
  // Marshalled once, so the signed bytes and the bytes in the envelope are the same.
  const Bytes proof_bytes = MarshalProof(proof);
  auto signature = key->Sign(SigningInput(proof_bytes));
  if (!signature) return Fail(NewError(CodeUnavailable));
  Bytes out;
  wire::AppendBytesField(out, 1, proof_bytes);
  wire::AppendBytesField(out, 2, *signature);
  return out;
}

// Checks form only: the signature is tested for its length and not verified, and the ranges and
// times that ValidateProof covers are left to the caller.
Result<DecodedProof> decode(ByteView envelope) {
  auto outer = QB_TRY(fields(envelope, 2));
  DecodedProof d;
  const std::string proof_text = textField(outer, 1);
  const std::string signature = textField(outer, 2);
  auto f = QB_TRY(fields(encoding::AsBytes(proof_text), 15));
  Proof& p = d.proof;
  p.binding = QB_TRY(UnmarshalBinding(encoding::AsBytes(textField(f, 1))));
  p.HostID = textField(f, 2);
  p.OwnerID = textField(f, 3);
  p.DeviceID = textField(f, 4);
  p.CredentialEpoch = numberField(f, 5);
  p.HostKeyVersion = numberField(f, 6);
  p.DirectoryDigest = textField(f, 7);
  p.Sequence = numberField(f, 8);
  p.TotalBytes = numberField(f, 9);
  p.AvailableBytes = numberField(f, 10);
  p.ReserveBytes = numberField(f, 11);
  // Times beyond the signed 64-bit range cannot be canonical: the encoder
  // writes Unix milliseconds as a signed value.
  const std::uint64_t observed = numberField(f, 12);
  const std::uint64_t expires = numberField(f, 13);
  // Checked before the casts below, which would turn larger values into negative times.
  if (observed > kMax63 || expires > kMax63) return Fail(NewError(CodeUnsafe));
  p.ObservedAt = FromUnixMilli(static_cast<std::int64_t>(observed));
  p.ExpiresAt = FromUnixMilli(static_cast<std::int64_t>(expires));
  p.Nonce = textField(f, 14);
  p.LegacyVolumeDigest = textField(f, 15);

  d.ProofBytes.assign(proof_text.begin(), proof_text.end());
  d.Signature.assign(signature.begin(), signature.end());
  // A proof field of the wrong type was read as empty or zero, so it encodes differently here and
  // is refused; that is why only the outer fields need hasWrongType.
  const Bytes again = MarshalProof(p);
  // The envelope gets the same test as the proof inside it, which leaves one accepted encoding for
  // a given proof and signature.
  Bytes rebuilt;
  wire::AppendBytesField(rebuilt, 1, d.ProofBytes);
  wire::AppendBytesField(rebuilt, 2, d.Signature);
  if (hasWrongType(outer, {1, 2}) || again != d.ProofBytes || d.Signature.size() != crypto::kEd25519SignatureSize ||
      !std::equal(rebuilt.begin(), rebuilt.end(), envelope.begin(), envelope.end())) {
    return Fail(NewError(CodeUnsafe));
  }
  return d;
}

// Returns the proof without its signature, so a caller that has to verify it needs decode instead.
Result<Proof> Inspect(ByteView envelope) {
  auto d = QB_TRY(decode(envelope));
  return std::move(d.proof);
}

}  // namespace qb::gamehost::instancestorage
