/*
 * Makes a supervisor only when both dependencies are present, and moves them into it. The adapter
 * is checked first, so its error is the one returned when both are null.
 */
#include "gamehost/runtime/supervisor.h"

#include <utility>

namespace qb::gamehost::runtime {

ProcessSupervisor::ProcessSupervisor(std::shared_ptr<NativeAdapter> native, std::shared_ptr<StateStore> store)
    : native_(std::move(native)), store_(std::move(store)) {}

Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter> native,
                                                                std::shared_ptr<StateStore> store) {
  if (!native) return Fail(Error::New("game host native adapter is required"));
  if (!store) return Fail(Error::New("game host runtime state store is required"));
  // std::make_shared cannot reach the private constructor; this friend function can.
  return std::shared_ptr<ProcessSupervisor>(new ProcessSupervisor(std::move(native), std::move(store)));
}

}  // namespace qb::gamehost::runtime
