// The formats of custom instance storage: the identifier rule every host,
// instance and candidate identifier of it follows, the reference to the
// storage candidate chosen for one instance, the binding the control server
// names in the desired state (also the content of the marker file in the
// instance root), the signed storage proof the node hands the desktop
// application, and the coded error every storage failure carries.
//
// Everything here is format: no I/O, no state. Decoders accept only the one
// canonical encoding of each message.
//
//   encoding::Bytes signed_proof = QB_TRY(Sign(proof, host_key));
//   Proof back = QB_TRY(Inspect(signed_proof));   // signature not verified
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"

namespace qb::gamehost::instancestorage {

// The codes of storage failures.
inline constexpr std::string_view CodeSelectionStale = "INSTANCE_STORAGE_SELECTION_STALE";
inline constexpr std::string_view CodeUnsafe = "INSTANCE_STORAGE_UNSAFE";
inline constexpr std::string_view CodeUnavailable = "INSTANCE_STORAGE_UNAVAILABLE";
inline constexpr std::string_view CodeNotWritable = "INSTANCE_STORAGE_NOT_WRITABLE";
inline constexpr std::string_view CodeTargetExists = "INSTANCE_STORAGE_TARGET_EXISTS";
inline constexpr std::string_view CodeBindingMissing = "INSTANCE_STORAGE_BINDING_MISSING";

// The payload of a storage failure: one upper-case code, which is also the
// error's text. Callers recognise a storage failure by this type
// (As<CodedError>), never by the text.
struct CodedError {
  std::string Code;
};

// A storage failure with the code.
Error NewError(std::string_view code);
// The code of the first storage failure in err's chain; empty without one.
std::string CodeOf(const Error& err);

// Every message read here is 1 to this many bytes.
inline constexpr std::size_t MaximumProofBytes = 16384;
// The longest a proof may stay valid.
inline constexpr Duration Lifetime = std::chrono::seconds(90);

// The storage candidate chosen for one instance.
struct Reference {
  std::string InstanceID;
  std::string CandidateID;
  std::uint64_t CandidateRevision = 0;

  // INSTANCE_STORAGE_SELECTION_STALE unless both identifiers follow uuid::ValidCanonicalV7AnyVariant
  // and the revision is 1 to 2^53-1.
  Error Validate() const;

  friend bool operator==(const Reference&, const Reference&) = default;
};
QB_JSON_FIELDS(Reference, field("instance_id", &Reference::InstanceID), field("candidate_id", &Reference::CandidateID),
               field("candidate_revision", &Reference::CandidateRevision));

// A reference with the digest of its parent's volume and whether the node
// manages the instance's mod files.
struct Binding {
  std::string InstanceID;
  std::string CandidateID;
  std::uint64_t CandidateRevision = 0;
  std::string VolumeDigest;
  bool ManagedModFiles = false;

  Reference reference() const { return {InstanceID, CandidateID, CandidateRevision}; }
  // The reference's rule only.
  Error Validate() const { return reference().Validate(); }

  friend bool operator==(const Binding&, const Binding&) = default;
};
QB_JSON_FIELDS(Binding, field("instance_id", &Binding::InstanceID), field("candidate_id", &Binding::CandidateID),
               field("candidate_revision", &Binding::CandidateRevision),
               field("volume_identity_digest", &Binding::VolumeDigest),
               field("managed_mod_files", &Binding::ManagedModFiles, omitempty));

// The marker file's exact bytes: the binding's compact JSON, keys in order,
// managed_mod_files only when set, no trailing newline.
std::string MarkerJSON(const Binding& binding);

// Fields 1 to 4 always, field 5 = 1 only with managed mod files; no check.
encoding::Bytes MarshalBinding(const Binding& binding);
// The strict decode: fields 1 to 5, each once, of the bytes or number wire
// type; a valid reference and volume digest; and the bytes exactly the
// canonical encoding (so order, minimal varints and a field 5 of 0 are
// checked too).
Result<Binding> UnmarshalBinding(encoding::ByteView wire);

// What the node attests about the chosen parent.
struct Proof {
  Binding binding;
  std::string HostID;
  std::string OwnerID;
  std::string DeviceID;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t HostKeyVersion = 0;
  std::string DirectoryDigest;
  std::uint64_t Sequence = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::uint64_t ReserveBytes = 0;
  Time ObservedAt{};
  Time ExpiresAt{};
  std::string Nonce;
  std::string LegacyVolumeDigest;

  friend bool operator==(const Proof&, const Proof&) = default;
};

// Every field in order, every one written; no check.
encoding::Bytes MarshalProof(const Proof& proof);
// The proof rules at the reference time: INSTANCE_STORAGE_UNSAFE for a
// broken identifier, digest, nonce or number, INSTANCE_STORAGE_SELECTION_STALE
// for times that do not fit now.
Error ValidateProof(const Proof& proof, Time now);
// Validates the proof at its own observation time and signs it with the
// 64-byte Ed25519 key (seed and public key); the envelope is field 1 the
// proof, field 2 the signature. Any refusal is INSTANCE_STORAGE_UNAVAILABLE.
Result<encoding::Bytes> Sign(const Proof& proof, encoding::ByteView private_key);

// The three parts of a signed envelope.
struct DecodedProof {
  Proof proof;
  encoding::Bytes ProofBytes;
  encoding::Bytes Signature;
};
// The strict decode of an envelope; the signature is not verified and the
// proof rules are not applied.
Result<DecodedProof> decode(encoding::ByteView envelope);
Result<Proof> Inspect(encoding::ByteView envelope);

// The bytes the signature covers: the purpose text, a zero byte, the proof.
encoding::Bytes SigningInput(encoding::ByteView proof_bytes);

}  // namespace qb::gamehost::instancestorage
