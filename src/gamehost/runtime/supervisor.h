// The game process supervisor: runs at most one game server process per
// game instance, reaching the operating system only through its
// NativeAdapter and keeping what it must remember only in its StateStore.
// It owns no thread and no process table: what is running is what the store
// records, and operations on one instance exclude each other only through
// that instance's mutation lease, so operations on different instances run
// in parallel. One supervisor is made by the local game host core and shared
// by every caller for the life of the service.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "gamehost/memorybudget/reserve.h"
#include "gamehost/runtime/native_adapter.h"
#include "gamehost/runtime/records.h"
#include "gamehost/runtime/state_store.h"

namespace qb::gamehost::runtime {

// What preparation produced for a start.
struct PreparedInstance;

// Asked before a start may proceed; an error refuses it.
using StartGuard = std::function<Error(const Context& ctx, std::string_view instance_id)>;
// May rewrite what a start launches just before it runs.
using StartExtension =
    std::function<Result<ProcessSpec>(const Context& ctx, const PreparedInstance& prepared, const ProcessSpec& spec)>;
// Told when a started process was found ready.
using AfterReadyObserver = std::function<Error(const Context& ctx, const ProcessHandle& process)>;
// Told after a process exit was recorded.
using AfterExitHook = std::function<Error(const Context& ctx, const ProcessHandle& process)>;

class ProcessSupervisor {
 public:
  ProcessSupervisor(const ProcessSupervisor&) = delete;
  ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

 private:
  friend Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter>,
                                                                         std::shared_ptr<StateStore>);
  ProcessSupervisor(std::shared_ptr<NativeAdapter> native, std::shared_ptr<StateStore> store);

  // Set at construction, never replaced.
  const std::shared_ptr<NativeAdapter> native_;
  const std::shared_ptr<StateStore> store_;
  // The host memory reserve admission keeps back; the default profile, fixed.
  [[maybe_unused]] const memorybudget::ReserveProfile memoryReserveProfile_ = memorybudget::DefaultReserveProfile;
  // Absent until a logger is installed; nothing is logged while absent.
  std::atomic<std::shared_ptr<const log::Logger>> logger_;
  // Guards the four hooks and nothing else. A hook is copied out under the
  // read side and called after the lock is released, never while it is held.
  mutable std::shared_mutex startGuardMu_;
  StartGuard startGuard_;
  StartExtension startExtension_;
  AfterReadyObserver afterReady_;
  AfterExitHook afterExit_;
};

// A supervisor over the adapter and the store, with no logger and no hooks.
// Both are required ("game host native adapter is required", "game host
// runtime state store is required").
Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter> native,
                                                                std::shared_ptr<StateStore> store);

}  // namespace qb::gamehost::runtime
