/*
 * Checks the progress samples and final reports of a deletion and converts samples to and from
 * JSON. Version 3 samples are the direct form with one counter; version 2 samples are the
 * directory form with totals, batches and a blocked reason. Validate judges a sample alone, while
 * Advances validates it and then compares it with the one before. Decoding does not validate, so a
 * sample that has been read still has to pass Validate before its fields are relied on.
 */
#include "gamehost/nodestate/deletionwire/deletionwire.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/encoding/utf8.h"

namespace qb::gamehost::deletionwire {
namespace {


// The comparison is exact, including case; an empty string matches only if the set contains one.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The conditions on attempt and times shared by both versions.
bool validTimes(const Progress& p) {
  // Attempts count from 1, the phase must start after the Unix epoch, and a sample may be observed
  // at the very moment its phase began.
  return p.Attempt >= 1 && UnixMilli(p.PhaseStartedAt) > 0 && p.ObservedAt >= p.PhaseStartedAt;
}

// Every field that the version 3 JSON leaves out must be zero or absent here; otherwise encoding a
// valid sample would silently lose data.
bool validDirect(const Progress& p) {
  return validTimes(p) && p.CompletedEntries <= MaximumCounter &&
         oneOf(p.Phase, {"DELETING_FILES", "FINALIZING"}) && p.ScannedEntries == 0 &&
         p.CompletedBytes == 0 && p.CurrentItemVerifiedBytes == 0 && p.CurrentItemTotalBytes == 0 &&
         p.DurableBatchSequence == 0 && !p.TotalEntries && !p.TotalBytes && p.BlockedReason.empty();
}

bool validDirectory(const Progress& p) {
  if (!validTimes(p)) return false;
  if (!oneOf(p.Phase, {"STOPPING_PROCESS", "CLEANING_RUNTIME", "ENUMERATING", "HASHING_BATCH",
                       "COMMITTING_BATCH", "DELETING_FILES", "VERIFYING_ROOT", "FINALIZING",
                       "RECOVERING"})) {
    return false;
  }
  // A reason is optional and not tied to a phase, but one that is given must be in this list.
  if (!p.BlockedReason.empty() &&
      !oneOf(p.BlockedReason, {"FILE_IN_USE", "UNSAFE_PATH", "FILE_CHANGED", "JOURNAL_FAILED",
                               "AUTHORITY_CHANGED", "DIRECTORY_CHANGED", "DURABILITY_FAILED",
                               "ENTRY_LIMIT_EXCEEDED", "ROOT_IDENTITY_MISMATCH"})) {
    return false;
  }
  if (p.ScannedEntries > MaximumEntries || p.CompletedEntries > MaximumEntries ||
      p.DurableBatchSequence > MaximumEntries) {
    return false;
  }
  // CurrentItemVerifiedBytes needs no limit of its own: it may not exceed the item's total, which
  // is bounded just before.
  if (p.CompletedBytes > MaximumCounter || p.CurrentItemTotalBytes > MaximumCounter ||
      p.CurrentItemVerifiedBytes > p.CurrentItemTotalBytes) {
    return false;
  }
  // The two totals are known together or not at all, which is why the code below may read
  // TotalBytes after testing only TotalEntries.
  if (p.TotalEntries.has_value() != p.TotalBytes.has_value()) return false;
  if (p.TotalEntries) {
    // With a total of 10 entries, 10 scanned and 4 completed is valid, while 11 scanned is not.
    // TotalBytes may be 0, as for a tree of empty files.
    return *p.TotalEntries >= 1 && *p.TotalEntries <= MaximumEntries && *p.TotalEntries >= p.ScannedEntries &&
           *p.TotalEntries >= p.CompletedEntries && *p.TotalBytes <= MaximumCounter &&
           *p.TotalBytes >= p.CompletedBytes;
  }
  // Until the totals are known nothing may count as completed or committed; ScannedEntries may
  // already have grown.
  return p.CompletedEntries == 0 && p.CompletedBytes == 0 && p.DurableBatchSequence == 0;
}

// Accepts a leading slash, a UNC prefix or a drive form such as C:\x, whatever the platform it
// runs on. C:x is refused because it is relative to the drive's current folder.
bool absolutePath(std::string_view path) {
  if (path.starts_with('/') || path.starts_with("\\\\")) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// Every key of a sample, for reading the journal form back.
struct progressJSON {
  // The order of these members is part of the code: JSONEncode fills them by position, so two
  // swapped counters of the same type would still compile.
  std::uint32_t version = 0;
  std::string phase;
  Time phase_started_at{};
  Time observed_at{};
  std::uint32_t attempt = 0;
  std::uint64_t scanned_entries = 0;
  std::optional<std::uint64_t> total_entries;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t completed_entries = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t current_item_verified_bytes = 0;
  std::uint64_t current_item_total_bytes = 0;
  std::uint64_t durable_batch_sequence = 0;
  std::string blocked_reason;
};

QB_JSON_FIELDS(progressJSON, field("version", &progressJSON::version), field("phase", &progressJSON::phase),
               field("phase_started_at", &progressJSON::phase_started_at),
               field("observed_at", &progressJSON::observed_at), field("attempt", &progressJSON::attempt),
               field("scanned_entries", &progressJSON::scanned_entries),
               field("total_entries", &progressJSON::total_entries, omitempty),
               field("total_bytes", &progressJSON::total_bytes, omitempty),
               field("completed_entries", &progressJSON::completed_entries),
               field("completed_bytes", &progressJSON::completed_bytes),
               field("current_item_verified_bytes", &progressJSON::current_item_verified_bytes),
               field("current_item_total_bytes", &progressJSON::current_item_total_bytes),
               field("durable_batch_sequence", &progressJSON::durable_batch_sequence),
               field("blocked_reason", &progressJSON::blocked_reason, omitempty));

}  // namespace

// A version other than 2 or 3 is invalid whatever its other fields hold.
Error Progress::Validate() const {
  bool ok = Version == 3 ? validDirect(*this) : Version == 2 ? validDirectory(*this) : false;
  return ok ? Error() : ErrInvalid;
}

// Tells whether this sample may follow prior. Equal values are accepted, so the same valid sample
// delivered twice still passes.
bool Progress::Advances(const Progress* prior) const {
  // An Error converts to true when it holds a failure, so this rejects an invalid sample; prior
  // itself is not validated.
  if (Validate()) return false;
  if (prior == nullptr) return true;
  if (Version == 3) {
    if (prior->Version != 3 || Attempt < prior->Attempt || ObservedAt < prior->ObservedAt) return false;
    // A new attempt starts over: attempt 2 with 0 completed entries may follow attempt 1 with 50,
    // and the phase may return to DELETING_FILES.
    if (Attempt > prior->Attempt) return true;
    if (CompletedEntries < prior->CompletedEntries) return false;
    // Within one attempt FINALIZING is final; the phase cannot go back to deleting.
    return prior->Phase != "FINALIZING" || Phase == "FINALIZING";
  }
  // Unlike version 3, a higher attempt does not reset anything: completed entries, bytes and the
  // batch sequence may not fall even across attempts.
  if (Attempt < prior->Attempt || ObservedAt < prior->ObservedAt || CompletedEntries < prior->CompletedEntries ||
      CompletedBytes < prior->CompletedBytes || DurableBatchSequence < prior->DurableBatchSequence) {
    return false;
  }
  // Totals may appear at any sample, but once reported they are fixed and may neither change nor
  // disappear.
  if (!prior->TotalEntries) return true;
  return TotalEntries == prior->TotalEntries && TotalBytes == prior->TotalBytes;
}

bool Progress::MatchesScope(std::uint32_t scope) const {
  return (Version == 3 && scope == DirectScope) || (Version == 2 && scope == DirectoryScope);
}

// Complete evidence only: four digests that are not all zero, completed counts equal to the
// totals, at least one entry, and all three confirmations. A partial deletion has no valid form
// here.
Error Evidence::Validate() const {
  bool ok = Version == 2 && !encoding::AllZero(RootIdentitySHA256) && !encoding::AllZero(ParentIdentitySHA256) &&
            !encoding::AllZero(ManifestSHA256) && !encoding::AllZero(CommittedBatchesSHA256) && TotalEntries >= 1 &&
            TotalEntries <= MaximumEntries && TotalEntries == CompletedEntries && TotalBytes <= MaximumCounter &&
            TotalBytes == CompletedBytes && RootAbsent && DurabilityVerified && RuntimeCleanupVerified;
  return ok ? Error() : ErrInvalid;
}

// Has no counts or manifest to compare; it rests on the two identity digests and four
// confirmations, all of which are required.
Error AbsenceEvidence::Validate() const {
  bool ok = Version == 1 && !encoding::AllZero(ParentIdentitySHA256) && !encoding::AllZero(TargetBindingSHA256) && RootAbsent &&
            PreparedStagingAbsent && RuntimeCleanupVerified && DurabilityVerified;
  return ok ? Error() : ErrInvalid;
}

Error DirectOutcome::Validate() const {
  if (Version != 1) return ErrInvalid;
  if (CleanupState == "CLEANED") {
    // A clean result must not carry a path or reason, so the two states cannot be mixed.
    return ManualCleanupPath.empty() && ReasonCode.empty() ? Error() : ErrInvalid;
  }
  if (CleanupState != "INCOMPLETE") return ErrInvalid;
  // UTF-8 validity is tested before the code points are counted, so the limit of 32,768 applies to
  // characters and not bytes.
  if (!absolutePath(ManualCleanupPath) || !encoding::ValidUTF8(ManualCleanupPath) ||
      encoding::CountCodePoints(ManualCleanupPath) > 32768) {
    return ErrInvalid;
  }
  // The unsigned type is essential: as signed chars the bytes of é (C3 A9) would be negative and
  // be refused as control characters.
  for (unsigned char c : ManualCleanupPath) {
    if (c < 0x20) return ErrInvalid;
  }
  if (!oneOf(ReasonCode, {"FILE_IN_USE", "FILESYSTEM_ERROR", "PERMISSION_DENIED", "DIRECTORY_NOT_EMPTY"})) {
    return ErrInvalid;
  }
  return {};
}

// Only two combinations match: success with CLEANED and no code, or failure with INCOMPLETE and
// the one cleanup code.
bool DirectOutcome::MatchesTerminal(bool succeeded, bool failed, std::string_view code) const {
  if (Validate()) return false;
  if (succeeded && CleanupState == "CLEANED" && code.empty()) return true;
  return failed && CleanupState == "INCOMPLETE" && code == "INSTANCE_FILES_CLEANUP_INCOMPLETE";
}

void JSONEncode(json::Writer& w, const Progress& p) {
  // Version 3 is written key by key because the shared field list would also emit the zero
  // counters that this form does not have.
  if (p.Version == 3) {
    w.BeginObject();
    w.Key("version");
    w.Uint(p.Version);
    w.Key("phase");
    w.String(p.Phase);
    w.Key("phase_started_at");
    json::Encode(w, p.PhaseStartedAt);
    w.Key("observed_at");
    json::Encode(w, p.ObservedAt);
    w.Key("attempt");
    w.Uint(p.Attempt);
    w.Key("completed_entries");
    w.Uint(p.CompletedEntries);
    w.EndObject();
    return;
  }
  // Filled by position, so this list must follow the member order of progressJSON exactly.
  progressJSON j{p.Version,          p.Phase,          p.PhaseStartedAt,           p.ObservedAt,
                 p.Attempt,          p.ScannedEntries, p.TotalEntries,             p.TotalBytes,
                 p.CompletedEntries, p.CompletedBytes, p.CurrentItemVerifiedBytes, p.CurrentItemTotalBytes,
                 p.DurableBatchSequence, p.BlockedReason};
  json::Encode(w, j);
}

Error JSONDecode(const json::Value& in, Progress& out, json::DecodeContext& ctx) {
  // Decoding goes through a local value, so out is left alone on failure. A version 3 text names
  // only six keys; the other members keep their zero defaults, which is what validDirect demands.
  progressJSON j;
  QB_CHECK(ctx.Decode(in, j));
  out = Progress{j.version,
                 j.phase,
                 j.phase_started_at,
                 j.observed_at,
                 j.attempt,
                 j.scanned_entries,
                 j.total_entries,
                 j.total_bytes,
                 j.completed_entries,
                 j.completed_bytes,
                 j.current_item_verified_bytes,
                 j.current_item_total_bytes,
                 j.durable_batch_sequence,
                 j.blocked_reason};
  return {};
}

Result<std::string> MarshalJSON(const Progress& p) { return json::Marshal(p); }

Result<Progress> UnmarshalProgressJSON(std::string_view text) {
  return json::Unmarshal<Progress>(text, json::DecodeOptions::Strict());
}

}  // namespace qb::gamehost::deletionwire
