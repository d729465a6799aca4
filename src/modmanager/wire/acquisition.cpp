/*
 * Checks, encodes and decodes acquisition events, and decides which failure reason a peer may see.
 * One set of stage rules serves both directions: encoding validates before it writes a byte, and
 * decoding validates after the fields have been read. Encoding also needs the peer's minor version
 * and features, which decoding does not ask for. Translating a detailed failure reason for an
 * older peer is a separate step that the caller takes before encoding, because the encoder writes
 * the reason as it is given.
 */
#include "modmanager/wire/acquisition.h"

#include <algorithm>
#include <array>

#include "modmanager/domain/errors.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

namespace {

constexpr std::array<std::string_view, 10> kStages = {
    "ACCEPTED",         "CHECK_RULES_VERIFIED", "ANONYMOUS_DOWNLOADING", "LOGIN_REQUIRED", "WAITING_GUARD",
    "USER_DOWNLOADING", "SEALING",              "SEALED",                "FAILED",         "REVOKED"};

constexpr std::array<std::string_view, 9> kBaseFailures = {
    "ANONYMOUS_DOWNLOAD_INCOMPLETE", "GUARD_TIMEOUT",  "NETWORK_UNAVAILABLE",   "ACCOUNT_ACCESS_DENIED",
    "CONTENT_CHANGED",               "LIMIT_EXCEEDED", "INVALID_CONTENT",       "AUTHORIZATION_EXPIRED",
    "BINDING_MISMATCH"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Stages not named here must carry no reason, so a new stage that needs one has to be added. The
// sets overlap: AUTHORIZATION_EXPIRED fits both REVOKED and FAILED, while USER_CANCELED fits
// REVOKED alone.
bool reasonAllowed(std::string_view stage, std::string_view reason) {
  if (stage == "LOGIN_REQUIRED") {
    return reason == "ANONYMOUS_ACCESS_DENIED" || reason == "ANONYMOUS_DOWNLOAD_INCOMPLETE";
  }
  if (stage == "REVOKED") {
    return reason == "USER_CANCELED" || reason == "SESSION_REVOKED" || reason == "AUTHORIZATION_EXPIRED";
  }
  if (stage == "FAILED") return ValidAcquisitionFailureReason(reason);
  return reason.empty();
}

}  // namespace

Error AcquisitionEvent::Validate() const {
  // A validation error converts to true, so each term of this condition is a ground for refusal.
  if (Binding.Validate() || EventSeq == 0 || !bounded(EventSeq) || !among(kStages, Stage) || !ValidSteamID(ItemID) ||
      !bounded(FileCount) || !bounded(TotalBytes)) {
    return domain::ErrInvalidValue;
  }
  // The content fields go together: at SEALED all of them must be filled, and before or after it
  // all must be empty or zero. An event thus cannot claim partial content, such as a file count
  // while still downloading.
  if (Stage == "SEALED") {
    if (!Reason.empty() || !ValidSteamID(Manifest) || SealedSHA256.size() != 32 || FileCount == 0 ||
        TotalBytes == 0 || ObservationVersion == 0 || !bounded(ObservationVersion)) {
      return domain::ErrInvalidValue;
    }
  } else if (!Manifest.empty() || !SealedSHA256.empty() || FileCount != 0 || TotalBytes != 0 ||
             ObservationVersion != 0) {
    return domain::ErrInvalidValue;
  }
  if (!reasonAllowed(Stage, Reason)) return domain::ErrInvalidValue;
  return {};
}

Error RequireWorkshopCheckProgress(std::uint32_t minor, const Features& features) {
  // Minor 33 can have acquisition yet not this stage, so the version is tested again here besides
  // the feature flag.
  if (RequireAcquisition(minor, features) || minor < 34 || !features.WorkshopCheckProgress) {
    return CapabilityUnavailable;
  }
  return {};
}

bool ValidAcquisitionFailureReason(std::string_view reason) {
  // The download diagnostics are exactly the retryable failures.
  return among(kBaseFailures, reason) || domain::WorkshopRetryableFailure(reason);
}

// Reasons that are not diagnostics pass unchanged, unknown ones included; nothing is validated
// here. Each replacement is itself a base failure, so a mapped FAILED event still validates.
// STEAM_REQUEST_TIMEOUT, for example, takes the last return and becomes NETWORK_UNAVAILABLE.
std::string WorkshopFailureForPeer(std::string_view reason, bool diagnostics) {
  if (diagnostics || !domain::WorkshopRetryableFailure(reason)) return std::string(reason);
  if (reason == "DOWNLOAD_DISK_FULL" || reason == "DOWNLOAD_WRITE_FAILED") return "LIMIT_EXCEEDED";
  if (reason == "DOWNLOAD_FAILED_UNKNOWN") return "INVALID_CONTENT";
  return "NETWORK_UNAVAILABLE";
}

Result<Bytes> EncodeAcquisitionEvent(std::uint32_t minor, const AcquisitionEvent& event, const Features& features) {
  // The peer's capability is tested before the event, so an invalid event for a peer without
  // acquisition gets CapabilityUnavailable, not ErrInvalidValue.
  if (RequireAcquisition(minor, features)) return Fail(CapabilityUnavailable);
  QB_CHECK(event.Validate());
  if (event.Stage == "CHECK_RULES_VERIFIED" && RequireWorkshopCheckProgress(minor, features)) {
    return Fail(CapabilityUnavailable);
  }
  Bytes out;
  blob(out, 1, encodeBinding(event.Binding));
  integer(out, 2, event.EventSeq);
  textField(out, 3, event.Stage);
  textField(out, 4, event.Reason);
  textField(out, 5, event.ItemID);
  textField(out, 6, event.Manifest);
  blob(out, 7, event.SealedSHA256);
  integer(out, 8, event.FileCount);
  integer(out, 9, event.TotalBytes);
  integer(out, 10, event.ObservationVersion);
  return out;
}

std::pair<AcquisitionEvent, Error> ParseAcquisitionEvent(ByteView data) {
  Result<fields> parsed = parseBounded(data, "bvbbbbbvvv", kMaxAcquisitionEventBytes);
  if (!parsed) return {AcquisitionEvent{}, domain::ErrInvalidValue};
  const fields& f = *parsed;
  for (std::size_t i = 1; i <= 10; ++i) {
    // Each field must occur exactly once. Protobuf readers commonly let the last duplicate win;
    // refusing it here means two readers cannot see different values in the same bytes.
    if (!f.present(i) || f.entries[i].size() != 1) return {AcquisitionEvent{}, domain::ErrInvalidValue};
  }
  auto [binding, err] = decodeBinding(f.view(1));
  // A bad binding discards the whole event, unlike a broken stage rule, which returns the event
  // next to its error.
  if (err) return {AcquisitionEvent{}, err};
  AcquisitionEvent e;
  e.Binding = std::move(binding);
  e.EventSeq = f.number(2);
  e.Stage = f.text(3);
  e.Reason = f.text(4);
  e.ItemID = f.text(5);
  e.Manifest = f.text(6);
  e.SealedSHA256 = f.raw(7);
  e.FileCount = f.number(8);
  e.TotalBytes = f.number(9);
  e.ObservationVersion = f.number(10);
  // Validated before the move, which would leave the strings empty. The caller must look at the
  // error, since a filled event alone does not mean a valid one.
  Error valid = e.Validate();
  return {std::move(e), valid};
}

}  // namespace qb::modmanager::modwire
