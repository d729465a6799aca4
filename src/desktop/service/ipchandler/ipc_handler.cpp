#include "desktop/service/ipchandler/ipc_handler.h"

#include <array>

#include "desktop/ipc/hello.h"

namespace qb::desktop::service {
namespace {

constexpr std::size_t sessionIDBytes = 16;

ipc::Envelope errorEnvelope(ipc::ErrorCategory category, std::string code,
                            std::string messageKey, bool retryable) {
  ipc::Envelope response;
  response.Status = ipc::StatusError;
  response.Error = ipc::IPCError{.Category = category,
                                 .Code = std::move(code),
                                 .MessageKey = std::move(messageKey),
                                 .Retryable = retryable};
  return response;
}

}  // namespace

ipc::Envelope operationNotReady() {
  return errorEnvelope(ipc::ErrorUnavailable, "OPERATION_NOT_READY", "error.operation_not_ready",
                       true);
}

std::shared_ptr<IPCHandler> NewIPCHandler() { return std::make_shared<IPCHandler>(); }

ipc::Envelope IPCHandler::Handle(const Context&, const std::string&, ipc::Envelope request) {
  switch (request.Operation) {
    case ipc::OperationHello:
      return hello();
    default:
      // No component that serves an operation is attached yet.
      return operationNotReady();
  }
}

ipc::Envelope IPCHandler::hello() {
  ipc::Bytes sessionID(sessionIDBytes);
  if (Error err = random_.Fill(sessionID)) {
    return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
  }
  ipc::HelloResponse reply{
      .ServiceVersion = std::string(ServiceVersion),
      .ProtocolMajor = ipc::ProtocolMajor,
      .ProtocolMinor = ipc::ProtocolMinor,
      .NetworkRevision = 0,
      .SessionID = std::move(sessionID),
      .Capabilities = {"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                       "peer-measurement-v1"},
  };
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::responsePayloadField(ipc::OperationHello);
  response.Payload = ipc::MarshalHelloResponse(reply);
  return response;
}

}  // namespace qb::desktop::service
