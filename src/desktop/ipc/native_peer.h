// The socket client's process as a request handler sees it. A stream that can
// identify its peer offers NativePeerSource; the session then lets every
// request's handler reach a duplicate of the record through the request's
// context.
//
//   auto peer = QB_TRY(OpenNativePeerProcess(ctx));   // the handler owns it
//   bind_to(peer->Identity());
//   if (!peer->Alive()) ...
//   QB_CHECK(peer->Close());
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

class NativePeerProcess {
 public:
  virtual ~NativePeerProcess() = default;
  // Whether the process still runs.
  virtual bool Alive() = 0;
  // Releases the process handle; success when there is nothing to release.
  virtual Error Close() = 0;
  // Tells this process apart from any later process with the same ID.
  virtual std::string Identity() const = 0;
};

// The optional role of a Stream whose peer process is known.
class NativePeerSource {
 public:
  virtual ~NativePeerSource() = default;
  // A new, independent record of the peer (the caller closes it), or
  // ErrNativePeerUnavailable.
  virtual Result<std::unique_ptr<NativePeerProcess>> OpenNativePeerProcess() = 0;
};

// The peer process of the request whose context this is;
// ErrNativePeerUnavailable when the session's stream offers none.
Result<std::unique_ptr<NativePeerProcess>> OpenNativePeerProcess(const Context& ctx);

}  // namespace qb::desktop::ipc
