// quillbrook-ipc-client: talks to the service's desktop pipe as the desktop
// application would, and prints each answer on one line.
//
//   quillbrook-ipc-client [--pipe PATH] [--op N | --diagnostics SCOPE]... [--events N]
//   quillbrook-ipc-client [--pipe PATH] --workshop-prepare JSON [--place PATH=TEXT]... [--manifest ID]
//                         [--abandon SECONDS | --finish REASON]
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
// With --finish it gives up with the reason instead: a finish (operation
// 45) with the altered ticket, the finish with the ticket (its receipt
// printed as "finished stage=STAGE event_seq=N"), then a late completion
// with the ticket, printed as "late response ...".
//
// It connects (by default to the pipe in QUILLBROOK_PIPE_DIR), completes
// Hello, sends an empty request for each --op and a diagnostics run of the
// scope ("ALL", "CONTROL", ...; a deadline one minute ahead) for each
// --diagnostics, in order, then waits for --events events. Exit code 0 when every exchange completed (an error
// response counts as completed), 1 otherwise, 2 for bad arguments.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "base/wire/wire.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/messages_workshop.h"
#include "desktop/ipc/pipe_listener.h"
#include "platform/settings.h"
#include "support/ipc/ipc_client.h"

namespace {

namespace ipc = qb::desktop::ipc;

void printResponse(const ipc::Envelope& e) {
  std::printf("response operation=%u status=%u", e.Operation, e.Status);
  if (e.Error) {
    std::printf(" category=%u code=%s message_key=%s retryable=%s", e.Error->Category,
                e.Error->Code.c_str(), e.Error->MessageKey.c_str(),
                e.Error->Retryable ? "true" : "false");
  }
  if (e.PayloadField != 0) {
    std::printf(" payload_field=%u payload=%s", e.PayloadField,
                qb::encoding::HexEncode(e.Payload).c_str());
  }
  std::printf("\n");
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
    std::fprintf(stderr, "error: operation %u does not encode: %s\n", op, payload.error().Message().c_str());
    return std::nullopt;
  }
  ipc::Envelope call{.Operation = op};
  call.Payload = std::move(*payload);
  auto answer = client.Call(std::move(call));
  if (!answer) {
    std::fprintf(stderr, "error: operation %u: %s\n", op, answer.error().Message().c_str());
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
                    unsigned abandonAfter, const std::string& finishReason) {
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
    return handoffCall(client, ipc::OperationCompleteWorkshopAcquisition, complete, "") ? 0 : 1;
  }
  const ipc::FinishWorkshopAcquisitionRequest finish{binding, ticket, finishReason};
  if (!handoffCall(client, ipc::OperationFinishWorkshopAcquisition,
                   ipc::FinishWorkshopAcquisitionRequest{binding, tampered(ticket), finishReason}, "tampered ")) {
    return 1;
  }
  auto finished = handoffCall(client, ipc::OperationFinishWorkshopAcquisition, finish, "");
  if (!finished) return 1;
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
  return handoffCall(client, ipc::OperationCompleteWorkshopAcquisition, complete, "late ") ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillbrook-ipc-client [--pipe PATH] [--op N | --diagnostics SCOPE]... [--events N]\n"
               "       quillbrook-ipc-client [--pipe PATH] --workshop-prepare JSON [--place PATH=TEXT]...\n"
               "                             [--manifest ID] [--abandon SECONDS | --finish REASON]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto pipeDir = qb::platform::PipeDir();
  std::string pipe = pipeDir ? *pipeDir + "/" + std::string(ipc::PipeName) : std::string();
  std::vector<ipc::Envelope> requests;
  unsigned events = 0;
  std::string workshopPrepare, manifest = "1";
  unsigned abandonAfter = 0;
  std::string finishReason;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    unsigned n = 0;
    if (arg == "--pipe") {
      pipe = value;
    } else if (arg == "--op" && parseCount(value, n)) {
      requests.push_back(ipc::Envelope{.Operation = n});
    } else if (arg == "--diagnostics" && !value.empty()) {
      ipc::Envelope run{.Operation = ipc::OperationRunDiagnostics};
      qb::wire::AppendStringField(run.Payload, 1, value);
      const auto deadline = qb::SystemClockInstance().Now() + std::chrono::minutes(1);
      qb::wire::AppendVarintField(run.Payload, 3, static_cast<std::uint64_t>(qb::UnixMilli(deadline)));
      requests.push_back(std::move(run));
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
  qb::test::IPCHelloOptions options;
  if (!workshopPrepare.empty()) options.Capabilities = {std::string(ipc::WorkshopAcquisitionCapability)};
  auto hello = (*client)->Hello(options);
  if (!hello) {
    // The service closes a client that is not the user it serves at once,
    // without an answer: the Hello then meets the end of the stream or a
    // broken pipe, whichever comes first.
    std::fprintf(stderr,
                 "error: hello: %s (a connection closed at Hello is what a user other than the one at "
                 "the console gets, root included; the service log names whom it serves)\n",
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
    const int code = workshopHandoff(**client, workshopPrepare, files, manifest, abandonAfter, finishReason);
    std::fflush(stdout);
    return code;
  }
  for (ipc::Envelope& request : requests) {
    const unsigned op = request.Operation;
    auto reply = (*client)->Call(std::move(request));
    if (!reply) {
      std::fprintf(stderr, "error: operation %u: %s\n", op, reply.error().Message().c_str());
      return 1;
    }
    printResponse(*reply);
  }
  for (unsigned i = 0; i < events; ++i) {
    auto event = (*client)->NextEvent();
    if (!event) {
      std::fprintf(stderr, "error: event: %s\n", event.error().Message().c_str());
      return 1;
    }
    std::printf("event sequence=%llu correlation_id=%s payload=%s\n",
                static_cast<unsigned long long>(event->EventSequence),
                qb::encoding::HexEncode(event->CorrelationID).c_str(),
                qb::encoding::HexEncode(event->Payload).c_str());
  }
  std::fflush(stdout);
  return 0;
}
