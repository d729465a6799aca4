/*
 * Turns each deletion record into protobuf-wire bytes by appending its fields in rising number
 * order. Validation runs before the first append, and the later lines lean on it: times are cast
 * to unsigned and proof flags are written as constants. The two helpers fix how times and digests
 * look in every form.
 */
#include "gamehost/nodestate/deletionwire/wire_forms.h"

#include "base/wire/wire.h"

namespace qb::gamehost::deletionwire {
namespace {

// Times travel as Unix milliseconds. A negative value would wrap to a huge number in the cast.
void timeField(Bytes& out, std::uint32_t number, Time t) {
  // Validated samples start after the Unix epoch, so the value is positive.
  wire::AppendVarintField(out, number, static_cast<std::uint64_t>(UnixMilli(t)));
}

void digestField(Bytes& out, std::uint32_t number, const Digest& d) {
  wire::AppendBytesField(out, number, encoding::ByteView(d));
}

}  // namespace

Result<Bytes> MarshalProgress(const Progress& p) {
  QB_CHECK(p.Validate());
  Bytes out;
  wire::AppendVarintField(out, 1, p.Version);
  wire::AppendStringField(out, 2, p.Phase);
  timeField(out, 3, p.PhaseStartedAt);
  timeField(out, 4, p.ObservedAt);
  wire::AppendVarintField(out, 5, p.Attempt);
  wire::AppendVarintField(out, 6, p.ScannedEntries);
  // TotalEntries decides for both totals, so fields 7 and 8 appear together or not at all.
  if (p.TotalEntries) {
    wire::AppendVarintField(out, 7, *p.TotalEntries);
    wire::AppendVarintField(out, 8, p.TotalBytes.value_or(0));
  }
  // Counters are written even at zero, unlike the totals and the blocked reason.
  wire::AppendVarintField(out, 9, p.CompletedEntries);
  wire::AppendVarintField(out, 10, p.CompletedBytes);
  wire::AppendVarintField(out, 11, p.CurrentItemVerifiedBytes);
  wire::AppendVarintField(out, 12, p.CurrentItemTotalBytes);
  wire::AppendVarintField(out, 13, p.DurableBatchSequence);
  if (!p.BlockedReason.empty()) wire::AppendStringField(out, 14, p.BlockedReason);
  return out;
}

Result<Bytes> MarshalDirectProgress(const Progress& p) {
  // Validate also accepts version 2, so the version needs its own check. Field 6 means scanned
  // entries in the directory form and completed entries here, and a directory sample let through
  // would be misread.
  if (p.Version != 3) return Fail(ErrInvalid);
  QB_CHECK(p.Validate());
  Bytes out;
  wire::AppendVarintField(out, 1, 3);
  wire::AppendStringField(out, 2, p.Phase);
  timeField(out, 3, p.PhaseStartedAt);
  timeField(out, 4, p.ObservedAt);
  wire::AppendVarintField(out, 5, p.Attempt);
  wire::AppendVarintField(out, 6, p.CompletedEntries);
  return out;
}

Result<Bytes> MarshalEvidence(const Evidence& e) {
  QB_CHECK(e.Validate());
  Bytes out;
  wire::AppendVarintField(out, 1, e.Version);
  digestField(out, 2, e.RootIdentitySHA256);
  digestField(out, 3, e.ParentIdentitySHA256);
  digestField(out, 4, e.ManifestSHA256);
  digestField(out, 5, e.CommittedBatchesSHA256);
  wire::AppendVarintField(out, 6, e.TotalEntries);
  wire::AppendVarintField(out, 7, e.CompletedEntries);
  wire::AppendVarintField(out, 8, e.TotalBytes);
  wire::AppendVarintField(out, 9, e.CompletedBytes);
  // The flags are not read from the record: writing 1 relies on Validate refusing a record in
  // which one is false.
  for (std::uint32_t flag = 10; flag <= 12; ++flag) wire::AppendVarintField(out, flag, 1);
  return out;
}

Result<Bytes> MarshalAbsenceEvidence(const AbsenceEvidence& e) {
  QB_CHECK(e.Validate());
  Bytes out;
  wire::AppendVarintField(out, 1, 1);
  digestField(out, 2, e.ParentIdentitySHA256);
  digestField(out, 3, e.TargetBindingSHA256);
  // Fields 4 to 7 stand for the four flags in the order the struct declares them, again as
  // constants that rely on Validate.
  for (std::uint32_t flag = 4; flag <= 7; ++flag) wire::AppendVarintField(out, flag, 1);
  return out;
}

Result<Bytes> MarshalDirectOutcome(const DirectOutcome& o) {
  QB_CHECK(o.Validate());
  Bytes out;
  wire::AppendVarintField(out, 1, o.Version);
  wire::AppendStringField(out, 2, o.CleanupState);
  // The path decides for the reason code too, so a cleaned outcome ends after field 2.
  if (!o.ManualCleanupPath.empty()) {
    wire::AppendStringField(out, 3, o.ManualCleanupPath);
    wire::AppendStringField(out, 4, o.ReasonCode);
  }
  return out;
}

}  // namespace qb::gamehost::deletionwire
