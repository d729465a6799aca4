// The control session's occurrence sink: what receives the server's signed
// occurrence windows and revocations, and the optional abilities it offers
// the deployment delivery. Declared apart from the processor so that a sink
// (the game host's execution assembly) needs no more than this to be one.
#pragma once

#include "base/error/error.h"

namespace qb {
class Context;
}  // namespace qb

namespace qb::gamehost {

struct ControlOccurrenceWindow;
struct ControlOccurrenceRevocation;

class controlDeploymentResumer;
class controlDownloadObservationSource;
class controlProcessActualObserver;
class controlStoppedActualObserver;

// The optional abilities an occurrence sink offers to the deployment
// delivery, named explicitly by the sink itself.
struct ControlOccurrenceSinkRoles {
  controlDeploymentResumer* DeploymentResumer = nullptr;
  controlDownloadObservationSource* DownloadProgress = nullptr;
  controlProcessActualObserver* ProcessActual = nullptr;
  controlStoppedActualObserver* StoppedActual = nullptr;
};

class ControlOccurrenceSink {
 public:
  virtual ~ControlOccurrenceSink() = default;
  virtual Error DeliverControlOccurrences(const Context& ctx, const ControlOccurrenceWindow& window) = 0;
  virtual Error RevokeControlOccurrences(const Context& ctx, const ControlOccurrenceRevocation& revocation) = 0;
  // None by default.
  virtual ControlOccurrenceSinkRoles Roles() { return {}; }
};

}  // namespace qb::gamehost
