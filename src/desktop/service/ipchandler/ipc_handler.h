// The service's answer to every desktop IPC request. Until the components
// behind the operations are attached, it answers Hello with the service's
// version, protocol and capabilities, and every other operation with the
// retryable "OPERATION_NOT_READY": the desktop application then knows the
// service runs and will serve the operation later.
//
//   auto handler = NewIPCHandler();
//   handler->SetLogger(serviceLogger);
//   auto endpoint = QB_TRY(NewWindowsIPC(handler, serviceLogger));
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/log/log.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/session.h"

namespace qb::desktop::service {

inline constexpr std::string_view ServiceVersion = "0.1.2";

// Keeps no state beyond its collaborators; Handle runs on up to 16 request
// threads of a session at once.
class IPCHandler final : public ipc::Handler {
 public:
  // random makes the Hello session identifiers; it must outlive the handler.
  explicit IPCHandler(crypto::RandomSource& random = crypto::SystemRandom()) : random_(random) {}

  ipc::Envelope Handle(const Context& ctx, const std::string& callerSID,
                       ipc::Envelope request) override;

  // An absent logger (the default Logger) discards.
  void SetLogger(const log::Logger& logger) { logger_ = logger; }

 private:
  ipc::Envelope hello();

  crypto::RandomSource& random_;
  log::Logger logger_;
};

std::shared_ptr<IPCHandler> NewIPCHandler();

// The answer for an operation whose component is not attached.
ipc::Envelope operationNotReady();

}  // namespace qb::desktop::service
