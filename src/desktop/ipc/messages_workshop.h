// Payloads of the Workshop acquisition operations 40 to 45: the handoff of a
// Workshop item that needs a Steam login from the desktop application back
// to the service. Every payload is one length-delimited field 1 holding the
// JSON text of one record; a decoded record must come back byte for byte
// when it is re-encoded and canonicalised, so each key is present exactly
// as written and each value in its one form. Every failure, of the wire,
// the JSON or a rule, is ErrMalformedEnvelope itself. Stateless; usable from
// any thread.
//
//   auto message = QB_TRY(UnmarshalWorkshopAcquisition(request.Operation, request.Payload, false));
//   auto* claim = std::get_if<ClaimWorkshopAcquisitionRequest>(&message);
//   Bytes payload = QB_TRY(MarshalWorkshopAcquisition(OperationClaimWorkshopAcquisition, answer, true));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "desktop/ipc/envelope.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t MaximumWorkshopPayloadBytes = 16384;
inline constexpr std::size_t WorkshopTicketBytes = 32;
// The longest claim: the expiry lies at most ten minutes after the issue.
inline constexpr std::int64_t MaximumWorkshopClaimMilliseconds = 600000;
inline constexpr std::uint64_t MaximumWorkshopFiles = 100000;

// One acquisition attempt of one operation; equal when all six fields are.
struct WorkshopBinding {
  modmanager::domain::ID AccountID;
  modmanager::domain::ID HostID;
  modmanager::domain::ID InstanceID;
  modmanager::domain::ID OperationID;
  modmanager::domain::Decimal Attempt;
  modmanager::domain::Decimal SessionRevision;

  // The four identifiers valid; attempt and session revision present and
  // not 0.
  Error validate() const;
  friend bool operator==(const WorkshopBinding&, const WorkshopBinding&) = default;
};
QB_JSON_FIELDS(WorkshopBinding, field("account_id", &WorkshopBinding::AccountID),
               field("host_id", &WorkshopBinding::HostID), field("instance_id", &WorkshopBinding::InstanceID),
               field("operation_id", &WorkshopBinding::OperationID), field("attempt", &WorkshopBinding::Attempt),
               field("session_revision", &WorkshopBinding::SessionRevision));

struct ClaimWorkshopAcquisitionRequest {
  WorkshopBinding Binding;
  friend bool operator==(const ClaimWorkshopAcquisitionRequest&, const ClaimWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(ClaimWorkshopAcquisitionRequest, field("binding", &ClaimWorkshopAcquisitionRequest::Binding));

struct ClaimWorkshopAcquisitionResponse {
  WorkshopBinding Binding;
  json::Bytes Ticket;  // 32 bytes
  std::string InboxPath;
  std::int64_t IssuedAtUnixMS = 0;
  std::int64_t ExpiresAtUnixMS = 0;

  // The answer's own checks, then: its binding is expected, now is set, the
  // issue is at most now, now is before the expiry, and the expiry is at
  // most the authorization's (whole milliseconds).
  Error ValidateAt(const WorkshopBinding& expected, Time now, Time authorizationExpiresAt) const;
  friend bool operator==(const ClaimWorkshopAcquisitionResponse&, const ClaimWorkshopAcquisitionResponse&) = default;
};
QB_JSON_FIELDS(ClaimWorkshopAcquisitionResponse, field("binding", &ClaimWorkshopAcquisitionResponse::Binding),
               field("ticket", &ClaimWorkshopAcquisitionResponse::Ticket, json::nullempty),
               field("inbox_path", &ClaimWorkshopAcquisitionResponse::InboxPath),
               field("issued_at_unix_ms", &ClaimWorkshopAcquisitionResponse::IssuedAtUnixMS),
               field("expires_at_unix_ms", &ClaimWorkshopAcquisitionResponse::ExpiresAtUnixMS));

struct ReportWorkshopAcquisitionRequest {
  WorkshopBinding Binding;
  json::Bytes Ticket;
  std::string Stage;  // "WAITING_GUARD" or "USER_DOWNLOADING"
  friend bool operator==(const ReportWorkshopAcquisitionRequest&, const ReportWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(ReportWorkshopAcquisitionRequest, field("binding", &ReportWorkshopAcquisitionRequest::Binding),
               field("ticket", &ReportWorkshopAcquisitionRequest::Ticket, json::nullempty),
               field("stage", &ReportWorkshopAcquisitionRequest::Stage));

struct CompleteWorkshopAcquisitionRequest {
  WorkshopBinding Binding;
  json::Bytes Ticket;
  std::string Manifest;  // a Steam ID
  modmanager::domain::Decimal ObservationVersion;
  friend bool operator==(const CompleteWorkshopAcquisitionRequest&,
                         const CompleteWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(CompleteWorkshopAcquisitionRequest, field("binding", &CompleteWorkshopAcquisitionRequest::Binding),
               field("ticket", &CompleteWorkshopAcquisitionRequest::Ticket, json::nullempty),
               field("manifest", &CompleteWorkshopAcquisitionRequest::Manifest),
               field("observation_version", &CompleteWorkshopAcquisitionRequest::ObservationVersion));

struct RevokeWorkshopAcquisitionRequest {
  WorkshopBinding Binding;
  json::Bytes Ticket;
  friend bool operator==(const RevokeWorkshopAcquisitionRequest&, const RevokeWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(RevokeWorkshopAcquisitionRequest, field("binding", &RevokeWorkshopAcquisitionRequest::Binding),
               field("ticket", &RevokeWorkshopAcquisitionRequest::Ticket, json::nullempty));

// The answer of operations 41, 42, 43 and 45.
struct WorkshopAcquisitionReceipt {
  WorkshopBinding Binding;
  modmanager::domain::Decimal EventSeq;
  std::string Stage;
  friend bool operator==(const WorkshopAcquisitionReceipt&, const WorkshopAcquisitionReceipt&) = default;
};
QB_JSON_FIELDS(WorkshopAcquisitionReceipt, field("binding", &WorkshopAcquisitionReceipt::Binding),
               field("event_seq", &WorkshopAcquisitionReceipt::EventSeq),
               field("stage", &WorkshopAcquisitionReceipt::Stage));

// The service finds the acquisition from these four identifiers alone.
struct PrepareWorkshopAcquisitionRequest {
  modmanager::domain::ID AccountID;
  modmanager::domain::ID InstanceID;
  modmanager::domain::ID OperationID;
  modmanager::domain::ID AttemptID;
  friend bool operator==(const PrepareWorkshopAcquisitionRequest&,
                         const PrepareWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(PrepareWorkshopAcquisitionRequest, field("account_id", &PrepareWorkshopAcquisitionRequest::AccountID),
               field("instance_id", &PrepareWorkshopAcquisitionRequest::InstanceID),
               field("operation_id", &PrepareWorkshopAcquisitionRequest::OperationID),
               field("attempt_id", &PrepareWorkshopAcquisitionRequest::AttemptID));

struct PrepareWorkshopAcquisitionResponse {
  ClaimWorkshopAcquisitionResponse Handoff;
  modmanager::domain::ID AttemptID;
  modmanager::modwire::WorkshopTarget Target;
  // The signed SteamCMD tool package, carried unchanged.
  json::RawJSON ToolPackage;
  json::Bytes ToolPublicKey;  // 32 bytes
  modmanager::domain::Decimal MaximumBytes;
  modmanager::domain::Decimal MaximumFiles;
  friend bool operator==(const PrepareWorkshopAcquisitionResponse&,
                         const PrepareWorkshopAcquisitionResponse&) = default;
};
QB_JSON_FIELDS(PrepareWorkshopAcquisitionResponse, field("handoff", &PrepareWorkshopAcquisitionResponse::Handoff),
               field("attempt_id", &PrepareWorkshopAcquisitionResponse::AttemptID),
               field("target", &PrepareWorkshopAcquisitionResponse::Target),
               field("tool_package", &PrepareWorkshopAcquisitionResponse::ToolPackage),
               field("tool_public_key", &PrepareWorkshopAcquisitionResponse::ToolPublicKey, json::nullempty),
               field("maximum_bytes", &PrepareWorkshopAcquisitionResponse::MaximumBytes),
               field("maximum_files", &PrepareWorkshopAcquisitionResponse::MaximumFiles));

struct FinishWorkshopAcquisitionRequest {
  WorkshopBinding Binding;
  json::Bytes Ticket;
  std::string Reason;  // "USER_CANCELED" or an acquisition failure reason
  friend bool operator==(const FinishWorkshopAcquisitionRequest&, const FinishWorkshopAcquisitionRequest&) = default;
};
QB_JSON_FIELDS(FinishWorkshopAcquisitionRequest, field("binding", &FinishWorkshopAcquisitionRequest::Binding),
               field("ticket", &FinishWorkshopAcquisitionRequest::Ticket, json::nullempty),
               field("reason", &FinishWorkshopAcquisitionRequest::Reason));

// One record of operations 40 to 45, of either direction.
using WorkshopAcquisitionMessage =
    std::variant<ClaimWorkshopAcquisitionRequest, ClaimWorkshopAcquisitionResponse, ReportWorkshopAcquisitionRequest,
                 CompleteWorkshopAcquisitionRequest, RevokeWorkshopAcquisitionRequest, WorkshopAcquisitionReceipt,
                 PrepareWorkshopAcquisitionRequest, PrepareWorkshopAcquisitionResponse,
                 FinishWorkshopAcquisitionRequest>;

// The checks of the record for the operation and direction.
Error validateWorkshopMessage(Operation op, const WorkshopAcquisitionMessage& message, bool response);

// The record checked for its operation and direction, written with its keys
// in their listed order, at most MaximumWorkshopPayloadBytes of JSON, as
// field 1.
Result<Bytes> MarshalWorkshopAcquisition(Operation op, const WorkshopAcquisitionMessage& message, bool response);

// The record of the operation (40 to 45) and direction, decoded and checked
// as the header describes.
Result<WorkshopAcquisitionMessage> UnmarshalWorkshopAcquisition(Operation op, ByteView payload, bool response);

}  // namespace qb::desktop::ipc
