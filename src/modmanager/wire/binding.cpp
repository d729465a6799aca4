/*
 * Validates the identities that tie a command to its host, instance and operation, and converts
 * bindings and signed authorizations to and from their wire form. The encoders write what they are
 * given without checking it, so validating first is the caller's task. The decoders differ: a
 * binding is validated as it is read, whereas an authorization gets only a digest length check,
 * because its full check needs the purpose the caller expects.
 */
#include "modmanager/wire/binding.h"

#include <algorithm>
#include <charconv>

#include "base/crypto/sha256.h"
#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

namespace {

using domain::ErrInvalidValue;

constexpr std::uint64_t kMaxCounter = kMaxBounded;

bool keyIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool knownPurpose(std::string_view p) {
  return p == PurposePlan || p == PurposeRecovery || p == PurposeNativeRecovery || p == PurposeWorkshopAcquisition;
}

}  // namespace

// Scanned by hand: the pattern is simple enough, and the check runs on
// every signed command.
bool ValidKeyID(std::string_view id) {
  // The first character must be a letter or digit; the punctuation is allowed only after it. The
  // empty case has to return first, since both front and the begin + 1 below need at least one
  // character.
  if (id.empty() || id.size() > 128 || !keyIDChar(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return keyIDChar(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool ValidSteamID(std::string_view text) {
  // Refusing a leading zero gives each number a single spelling, so ids can be compared as text;
  // it also rules out "0". 20 digits is the length of the largest 64-bit value.
  if (text.empty() || text.size() > 20 || text[0] == '0') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must succeed and consume the whole text. 18446744073709551615 passes, the next number
  // up has 20 digits too but overflows, and "12a" stops before the end.
  return ec == std::errc() && end == text.data() + text.size() && v != 0;
}

Error WorkshopTarget::Validate() const {
  // The manifest is optional: empty is accepted, but a given one must be a valid id. Whatever term
  // fails, the caller gets the same error.
  if (SourceID.Validate() || SourceRevision.Validate() || ObservationVersion.Validate() ||
      !domain::ValidSteamAppID(AppID) || !ValidSteamID(ItemID) || (!Manifest.empty() && !ValidSteamID(Manifest))) {
    return ErrInvalidValue;
  }
  return {};
}

Error Binding::Validate() const {
  for (const domain::ID* id : {&HostID, &InstanceID, &CommandID, &OperationID}) QB_CHECK(id->Validate());
  // Both counters start at 1, so a field left at zero is caught here.
  if (Attempt < 1 || Attempt > kMaxCounter || CommandSequence < 1 || CommandSequence > kMaxCounter) {
    return ErrInvalidValue;
  }
  return {};
}

Error NativeRecoveryBinding::Validate() const {
  for (const domain::ID* id : {&HostID, &InstanceID, &CommandID, &ApplicationID, &StartCommandID, &RecoveryJobID}) {
    QB_CHECK(id->Validate());
  }
  if (Attempt < 1 || Attempt > kMaxCounter || CommandSequence < 1 || CommandSequence > kMaxCounter) {
    return ErrInvalidValue;
  }
  return {};
}

Error NativeApplicationBinding::Validate() const {
  for (const domain::ID* id : {&AccountID, &HostID, &InstanceID, &StartCommandID, &ApplicationID}) {
    QB_CHECK(id->Validate());
  }
  QB_CHECK(PreparedGeneration.Validate());
  QB_CHECK(SetSHA256.Validate());
  QB_CHECK(PolicySHA256.Validate());
  // These two must fit 64 bits and be above zero, a stricter test than the one PreparedGeneration
  // gets above.
  for (const domain::Decimal* d : {&CredentialEpoch, &AuthorizationRevision}) {
    Result<std::uint64_t> v = d->Uint64();
    if (!v || *v == 0) return ErrInvalidValue;
  }
  return {};
}

// Checks form and consistency for the one purpose the caller expects, so an authorization issued
// for recovery cannot pass as a plan. The signature is only measured, at 64 bytes; verifying it is
// not done here.
Error SignedAuthorization::ValidateStructure(std::string_view expected) const {
  if (!knownPurpose(expected) || Purpose != expected || !ValidKeyID(KeyID)) return ErrInvalidValue;
  // The size limit comes before the hash, which bounds the work spent on an oversized body.
  if (Body.empty() || Body.size() > kMaxAuthorizationBody || Signature.size() != 64) return ErrInvalidValue;
  const crypto::Sha256Digest sum = crypto::Sha256Sum(ByteView(Body));
  // Passing both ends makes a digest of another length compare as different instead of being read
  // past its end.
  if (!std::equal(sum.begin(), sum.end(), BodySHA256.begin(), BodySHA256.end())) return ErrInvalidValue;
  return {};
}

// Maps a control type to the field number of its command: 22 gives 30 and 27 gives 35. Other types
// give 0, which protobuf does not allow as a field number, so it can serve as "none".
std::uint32_t CommandTag(std::uint32_t control_type) {
  return control_type >= 22 && control_type <= 27 ? control_type + 8 : 0;
}

Bytes encodeBinding(const Binding& b) {
  Bytes out;
  textField(out, 1, b.HostID.String());
  textField(out, 2, b.InstanceID.String());
  textField(out, 3, b.CommandID.String());
  textField(out, 4, b.OperationID.String());
  integer(out, 5, b.Attempt);
  integer(out, 6, b.CommandSequence);
  return out;
}

Bytes EncodeBinding(const Binding& binding) { return encodeBinding(binding); }

Bytes encodeAuthorization(const SignedAuthorization& a) {
  Bytes out;
  textField(out, 1, a.Purpose);
  textField(out, 2, a.KeyID);
  blob(out, 3, a.Body);
  blob(out, 4, a.Signature);
  blob(out, 5, a.BodySHA256);
  return out;
}

// A parse failure returns an empty binding, but a validation failure returns the decoded one with
// the error, so the error must be checked before the binding is used.
std::pair<Binding, Error> decodeBinding(ByteView data) {
  Result<fields> f = parse(data, "bbbbvv");
  if (!f) return {Binding{}, f.error()};
  Binding b{.HostID = f->text(1),
            .InstanceID = f->text(2),
            .CommandID = f->text(3),
            .OperationID = f->text(4),
            .Attempt = f->number(5),
            .CommandSequence = f->number(6)};
  // Validated before the move on the next line empties the object.
  Error err = b.Validate();
  return {std::move(b), std::move(err)};
}

Result<SignedAuthorization> decodeAuthorization(ByteView data) {
  fields f = QB_TRY(parse(data, "bbbbb"));
  // The digest must have its full length, but it is not compared with the body here;
  // ValidateStructure does that.
  if (f.view(5).size() != crypto::kSha256Size) return Fail(ErrInvalidValue);
  return SignedAuthorization{.Purpose = f.text(1),
                             .KeyID = f.text(2),
                             .Body = f.raw(3),
                             .Signature = f.raw(4),
                             .BodySHA256 = f.raw(5)};
}

}  // namespace qb::modmanager::modwire
