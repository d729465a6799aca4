// The manager of public port checks: for one check at a time it opens
// temporary listeners on the check's ports and temporary firewall rules,
// answers authentic probe packets from the check's source addresses, and
// tears everything down when the check ends, its lease runs out or the
// control connection goes away. Finished checks are remembered for a while,
// so a repeated End gets the same answer and a repeated Begin is stale.
//
//   auto manager = Manager::New(firewall, clock, {.Logger = logger});
//   Ready ready = manager->Begin(ctx, begin);
//   Closed closed = manager->End(cleanup_ctx, end);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "gamehost/protocol/portpreflight/messages.h"

namespace qb::gamehost::portpreflight {

// The temporary inbound rules of a check; Remove by check ID removes every
// rule of that check and tolerates a check that has none.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual Error Open(const Context& ctx, const Begin& begin) = 0;
  virtual Error Remove(const Context& ctx, std::string_view check_id) = 0;
};

struct ManagerOptions {
  // Where a refused preparation is told in full (the answer carries only its
  // reason code: which listener failed, or which table and chain of the
  // host's firewall drop the ports). The discarding one: not logged.
  log::Logger Logger;
  // The address the listeners bind (all IPv4 interfaces); tests narrow it.
  std::string ListenAddress = "0.0.0.0";
};

// Thread-safe; Begin, End and Close never fail: refusals and failed
// teardowns travel as reason codes.
class Manager {
 public:
  // Null without a firewall; both must outlive the manager.
  static std::unique_ptr<Manager> New(Firewall* firewall, const Clock& clock, ManagerOptions options = {});
  // Ends a running check and joins every task.
  ~Manager();

  Ready Begin(const Context& ctx, const portpreflight::Begin& begin);
  Closed End(const Context& ctx, const portpreflight::End& end);
  void Close(const Context& ctx);

 private:
  struct lease;
  struct completedLease {
    Closed closed;
    Time expiry{};
  };
  Manager(Firewall& firewall, const Clock& clock, ManagerOptions options)
      : firewall_(firewall), clock_(clock), logger_(std::move(options.Logger)),
        listenAddress_(std::move(options.ListenAddress)) {}
  Error prepare(const Context& ctx, const std::shared_ptr<lease>& l);
  void finish(const std::shared_ptr<lease>& l);
  void joinFinished();

  Firewall& firewall_;
  const Clock& clock_;
  const log::Logger logger_;
  const std::string listenAddress_;
  sync::Mutex mu_;
  std::shared_ptr<lease> active_ GUARDED_BY(mu_);
  std::map<std::string, completedLease, std::less<>> completed_ GUARDED_BY(mu_);
  Time quarantineUntil_ GUARDED_BY(mu_){};
  // Watchers of finished leases, joined at the next call.
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
};

}  // namespace qb::gamehost::portpreflight
