/*
 * Builds the encoded install receipt of an instance from its database rows.
 * InstallationReceiptForSnapshot reads the installation fact, the latest receipt and the adapter
 * revision's number, merges them and passes the result to MarshalInstallationReceipt, which
 * validates it before appending any field. An instance that is not ready yields empty bytes and no
 * error, so a caller has to tell that from a failure.
 */
#include "gamehost/deploy/deployment/receipt_wire.h"

#include <algorithm>

#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/deploy/deployment/installation.h"

namespace qb::gamehost::deployment {

namespace {

constexpr std::size_t kMaxUpstreamText = 128;
constexpr std::size_t kMaxRuntimePackages = 8;

bool zero(const std::array<std::uint8_t, 32>& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Error InstallationReceipt::Validate() const {
  const bool ready = State == "READY";
  if (!validCanonicalUUIDv7(ReleaseID) || !validCanonicalUUIDv7(OperationID) || AdapterRevisionNumericID == 0 ||
      SourceRevision == 0 || ReceiptRevision == 0 || !StableIdentifier(ProfileID)) {
    return ErrInvalidInstallationTarget;
  }
  if (!(ready || State == "INSTALLING" || State == "REPAIR_REQUIRED" || State == "LEGACY_UNVERIFIED")) {
    return ErrInvalidInstallationTarget;
  }
  // Both texts are set or both are empty, and the limit counts bytes, not characters.
  if (UpstreamVersion.size() > kMaxUpstreamText || UpstreamBuildIdentity.size() > kMaxUpstreamText ||
      UpstreamVersion.empty() != UpstreamBuildIdentity.empty()) {
    return ErrInvalidInstallationTarget;
  }
  // A proof is present exactly when the state is READY. READY with a zero digest makes both sides
  // true, INSTALLING with a filled one makes both false, and each is refused.
  if (zero(ContentProofSHA256) == ready) return ErrInvalidInstallationTarget;
  if (RuntimePackageIDs.size() > kMaxRuntimePackages) return ErrInvalidInstallationTarget;
  for (std::size_t i = 0; i < RuntimePackageIDs.size(); ++i) {
    if (!StableIdentifier(RuntimePackageIDs[i])) return ErrInvalidInstallationTarget;
    // Strictly ascending order also rules out duplicates, since an id is not less than itself.
    if (i > 0 && !(RuntimePackageIDs[i - 1] < RuntimePackageIDs[i])) return ErrInvalidInstallationTarget;
  }
  if (ready && (UpstreamVersion.empty() || InstalledAt == Time{})) return ErrInvalidInstallationTarget;
  return {};
}

Result<encoding::Bytes> MarshalInstallationReceipt(const InstallationReceipt& r) {
  // The caller sees one frame error here, not the target error Validate gave.
  if (r.Validate()) return Fail(ErrInvalidControlFrame);
  std::vector<std::string> packages = r.RuntimePackageIDs;
  std::sort(packages.begin(), packages.end());
  ControlBytes out;
  appendControlBytes(out, 1, r.ReleaseID);
  appendControlVarint(out, 2, r.AdapterRevisionNumericID);
  appendControlVarint(out, 3, r.SourceRevision);
  appendControlBytes(out, 4, r.ProfileID);
  appendControlBytes(out, 5, r.State);
  // One test covers both fields, because Validate refuses a receipt that has only one of them.
  if (!r.UpstreamVersion.empty()) {
    appendControlBytes(out, 6, r.UpstreamVersion);
    appendControlBytes(out, 7, r.UpstreamBuildIdentity);
  }
  // Appended in every state, as 32 zero bytes when there is no proof, unlike the optional version
  // and time.
  appendControlBytes(out, 8, ByteView(r.ContentProofSHA256));
  for (const auto& p : packages) appendControlBytes(out, 9, p);
  if (r.InstalledAt != Time{}) appendControlTime(out, 10, r.InstalledAt);
  appendControlBytes(out, 11, r.OperationID);
  appendControlVarint(out, 12, r.ReceiptRevision);
  return out;
}

Result<encoding::Bytes> InstallationReceiptForSnapshot(RuntimeStatement& db, std::string_view instance_id) {
  auto fact = QB_TRY(loadGameInstallationFactWith(db, instance_id));
  if (!fact.found || fact.fact.State != kInstallationReady) return encoding::Bytes();
  auto latest = QB_TRY(loadLatestInstallReceiptWith(db, instance_id));
  if (!latest.found) return encoding::Bytes();
  const GameInstallReceipt& g = latest.receipt;
  const std::int64_t number = QB_TRY(adapterRevisionNumberWith(db, g.AdapterRevision));
  // State and ReceiptRevision come from the installation fact, the rest from the stored receipt
  // and the revision lookup.
  InstallationReceipt r{.ReleaseID = g.ReleaseID,
                        .AdapterRevisionNumericID = static_cast<std::uint64_t>(number),
                        .SourceRevision = static_cast<std::uint64_t>(g.SourceRevision),
                        .ProfileID = g.ProfileID,
                        .State = fact.fact.State,
                        .UpstreamVersion = g.UpstreamVersion,
                        .UpstreamBuildIdentity = g.UpstreamBuildIdentity,
                        .RuntimePackageIDs = g.RuntimePackageIDs,
                        .InstalledAt = g.InstalledAt,
                        .OperationID = g.OperationID,
                        .ReceiptRevision = static_cast<std::uint64_t>(fact.fact.ReceiptRevision)};
  auto proof = encoding::HexDecode(g.ContentProofSHA256);
  if (!proof || proof->size() != 32) return Fail(Errorf("%w: install receipt content proof is not hex", ErrJournalCorrupt));
  // The size check above has to come first, as std::copy does not check the bounds of the 32-byte
  // array.
  std::copy(proof->begin(), proof->end(), r.ContentProofSHA256.begin());
  // Validate runs before the marshaller's own sort, so ids stored as b, a would be refused without
  // this one.
  std::sort(r.RuntimePackageIDs.begin(), r.RuntimePackageIDs.end());
  return MarshalInstallationReceipt(r);
}

}  // namespace qb::gamehost::deployment
