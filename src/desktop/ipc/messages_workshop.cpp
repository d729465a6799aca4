/*
 * Checks, writes and reads the records of operations 40 to 45. Encoding runs check, JSON text,
 * size limit, frame; decoding runs the other way, with the operation and direction choosing the
 * record type, because the payload names neither. Both paths meet in validateWorkshopMessage,
 * which ties the type held by the variant to its operation and direction and then applies the
 * field rules. ValidateAt stands apart: it compares a claim answer with an expected binding and a
 * clock, which decoding alone does not do.
 */
#include "desktop/ipc/messages_workshop.h"

#include <chrono>
#include <string_view>
#include <type_traits>

#include "base/wire/wire.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/wire/acquisition.h"

namespace qb::desktop::ipc {
namespace {

namespace domain = modmanager::domain;
namespace mmwire = modmanager::modwire;

// The field that frames the JSON text: its tag and the longest length
// varint of a text of MaximumWorkshopPayloadBytes.
constexpr std::size_t maximumWorkshopFrameBytes = MaximumWorkshopPayloadBytes + 8;
// The tool the desktop application runs for a login download.
constexpr std::string_view desktopWorkshopTool = "STEAMCMD";

Error malformed() { return ErrMalformedEnvelope; }

// False for an absent decimal, for 0 and for a value that Uint64 cannot deliver, so a true result
// also means that Uint64 yields a number.
bool presentNonZero(const domain::Decimal& d) {
  if (!d.Present()) return false;
  Result<std::uint64_t> v = d.Uint64();
  return v && *v != 0;
}

// An Error tests true when it holds a failure, so the default Error() is the success value and the
// Validate() calls below are negated to mean valid.
Error wellFormed(bool ok) { return ok ? Error() : malformed(); }

// Only the length is judged here; whether the ticket belongs to the binding is not decided by this
// codec.
bool ticket(const json::Bytes& t) { return t.size() == WorkshopTicketBytes; }

bool reportStage(std::string_view stage) { return stage == "WAITING_GUARD" || stage == "USER_DOWNLOADING"; }

Error claimAnswer(const ClaimWorkshopAcquisitionResponse& r) {
  // The order matters: once the issue is above 0 and the expiry above the issue, the subtraction
  // cannot overflow. Issue 1000 with expiry 601000 gives 600000 and passes; expiry 601001 is
  // refused.
  if (!ticket(r.Ticket) || !nativedirectory::ValidPath(r.InboxPath) || r.IssuedAtUnixMS <= 0 ||
      r.ExpiresAtUnixMS <= r.IssuedAtUnixMS || r.ExpiresAtUnixMS - r.IssuedAtUnixMS > MaximumWorkshopClaimMilliseconds) {
    return malformed();
  }
  return r.Binding.validate();
}

// The package the desktop application is handed: decoded and checked as a
// signed tool package (its signature is the desktop's to verify).
bool steamToolPackage(const json::RawJSON& raw) {
  Result<gamehost::distribution::SignedRecord<gamehost::distribution::ToolPackageV1>> decoded =
      gamehost::distribution::DecodeToolPackage(raw.text);
  // A decodable package for another tool or another platform is refused too, so both names must
  // match.
  return decoded && decoded->Record.Tool == desktopWorkshopTool &&
         decoded->Record.PlatformID == gamehost::distribution::kDesktopWorkshopToolPlatform;
}

Error validateNativeWorkshopMessage(Operation op, const WorkshopAcquisitionMessage& message, bool response) {
  // Type, operation and direction are tested together, so a record that arrives with the wrong one
  // of these matches no branch and ends at the final malformed().
  if (const auto* m = std::get_if<PrepareWorkshopAcquisitionRequest>(&message); m && op == 44 && !response) {
    return wellFormed(!m->AccountID.Validate() && !m->InstanceID.Validate() && !m->OperationID.Validate() &&
                 !m->AttemptID.Validate());
  }
  if (const auto* m = std::get_if<PrepareWorkshopAcquisitionResponse>(&message); m && op == 44 && response) {
    if (!presentNonZero(m->MaximumBytes) || !presentNonZero(m->MaximumFiles)) return malformed();
    // Dereferencing Uint64 relies on the presentNonZero check above, so this limit has to come
    // after it. 100000 files pass, 100001 do not.
    if (*m->MaximumFiles.Uint64() > MaximumWorkshopFiles) return malformed();
    if (m->AttemptID.Validate() || m->Target.Validate() || m->ToolPublicKey.size() != 32) return malformed();
    // The handoff obeys the same rules as the answer of operation 40, through the same helper.
    QB_CHECK(claimAnswer(m->Handoff));
    return wellFormed(steamToolPackage(m->ToolPackage));
  }
  if (const auto* m = std::get_if<FinishWorkshopAcquisitionRequest>(&message); m && op == 45 && !response) {
    QB_CHECK(m->Binding.validate());
    return wellFormed(ticket(m->Ticket) &&
                 (m->Reason == "USER_CANCELED" || mmwire::ValidAcquisitionFailureReason(m->Reason)));
  }
  if (const auto* m = std::get_if<WorkshopAcquisitionReceipt>(&message); m && op == 45 && response) {
    QB_CHECK(m->Binding.validate());
    // The sequence need only be present here: "0" passes for operation 45, while the receipts of
    // 41 to 43 must carry a number above 0.
    return wellFormed(m->EventSeq.Present() && (m->Stage == "FAILED" || m->Stage == "REVOKED"));
  }
  return malformed();
}

// Encoding step 2: the record's keys in their order, no white space.
template <class T>
Result<std::string> writeRecord(const T& record) {
  Result<std::string> text = json::Marshal(record);
  // The limit counts the JSON text alone, before the field's tag and length are added.
  if (!text || text->size() > MaximumWorkshopPayloadBytes) return Fail(malformed());
  return text;
}

template <class T>
Result<WorkshopAcquisitionMessage> decodeRecord(std::string_view text) {
  T record;
  // DecodeClosed returns an Error, so true means failure; whatever its cause, the caller sees only
  // the malformed envelope error.
  if (modmanager::signing::DecodeClosed(text, record, MaximumWorkshopPayloadBytes)) return Fail(malformed());
  return WorkshopAcquisitionMessage(std::move(record));
}

}  // namespace

Error WorkshopBinding::validate() const {
  for (const domain::ID* id : {&AccountID, &HostID, &InstanceID, &OperationID}) {
    if (id->Validate()) return malformed();
  }
  return wellFormed(presentNonZero(Attempt) && presentNonZero(SessionRevision));
}

Error ClaimWorkshopAcquisitionResponse::ValidateAt(const WorkshopBinding& expected, Time now,
                                                   Time authorizationExpiresAt) const {
  // The operation and direction are fixed to the claim answer, so a record filled in by hand
  // passes the same rules as a decoded one before its times are compared.
  QB_CHECK(validateWorkshopMessage(OperationClaimWorkshopAcquisition, *this, true));
  if (!(Binding == expected) || now == Time{}) return malformed();
  const std::int64_t current = UnixMilli(now);
  const std::int64_t authorization = UnixMilli(authorizationExpiresAt);
  // The issue is included and the expiry is not: a claim from 1000 to 601000 holds at 1000 and at
  // 600999, but no longer at 601000. The expiry may equal the end of the authorization.
  return wellFormed(IssuedAtUnixMS <= current && current < ExpiresAtUnixMS && ExpiresAtUnixMS <= authorization);
}

Error validateWorkshopMessage(Operation op, const WorkshopAcquisitionMessage& message, bool response) {
  // The branches below therefore see no operation above 43, which is why the receipt branch needs
  // only a lower bound.
  if (op > 43) return validateNativeWorkshopMessage(op, message, response);
  if (const auto* m = std::get_if<ClaimWorkshopAcquisitionRequest>(&message)) {
    if (op != 40 || response) return malformed();
    return m->Binding.validate();
  }
  if (const auto* m = std::get_if<ClaimWorkshopAcquisitionResponse>(&message)) {
    if (op != 40 || !response) return malformed();
    return claimAnswer(*m);
  }
  if (const auto* m = std::get_if<ReportWorkshopAcquisitionRequest>(&message)) {
    if (op != 41 || response || !ticket(m->Ticket) || !reportStage(m->Stage)) return malformed();
    return m->Binding.validate();
  }
  if (const auto* m = std::get_if<CompleteWorkshopAcquisitionRequest>(&message)) {
    if (op != 42 || response || !ticket(m->Ticket) || !mmwire::ValidSteamID(m->Manifest) ||
        !m->ObservationVersion.Present()) {
      return malformed();
    }
    return m->Binding.validate();
  }
  if (const auto* m = std::get_if<RevokeWorkshopAcquisitionRequest>(&message)) {
    if (op != 43 || response || !ticket(m->Ticket)) return malformed();
    return m->Binding.validate();
  }
  if (const auto* m = std::get_if<WorkshopAcquisitionReceipt>(&message)) {
    if (op < 41 || !response || !presentNonZero(m->EventSeq)) return malformed();
    // Operation 41 leaves this empty, which selects the two report stages in the next test; 42 and
    // 43 each accept a single stage.
    const std::string_view want = op == 42 ? "SEALED" : op == 43 ? "REVOKED" : "";
    if (want.empty() ? !reportStage(m->Stage) : m->Stage != want) return malformed();
    return m->Binding.validate();
  }
  return malformed();
}

Result<Bytes> MarshalWorkshopAcquisition(Operation op, const WorkshopAcquisitionMessage& message, bool response) {
  if (validateWorkshopMessage(op, message, response)) return Fail(malformed());
  // The visit picks writeRecord for the type the variant holds; the check above has already
  // matched that type to the operation.
  std::string text = QB_TRY(std::visit([](const auto& record) { return writeRecord(record); }, message));
  Bytes payload;
  wire::AppendStringField(payload, 1, text);
  return payload;
}

Result<WorkshopAcquisitionMessage> UnmarshalWorkshopAcquisition(Operation op, ByteView payload, bool response) {
  // This range check is what lets the default case below stand for operation 45 alone. The size
  // bound applies to the whole frame, 16384 + 8 = 16392 bytes; decodeRecord limits the text itself
  // again.
  if (op < 40 || op > 45 || payload.size() > maximumWorkshopFrameBytes) return Fail(malformed());
  wire::Reader reader(payload);
  Result<wire::Tag> tag = reader.ReadTag();
  if (!tag || tag->number != 1 || tag->type != wire::WireType::Bytes) return Fail(malformed());
  Result<ByteView> field = reader.ReadLengthDelimited();
  // Done must hold after the one field, so trailing bytes are refused even if they form a valid
  // field.
  if (!field || !reader.Done()) return Fail(malformed());
  const std::string_view text(reinterpret_cast<const char*>(field->data()), field->size());

  Result<WorkshopAcquisitionMessage> decoded = Fail(malformed());
  switch (op) {
    case 40:
      decoded = response ? decodeRecord<ClaimWorkshopAcquisitionResponse>(text)
                         : decodeRecord<ClaimWorkshopAcquisitionRequest>(text);
      break;
    case 41:
      decoded = response ? decodeRecord<WorkshopAcquisitionReceipt>(text)
                         : decodeRecord<ReportWorkshopAcquisitionRequest>(text);
      break;
    case 42:
      decoded = response ? decodeRecord<WorkshopAcquisitionReceipt>(text)
                         : decodeRecord<CompleteWorkshopAcquisitionRequest>(text);
      break;
    case 43:
      decoded = response ? decodeRecord<WorkshopAcquisitionReceipt>(text)
                         : decodeRecord<RevokeWorkshopAcquisitionRequest>(text);
      break;
    case 44:
      decoded = response ? decodeRecord<PrepareWorkshopAcquisitionResponse>(text)
                         : decodeRecord<PrepareWorkshopAcquisitionRequest>(text);
      break;
    default:
      decoded = response ? decodeRecord<WorkshopAcquisitionReceipt>(text)
                         : decodeRecord<FinishWorkshopAcquisitionRequest>(text);
      break;
  }
  // Decoding settles the shape of the record, validation its values; the failed result must be
  // tested first because the second test dereferences it.
  if (!decoded || validateWorkshopMessage(op, *decoded, response)) return Fail(malformed());
  return decoded;
}

}  // namespace qb::desktop::ipc
