// The optional abilities of the occurrence sink, apart from the control
// processor (control_processor.h) so that the roads which implement them do
// not carry the processor's session and journal headers.
#pragma once

#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/protocol/wire/downloadwire.h"

namespace qb::gamehost {

struct Command;

// The optional abilities of the occurrence sink.
class controlDeploymentResumer {
 public:
  virtual ~controlDeploymentResumer() = default;
  // Starts an interrupted deployment again in the background unless it runs.
  virtual Error ResumeGameDeployment(const Context& ctx, const Command& command) = 0;
};
class controlDownloadObservationSource {
 public:
  virtual ~controlDownloadObservationSource() = default;
  virtual std::optional<downloadwire::Progress> DeploymentDownloadProgress(std::string_view command_id) = 0;
};
class controlProcessActualObserver {
 public:
  virtual ~controlProcessActualObserver() = default;
  virtual void ObserveProcessActual(const Context& ctx, std::string_view host_id) = 0;
};
class controlStoppedActualObserver {
 public:
  virtual ~controlStoppedActualObserver() = default;
  virtual void ObserveStoppedActual(const Context& ctx, std::string_view host_id) = 0;
};

}  // namespace qb::gamehost
