// The records of a resumable instance deletion: progress samples carried in
// command checkpoints, and the evidence and outcome carried in the command's
// result; their validation, the rule by which one progress sample may follow
// another, and their journal JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"

namespace qb::gamehost::deletionwire {

inline const Error ErrInvalid = Error::New("invalid directory deletion evidence");

inline constexpr std::uint32_t ProtocolMinor = 20;
inline constexpr std::uint32_t DirectProtocolMinor = 26;
inline constexpr std::uint32_t CreationStopProtocolMinor = 28;
inline constexpr std::uint64_t MaximumEntries = 100000;
inline constexpr std::uint64_t MaximumCounter = 9007199254740991ULL;  // 2^53 - 1

// Deletion scopes of an instance deletion intent.
inline constexpr std::uint32_t DirectoryScope = 1;
inline constexpr std::uint32_t DirectScope = 2;

using Digest = std::array<std::uint8_t, 32>;

// One progress sample: version 2 for a directory deletion, 3 for a direct one.
struct Progress {
  std::uint32_t Version = 0;
  std::string Phase;
  Time PhaseStartedAt{};
  Time ObservedAt{};
  std::uint32_t Attempt = 0;
  std::uint64_t ScannedEntries = 0;
  std::optional<std::uint64_t> TotalEntries;
  std::optional<std::uint64_t> TotalBytes;
  std::uint64_t CompletedEntries = 0;
  std::uint64_t CompletedBytes = 0;
  std::uint64_t CurrentItemVerifiedBytes = 0;
  std::uint64_t CurrentItemTotalBytes = 0;
  std::uint64_t DurableBatchSequence = 0;
  std::string BlockedReason;

  friend bool operator==(const Progress&, const Progress&) = default;

  Error Validate() const;
  // True when this sample may follow prior (none: any valid sample).
  bool Advances(const Progress* prior) const;
  bool MatchesScope(std::uint32_t scope) const;
};

// Proof of a finished directory deletion.
struct Evidence {
  std::uint32_t Version = 0;
  Digest RootIdentitySHA256{};
  Digest ParentIdentitySHA256{};
  Digest ManifestSHA256{};
  Digest CommittedBatchesSHA256{};
  std::uint64_t TotalEntries = 0;
  std::uint64_t CompletedEntries = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t CompletedBytes = 0;
  bool RootAbsent = false;
  bool DurabilityVerified = false;
  bool RuntimeCleanupVerified = false;

  friend bool operator==(const Evidence&, const Evidence&) = default;
  Error Validate() const;
};

// Proof that an instance root is absent.
struct AbsenceEvidence {
  std::uint32_t Version = 0;
  Digest ParentIdentitySHA256{};
  Digest TargetBindingSHA256{};
  bool RootAbsent = false;
  bool PreparedStagingAbsent = false;
  bool RuntimeCleanupVerified = false;
  bool DurabilityVerified = false;

  friend bool operator==(const AbsenceEvidence&, const AbsenceEvidence&) = default;
  Error Validate() const;
};

// Outcome of a direct deletion.
struct DirectOutcome {
  std::uint32_t Version = 0;
  std::string CleanupState;  // "CLEANED" or "INCOMPLETE"
  std::string ManualCleanupPath;
  std::string ReasonCode;

  friend bool operator==(const DirectOutcome&, const DirectOutcome&) = default;
  Error Validate() const;
  // succeeded: the terminal state is 1; failed: it is 3; code: the result's
  // failure code, empty when there is none.
  bool MatchesTerminal(bool succeeded, bool failed, std::string_view code) const;
};

// The journal form of a progress sample: a version-3 sample writes only the
// six keys it uses; any other version writes every key (totals and blocked
// reason left out when absent or empty). Does not validate.
Result<std::string> MarshalJSON(const Progress& p);
// Reads the journal form back; keys it does not know are refused.
Result<Progress> UnmarshalProgressJSON(std::string_view text);

// The JSON encoders used inside other documents (the checkpoint and result
// documents of the game host).
void JSONEncode(json::Writer& w, const Progress& p);
Error JSONDecode(const json::Value& in, Progress& out, json::DecodeContext& ctx);

QB_JSON_FIELDS(Evidence, field("version", &Evidence::Version),
               field("root_identity_sha256", &Evidence::RootIdentitySHA256),
               field("parent_identity_sha256", &Evidence::ParentIdentitySHA256),
               field("manifest_sha256", &Evidence::ManifestSHA256),
               field("committed_batches_sha256", &Evidence::CommittedBatchesSHA256),
               field("total_entries", &Evidence::TotalEntries),
               field("completed_entries", &Evidence::CompletedEntries),
               field("total_bytes", &Evidence::TotalBytes),
               field("completed_bytes", &Evidence::CompletedBytes),
               field("root_absent", &Evidence::RootAbsent),
               field("durability_verified", &Evidence::DurabilityVerified),
               field("runtime_cleanup_verified", &Evidence::RuntimeCleanupVerified));

QB_JSON_FIELDS(AbsenceEvidence, field("version", &AbsenceEvidence::Version),
               field("parent_identity_sha256", &AbsenceEvidence::ParentIdentitySHA256),
               field("target_binding_sha256", &AbsenceEvidence::TargetBindingSHA256),
               field("root_absent", &AbsenceEvidence::RootAbsent),
               field("prepared_staging_absent", &AbsenceEvidence::PreparedStagingAbsent),
               field("runtime_cleanup_verified", &AbsenceEvidence::RuntimeCleanupVerified),
               field("durability_verified", &AbsenceEvidence::DurabilityVerified));

QB_JSON_FIELDS(DirectOutcome, field("version", &DirectOutcome::Version),
               field("cleanup_state", &DirectOutcome::CleanupState),
               field("manual_cleanup_path", &DirectOutcome::ManualCleanupPath, omitempty),
               field("reason_code", &DirectOutcome::ReasonCode, omitempty));

}  // namespace qb::gamehost::deletionwire
