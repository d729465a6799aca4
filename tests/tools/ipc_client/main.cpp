// quillbrook-ipc-client: talks to the service's desktop pipe as the desktop
// application would, and prints each answer on one line.
//
//   quillbrook-ipc-client [--pipe PATH] [--wait-busy SECONDS] [--op N [--payload HEX] | --diagnostics SCOPE |
//                         --diagnostic-part SELECTIONS]... [--events N] [--raw yes]
//   quillbrook-ipc-client [--pipe PATH] [--wait-busy SECONDS] --workshop-prepare JSON [--place PATH=TEXT]...
//                         [--manifest ID] [--abandon SECONDS | --finish REASON]
//
// While another desktop session is served the service answers a client
// busy (it closes the connection before Hello is answered); the client
// connects again and repeats its Hello for up to --wait-busy seconds (30
// unless given; 0: once), as the desktop application waits for a busy pipe.
//
// The second form is the desktop's side of a Workshop handoff: Hello with
// the Workshop capability, prepare (operation 44, the request's JSON; asked
// again while no grant answers, for up to a minute), then, with the
// prepared ticket, the files placed in its inbox by this process's user, a
// completion (operation 42) with the ticket altered in one bit, and the
// completion with the ticket, the manifest and the target's observation
// version. Each answer is printed, a prepared handoff as "prepared
// inbox=PATH". With --abandon it completes nothing: it holds the session
// for the seconds given, then leaves, as a desktop that gave up silently.
// With --hold it prints "placed" once the files are in the inbox and waits
// (up to 30 s) until the named file exists before it goes on.
// With --finish it gives up with the reason instead: a finish (operation
// 45) with the altered ticket, the finish with the ticket (its receipt
// printed as "finished stage=STAGE event_seq=N"), then a late completion
// with the ticket, printed as "late response ...".
//
// It connects (by default to the pipe in QUILLBROOK_PIPE_DIR), completes
// Hello, sends an empty request for each --op, a diagnostics run of the
// scope ("ALL", "CONTROL", ...; a deadline one minute ahead) for each
// --diagnostics and a diagnostic part of the comma-separated selections
// ("LOGS,JOBS"; logs of the last hour, at most 50 MiB) for each
// --diagnostic-part, in order. With --events it then waits for the events
// of the jobs it started, up to N of them or until each has ended; without
// a job of its own, for the next N events of any kind. A new session is
// first handed the end of every job of its user that finished in the last
// 24 hours, earlier sessions' and earlier service runs' included: those are
// printed as "replayed event ..." and not counted. Answers and events the
// client knows are decoded into named fields, and operations, statuses,
// error categories and event types are printed by their names; a field of a
// message the client does not know is printed by its number ("field_3=..."),
// a text as it is and other bytes in hexadecimal. The end of a diagnostic part is followed by a "part ..." line
// that says whether this process's user could read the file and whether its
// SHA-256 is the one the event announced.
//
// --payload gives the request of the --op before it as its payload's bytes in
// hexadecimal, for a caller that encodes a request the client has no option
// for (a binding of the game host by a test's control server); with --raw
// yes each answer is followed by a line "raw status=N payload=HEX" of its
// payload's bytes, for that caller to decode.
//
// Exit code 0 when every exchange completed and no answer was ERROR; 3 when
// every exchange completed but the service answered a request with ERROR
// (each such answer is printed, and named again on standard error; in the
// handoff the tampered and late requests are meant to be refused and do not
// count); 1 when an exchange failed; 2 for bad arguments.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "base/uuid/uuid.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/messages_diagnostics.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/messages_workshop.h"
#include "desktop/ipc/socket_listener.h"
#include "platform/settings.h"
#include "support/ipc/ipc_client.h"

namespace {

namespace ipc = qb::desktop::ipc;

std::string unixMilliText(std::int64_t ms) { return qb::FormatRFC3339Nano(qb::FromUnixMilli(ms)); }

// ---- names

// The operation's name as the protocol spells it; the number for one the
// client does not know.
std::string operationName(ipc::Operation op) {
  static constexpr std::pair<ipc::Operation, const char*> kNames[] = {
      {ipc::OperationHello, "Hello"},
      {ipc::OperationGetHealth, "GetHealth"},
      {ipc::OperationEnsureDeviceIdentity, "EnsureDeviceIdentity"},
      {ipc::OperationListDeviceProfiles, "ListDeviceProfiles"},
      {ipc::OperationRemoveDeviceIdentity, "RemoveDeviceIdentity"},
      {ipc::OperationGetNetworkState, "GetNetworkState"},
      {ipc::OperationActivateRoom, "ActivateRoom"},
      {ipc::OperationDisconnectRoom, "DisconnectRoom"},
      {ipc::OperationMeasurePeers, "MeasurePeers"},
      {ipc::OperationRunDiagnostics, "RunDiagnostics"},
      {ipc::OperationCancelJob, "CancelJob"},
      {ipc::OperationPrepareUpgrade, "PrepareUpgrade"},
      {ipc::OperationRepairOwnedNetworkResources, "RepairOwnedNetworkResources"},
      {ipc::OperationBuildServiceDiagnosticPart, "BuildServiceDiagnosticPart"},
      {ipc::OperationServiceEvent, "ServiceEvent"},
      {ipc::OperationSetSupportMode, "SetSupportMode"},
      {ipc::OperationGetSupportMode, "GetSupportMode"},
      {ipc::OperationGetLocalGameHostState, "GetLocalGameHostState"},
      {ipc::OperationBindLocalGameHost, "BindLocalGameHost"},
      {ipc::OperationPreflightGameHostImpact, "PreflightGameHostImpact"},
      {ipc::OperationDrainGameHostInstances, "DrainGameHostInstances"},
      {ipc::OperationAuthorizeBackupRepository, "AuthorizeBackupRepository"},
      {ipc::OperationGetBackupRepository, "GetBackupRepository"},
      {ipc::OperationRevokeBackupRepository, "RevokeBackupRepository"},
      {ipc::OperationSignTransferEndpoint, "SignTransferEndpoint"},
      {ipc::OperationListGameHostStorageRoot, "ListGameHostStorageRoot"},
      {ipc::OperationChangeGameHostStorageRoot, "ChangeGameHostStorageRoot"},
      {ipc::OperationExportManagedDataItem, "ExportManagedDataItem"},
      {ipc::OperationResetLocalGameHost, "ResetLocalGameHost"},
      {ipc::OperationInstanceStorage, "InstanceStorage"},
      {ipc::OperationReadInstanceConsole, "ReadInstanceConsole"},
      {ipc::OperationGetForeignBindingSummary, "GetForeignBindingSummary"},
      {ipc::OperationUnbindForeignLocalGameHost, "UnbindForeignLocalGameHost"},
      {ipc::OperationReadInstanceInstallDirectory, "ReadInstanceInstallDirectory"},
      {ipc::OperationClaimWorkshopAcquisition, "ClaimWorkshopAcquisition"},
      {ipc::OperationReportWorkshopAcquisition, "ReportWorkshopAcquisition"},
      {ipc::OperationCompleteWorkshopAcquisition, "CompleteWorkshopAcquisition"},
      {ipc::OperationRevokeWorkshopAcquisition, "RevokeWorkshopAcquisition"},
      {ipc::OperationPrepareWorkshopAcquisition, "PrepareWorkshopAcquisition"},
      {ipc::OperationFinishWorkshopAcquisition, "FinishWorkshopAcquisition"},
      {ipc::OperationReadModInstallDirectory, "ReadModInstallDirectory"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == op) return name;
  }
  return std::to_string(op);
}

std::string statusName(ipc::Status status) {
  switch (status) {
    case ipc::StatusOK: return "OK";
    case ipc::StatusAccepted: return "ACCEPTED";
    case ipc::StatusError: return "ERROR";
    default: return std::to_string(status);
  }
}

std::string categoryName(ipc::ErrorCategory category) {
  static constexpr const char* kNames[] = {"VALIDATION", "AUTHORIZATION", "CONFLICT", "NOT_FOUND",
                                           "UNAVAILABLE", "TIMEOUT", "INTERNAL", "INCOMPATIBLE"};
  if (category >= 1 && category <= std::size(kNames)) return kNames[category - 1];
  return std::to_string(category);
}

std::string eventTypeName(ipc::EventType type) {
  static constexpr const char* kNames[] = {
      "SERVICE_STATE_CHANGED", "ACTIVE_PROFILE_CHANGED", "ROOM_SWITCH_PROGRESS",    "PEER_PATH_CHANGED",
      "RELAY_SELECTION_CHANGED", "DIAGNOSTIC_PROGRESS",  "UPGRADE_PROGRESS",        "JOB_TERMINAL",
      "TAKEOVER_REQUIRED",     "FATAL_ERROR",            "TAKEOVER_COMPLETED",      "GAME_HOST_PROGRESS",
      "GAME_HOST_STATE_CHANGED", "GAME_HOST_RESYNC_REQUIRED"};
  if (type >= 1 && type <= std::size(kNames)) return kNames[type - 1];
  return std::to_string(type);
}

// ---- payloads

// How a field of a message the client knows is shown.
enum class Shown { Text, Hex, Number, Message };
struct NamedField {
  std::uint32_t number;
  const char* name;
  Shown shown;
  std::span<const NamedField> fields = {};  // Message: its fields
};

constexpr NamedField kManagedDataSummary[] = {
    {1, "config_count", Shown::Number},     {2, "live_save_count", Shown::Number},
    {3, "backup_count", Shown::Number},     {4, "retained_count", Shown::Number},
    {5, "total_bytes", Shown::Number},      {6, "blocking_item_count", Shown::Number},
    {7, "inventory_revision", Shown::Number},
};
constexpr NamedField kLocalGameHostState[] = {
    {1, "installation_id", Shown::Text},
    {2, "owner_account_id", Shown::Text},
    {3, "profile_id", Shown::Text},
    {4, "host_id", Shown::Text},
    {5, "binding_state", Shown::Text},
    {6, "repository_state", Shown::Text},
    {7, "managed_data_summary", Shown::Message, kManagedDataSummary},
    {8, "node_capability", Shown::Text},
    {9, "resource_version", Shown::Number},
    {10, "node_ed25519_public_key", Shown::Hex},
    {11, "host_ed25519_public_key", Shown::Hex},
    {12, "host_x25519_public_key", Shown::Hex},
    {13, "csr", Shown::Hex},
    {14, "os", Shown::Text},
    {15, "architecture", Shown::Text},
    {16, "node_version", Shown::Text},
    {17, "blocked_reason", Shown::Text},
};

constexpr NamedField kHealth[] = {{1, "health", Shown::Text}};
constexpr NamedField kNetworkState[] = {
    {1, "service_state", Shown::Text},
    {2, "active_profile_id", Shown::Text},
    {3, "active_room_id", Shown::Text},
    {4, "virtual_ipv4", Shown::Text},
    {5, "configuration_version", Shown::Number},
    {6, "control_state", Shown::Text},
    {7, "offline_deadline_unix_ms", Shown::Number},
    {8, "peer_path", Shown::Text},
    {9, "peer_data_plane", Shown::Message},
    {10, "relay_runtime", Shown::Message},
    {11, "relay_policy_state", Shown::Message},
    {12, "manual_measurement_gate", Shown::Message},
};

// A text a line can carry as it is: printable, no space, no quote.
bool plainText(qb::encoding::ByteView bytes) {
  if (bytes.empty()) return false;
  for (std::uint8_t b : bytes) {
    if (b <= 0x20 || b == 0x7f || b == '"') return false;
  }
  return true;
}

std::string quoted(qb::encoding::ByteView bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    if (b == '"' || b == '\\') out += '\\';
    if (b < 0x20 || b == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
      continue;
    }
    out.push_back(static_cast<char>(b));
  }
  return out + "\"";
}

// The fields of a message, by their names where the client knows them; a
// field it does not know is shown by its number ("field_7=..."), a nested
// message in braces, a text as it is (or quoted), other bytes in hexadecimal.
std::string fieldsText(qb::encoding::ByteView payload, std::span<const NamedField> names) {
  std::string out;
  qb::wire::FieldIterator it(payload);
  for (;;) {
    auto next = it.Next();
    if (!next) return out + " undecodable=" + qb::encoding::HexEncode(payload);
    if (!*next) return out;
    const qb::wire::Field& f = **next;
    const NamedField* named = nullptr;
    for (const NamedField& n : names) {
      if (n.number == f.number) named = &n;
    }
    out += " " + (named ? std::string(named->name) : "field_" + std::to_string(f.number)) + "=";
    if (f.type != qb::wire::WireType::Bytes) {
      out += std::to_string(f.value);
      continue;
    }
    const Shown shown = named ? named->shown : plainText(f.bytes) ? Shown::Text : Shown::Hex;
    if (shown == Shown::Message) {
      out += "{" + fieldsText(f.bytes, named->fields) + " }";
    } else if (shown == Shown::Text) {
      out += plainText(f.bytes) ? std::string(f.bytes.begin(), f.bytes.end()) : quoted(f.bytes);
    } else {
      out += qb::encoding::HexEncode(f.bytes);
    }
  }
}

// The answer's payload in named fields where the client knows its message,
// else field by field.
std::string payloadText(const ipc::Envelope& e) {
  switch (e.PayloadField) {
    case ipc::JobResponsePayloadField:
      if (auto job = ipc::UnmarshalJobResponse(e.Payload)) {
        return " job_id=" + job->JobID + " state=" + job->State;
      }
      break;
    case 44:  // the support mode answer
      if (auto mode = ipc::UnmarshalSupportModeResponse(e.Payload)) {
        std::string out = std::string(" support_mode=") + (mode->Enabled ? "enabled" : "disabled");
        if (mode->ExpiresAtUnixMilliseconds != 0) {
          out += " expires_at=" + unixMilliText(mode->ExpiresAtUnixMilliseconds);
        }
        return out;
      }
      break;
    default:
      break;
  }
  switch (e.Operation) {
    case ipc::OperationGetHealth: return fieldsText(e.Payload, kHealth);
    case ipc::OperationGetNetworkState: return fieldsText(e.Payload, kNetworkState);
    case ipc::OperationGetLocalGameHostState: return fieldsText(e.Payload, kLocalGameHostState);
    default: break;
  }
  return fieldsText(e.Payload, {});
}

void printResponse(const ipc::Envelope& e) {
  std::printf("response operation=%s status=%s", operationName(e.Operation).c_str(), statusName(e.Status).c_str());
  if (e.Error) {
    std::printf(" category=%s code=%s message_key=%s retryable=%s", categoryName(e.Error->Category).c_str(),
                e.Error->Code.c_str(), e.Error->MessageKey.c_str(), e.Error->Retryable ? "true" : "false");
  }
  if (e.PayloadField != 0) std::printf("%s", payloadText(e).c_str());
  std::printf("\n");
}

// A diagnostic job's event in named fields.
std::string diagnosticText(const ipc::DiagnosticEvent& d) {
  std::string out = " type=" + eventTypeName(d.Type) + " job_id=" + d.JobID + " state=" + d.State +
                    " progress=" + std::to_string(d.Progress);
  if (!d.ErrorCode.empty()) out += " error_code=" + d.ErrorCode;
  if (!d.PartPath.empty()) {
    out += " part_path=" + d.PartPath + " sha256=" + d.SHA256 + " size_bytes=" + std::to_string(d.SizeBytes);
    if (d.ExpiresAtUnixMilliseconds != 0) out += " expires_at=" + unixMilliText(d.ExpiresAtUnixMilliseconds);
  }
  if (!d.Results.empty()) {
    out += " results=";
    for (std::size_t i = 0; i < d.Results.size(); ++i) out += (i ? "," : "") + d.Results[i];
  }
  return out;
}

// The exit code of a run whose exchanges all completed but whose service
// refused a request: a script or an operator sees the refusal in the status.
constexpr int kRefusedExit = 3;

// True, with the refusal named on standard error, when the answer is an
// ERROR: the response line on standard output keeps the whole answer.
bool refused(const ipc::Envelope& answer) {
  if (answer.Status != ipc::StatusError) return false;
  std::fprintf(stderr, "error: operation %s answered ERROR", operationName(answer.Operation).c_str());
  if (answer.Error) {
    std::fprintf(stderr, ": code=%s category=%s message_key=%s", answer.Error->Code.c_str(),
                 categoryName(answer.Error->Category).c_str(), answer.Error->MessageKey.c_str());
  }
  std::fprintf(stderr, "\n");
  return true;
}

bool terminalState(std::string_view state) {
  return state == "SUCCEEDED" || state == "FAILED" || state == "CANCELED";
}

// Whether this process's user can read the part, and whether what it reads
// is what the event announced.
void printPartAccess(const ipc::DiagnosticEvent& d) {
  std::ifstream in(d.PartPath, std::ios::binary);
  if (!in) {
    std::printf("part path=%s readable=no error=%s\n", d.PartPath.c_str(), std::strerror(errno));
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string digest = qb::encoding::HexEncode(qb::crypto::Sha256Sum(bytes));
  std::printf("part path=%s readable=yes bytes=%zu sha256=%s\n", d.PartPath.c_str(), bytes.size(),
              digest == d.SHA256 ? "match" : "MISMATCH");
}

// Prints the event; true when it is one of the client's own jobs (whose
// end, once seen, is taken out of pending).
bool printEvent(const ipc::Envelope& event, std::set<std::string>& pending, const std::set<std::string>& own) {
  const std::string header = "sequence=" + std::to_string(event.EventSequence) +
                             " correlation_id=" + qb::encoding::HexEncode(event.CorrelationID);
  // Diagnostic and state change events lead with their type as a varint; a
  // room switch event leads with its job ID and does not decode here.
  auto decoded = ipc::UnmarshalDiagnosticEvent(event.Payload);
  if (!decoded) {
    std::printf("other event %s%s\n", header.c_str(), fieldsText(event.Payload, {}).c_str());
    return false;
  }
  const ipc::DiagnosticEvent& d = *decoded;
  if (d.Type != ipc::EventDiagnosticProgress && d.Type != ipc::EventJobTerminal) {
    std::printf("other event %s type=%s resource=%s state=%s\n", header.c_str(), eventTypeName(d.Type).c_str(),
                d.JobID.c_str(), d.State.c_str());
    return false;
  }
  if (!own.contains(d.JobID)) {
    std::printf("replayed event %s%s\n", header.c_str(), diagnosticText(d).c_str());
    return false;
  }
  std::printf("event %s%s\n", header.c_str(), diagnosticText(d).c_str());
  if (d.Type == ipc::EventJobTerminal && terminalState(d.State)) {
    pending.erase(d.JobID);
    if (!d.PartPath.empty()) printPartAccess(d);
  }
  return true;
}

bool parseCount(std::string_view text, unsigned& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// One handoff request of the operation, printed with its answer after the
// label; the answer, or none when the exchange failed.
std::optional<ipc::Envelope> handoffCall(qb::test::IPCClient& client, ipc::Operation op,
                                         const ipc::WorkshopAcquisitionMessage& request, const char* label) {
  auto payload = ipc::MarshalWorkshopAcquisition(op, request, false);
  if (!payload) {
    std::fprintf(stderr, "error: operation %s does not encode: %s\n", operationName(op).c_str(),
                 payload.error().Message().c_str());
    return std::nullopt;
  }
  ipc::Envelope call{.Operation = op};
  call.Payload = std::move(*payload);
  auto answer = client.Call(std::move(call));
  if (!answer) {
    std::fprintf(stderr, "error: operation %s: %s\n", operationName(op).c_str(), answer.error().Message().c_str());
    return std::nullopt;
  }
  std::printf("%s", label);
  printResponse(*answer);
  return *answer;
}

// The ticket altered in one bit, as a tampering desktop would present it.
qb::json::Bytes tampered(qb::json::Bytes ticket) {
  if (!ticket.empty()) ticket[0] ^= 1;
  return ticket;
}

// The desktop's side of one Workshop handoff (see the file comment).
int workshopHandoff(qb::test::IPCClient& client, const std::string& prepareJSON,
                    const std::vector<std::pair<std::string, std::string>>& files, const std::string& manifest,
                    unsigned abandonAfter, const std::string& finishReason, const std::string& hold) {
  ipc::Envelope prepare{.Operation = ipc::OperationPrepareWorkshopAcquisition};
  qb::wire::AppendStringField(prepare.Payload, 1, prepareJSON);
  qb::Result<ipc::Envelope> reply = ipc::Envelope{};
  for (int attempt = 0; attempt < 600; ++attempt) {
    reply = client.Call(ipc::Envelope(prepare));
    if (!reply) {
      std::fprintf(stderr, "error: prepare: %s\n", reply.error().Message().c_str());
      return 1;
    }
    if (!reply->Error || reply->Error->Code != "WORKSHOP_TICKET_NOT_FOUND") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  printResponse(*reply);
  if (refused(*reply)) return kRefusedExit;
  if (reply->Status != ipc::StatusOK) return 0;
  auto message = ipc::UnmarshalWorkshopAcquisition(ipc::OperationPrepareWorkshopAcquisition,
                                                   qb::encoding::ByteView(reply->Payload), true);
  if (!message || !std::holds_alternative<ipc::PrepareWorkshopAcquisitionResponse>(*message)) {
    std::fprintf(stderr, "error: the prepared handoff does not decode\n");
    return 1;
  }
  const auto& prepared = std::get<ipc::PrepareWorkshopAcquisitionResponse>(*message);
  std::printf("prepared inbox=%s\n", prepared.Handoff.InboxPath.c_str());
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = std::filesystem::path(prepared.Handoff.InboxPath) / path;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (ec || !out.flush()) {
      std::fprintf(stderr, "error: cannot place %s in the inbox\n", path.c_str());
      return 1;
    }
  }
  if (!hold.empty()) {
    // The caller does something to the placed files before the completion
    // (a test racing the service's seal): it says so by making hold.
    std::printf("placed\n");
    std::fflush(stdout);
    std::error_code ec;
    for (int i = 0; i < 6000 && !std::filesystem::exists(hold, ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (abandonAfter != 0) {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(abandonAfter));
    return 0;
  }
  const ipc::WorkshopBinding& binding = prepared.Handoff.Binding;
  const qb::json::Bytes& ticket = prepared.Handoff.Ticket;
  const ipc::CompleteWorkshopAcquisitionRequest complete{binding, ticket, manifest,
                                                         prepared.Target.ObservationVersion};
  if (finishReason.empty()) {
    ipc::CompleteWorkshopAcquisitionRequest altered = complete;
    altered.Ticket = tampered(ticket);
    if (!handoffCall(client, ipc::OperationCompleteWorkshopAcquisition, altered, "tampered ")) return 1;
    auto completed = handoffCall(client, ipc::OperationCompleteWorkshopAcquisition, complete, "");
    if (!completed) return 1;
    return refused(*completed) ? kRefusedExit : 0;
  }
  const ipc::FinishWorkshopAcquisitionRequest finish{binding, ticket, finishReason};
  if (!handoffCall(client, ipc::OperationFinishWorkshopAcquisition,
                   ipc::FinishWorkshopAcquisitionRequest{binding, tampered(ticket), finishReason}, "tampered ")) {
    return 1;
  }
  auto finished = handoffCall(client, ipc::OperationFinishWorkshopAcquisition, finish, "");
  if (!finished) return 1;
  const bool finishRefused = refused(*finished);
  if (finished->Status == ipc::StatusOK) {
    auto receipt = ipc::UnmarshalWorkshopAcquisition(ipc::OperationFinishWorkshopAcquisition,
                                                     qb::encoding::ByteView(finished->Payload), true);
    if (!receipt || !std::holds_alternative<ipc::WorkshopAcquisitionReceipt>(*receipt)) {
      std::fprintf(stderr, "error: the finish receipt does not decode\n");
      return 1;
    }
    const auto& r = std::get<ipc::WorkshopAcquisitionReceipt>(*receipt);
    std::printf("finished stage=%s event_seq=%s\n", r.Stage.c_str(), r.EventSeq.String().c_str());
  }
  if (!handoffCall(client, ipc::OperationCompleteWorkshopAcquisition, complete, "late ")) return 1;
  return finishRefused ? kRefusedExit : 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillbrook-ipc-client [--pipe PATH] [--wait-busy SECONDS] [--op N [--payload HEX] |\n"
               "                             --diagnostics SCOPE | --diagnostic-part SELECTIONS]... [--events N]\n"
               "                             [--raw yes]\n"
               "       quillbrook-ipc-client [--pipe PATH] [--wait-busy SECONDS] --workshop-prepare JSON\n"
               "                             [--place PATH=TEXT]... [--manifest ID] [--abandon SECONDS | --finish REASON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto socketDir = qb::platform::LocalSocketDir();
  std::string pipe = socketDir ? *socketDir + "/" + std::string(ipc::ServiceSocketName) : std::string();
  std::vector<ipc::Envelope> requests;
  unsigned events = 0;
  std::string workshopPrepare, manifest = "1";
  unsigned abandonAfter = 0;
  std::string finishReason, hold;
  std::vector<std::pair<std::string, std::string>> files;
  bool raw = false;
  unsigned waitBusy = 30;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    unsigned n = 0;
    if (arg == "--pipe") {
      pipe = value;
    } else if (arg == "--op" && parseCount(value, n)) {
      requests.push_back(ipc::Envelope{.Operation = n});
    } else if (arg == "--payload" && !requests.empty() && requests.back().Payload.empty()) {
      auto bytes = qb::encoding::HexDecode(value);
      if (!bytes) return usage();
      requests.back().Payload = std::move(*bytes);
    } else if (arg == "--wait-busy" && parseCount(value, n) && n <= 3600) {
      waitBusy = n;
    } else if (arg == "--raw" && (value == "yes" || value == "no")) {
      raw = value == "yes";
    } else if (arg == "--diagnostics" && !value.empty()) {
      ipc::Envelope run{.Operation = ipc::OperationRunDiagnostics};
      qb::wire::AppendStringField(run.Payload, 1, value);
      const auto deadline = qb::SystemClockInstance().Now() + std::chrono::minutes(1);
      qb::wire::AppendVarintField(run.Payload, 3, static_cast<std::uint64_t>(qb::UnixMilli(deadline)));
      requests.push_back(std::move(run));
    } else if (arg == "--diagnostic-part" && !value.empty()) {
      auto id = qb::uuid::NewV4();
      if (!id) {
        std::fprintf(stderr, "error: %s\n", id.error().Message().c_str());
        return 1;
      }
      ipc::Envelope part{.Operation = ipc::OperationBuildServiceDiagnosticPart};
      qb::wire::AppendStringField(part.Payload, 1, id->String());
      for (std::size_t start = 0; start <= value.size();) {
        std::size_t comma = std::min(value.find(',', start), value.size());
        qb::wire::AppendStringField(part.Payload, 2, value.substr(start, comma - start));
        start = comma + 1;
      }
      const auto since = qb::SystemClockInstance().Now() - std::chrono::hours(1);
      qb::wire::AppendVarintField(part.Payload, 3, static_cast<std::uint64_t>(qb::UnixMilli(since)));
      qb::wire::AppendVarintField(part.Payload, 4, 50u << 20);
      requests.push_back(std::move(part));
    } else if (arg == "--events" && parseCount(value, n)) {
      events = n;
    } else if (arg == "--workshop-prepare" && !value.empty()) {
      workshopPrepare = value;
    } else if (arg == "--place" && value.find('=') != std::string_view::npos) {
      files.emplace_back(std::string(value.substr(0, value.find('='))), std::string(value.substr(value.find('=') + 1)));
    } else if (arg == "--manifest" && !value.empty()) {
      manifest = value;
    } else if (arg == "--abandon" && parseCount(value, n) && n > 0) {
      abandonAfter = n;
    } else if (arg == "--finish" && !value.empty()) {
      finishReason = value;
    } else if (arg == "--hold" && !value.empty()) {
      hold = value;
    } else {
      return usage();
    }
  }

  if (abandonAfter != 0 && !finishReason.empty()) return usage();

  auto client = qb::test::IPCClient::Connect(pipe);
  if (!client) {
    std::fprintf(stderr, "error: %s\n", client.error().Message().c_str());
    return 1;
  }
  // One try at once, then one every pause until the wait is over.
  (*client)->busyAttempts = 1 + static_cast<int>(std::chrono::seconds(waitBusy) / (*client)->busyPause);
  qb::test::IPCHelloOptions options;
  if (!workshopPrepare.empty()) options.Capabilities = {std::string(ipc::WorkshopAcquisitionCapability)};
  auto hello = (*client)->Hello(options);
  if (!hello) {
    // The service closes at once, without an answer, a client that is not
    // the user it serves, and any client while another desktop session is
    // being served: the Hello then meets the end of the stream or a broken
    // pipe, whichever comes first.
    std::fprintf(stderr,
                 "error: hello: %s (a connection closed at Hello is what every client gets while another "
                 "desktop session is being served: try again once it ends; and what a user other than the "
                 "one at the console gets, root included; the service log names whom it serves)\n",
                 hello.error().Message().c_str());
    return 1;
  }
  std::string capabilities;
  for (const std::string& c : hello->Capabilities) {
    if (!capabilities.empty()) capabilities += ",";
    capabilities += c;
  }
  std::printf("hello service_version=%s protocol=%u.%u capabilities=%s\n",
              hello->ServiceVersion.c_str(), hello->ProtocolMajor, hello->ProtocolMinor,
              capabilities.c_str());

  if (!workshopPrepare.empty()) {
    const int code = workshopHandoff(**client, workshopPrepare, files, manifest, abandonAfter, finishReason, hold);
    std::fflush(stdout);
    return code;
  }
  // The jobs this client started: their events are the ones it waits for.
  std::set<std::string> own, pending;
  bool anyRefused = false;
  for (ipc::Envelope& request : requests) {
    const unsigned op = request.Operation;
    auto reply = (*client)->Call(std::move(request));
    if (!reply) {
      std::fprintf(stderr, "error: operation %s: %s\n", operationName(op).c_str(), reply.error().Message().c_str());
      return 1;
    }
    printResponse(*reply);
    anyRefused = refused(*reply) || anyRefused;
    if (raw) {
      std::printf("raw status=%u payload=%s\n", static_cast<unsigned>(reply->Status),
                  qb::encoding::HexEncode(qb::encoding::ByteView(reply->Payload)).c_str());
    }
    if (reply->Status == ipc::StatusAccepted && reply->PayloadField == ipc::JobResponsePayloadField) {
      if (auto job = ipc::UnmarshalJobResponse(reply->Payload); job && !job->JobID.empty()) {
        own.insert(job->JobID);
        if (!terminalState(job->State)) pending.insert(job->JobID);
      }
    }
  }
  for (unsigned counted = 0; counted < events && (own.empty() || !pending.empty());) {
    auto event = (*client)->NextEvent();
    if (!event) {
      std::fprintf(stderr, "error: event: %s\n", event.error().Message().c_str());
      return 1;
    }
    if (printEvent(*event, pending, own) || own.empty()) ++counted;
  }
  std::fflush(stdout);
  return anyRefused ? kRefusedExit : 0;
}
