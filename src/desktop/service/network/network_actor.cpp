#include "desktop/service/network/network_actor.h"

#include <atomic>
#include <functional>
#include <random>

#include "base/netip/netip.h"
#include "base/sync/task_runner.h"
#include "desktop/service/network/network_transaction.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

// The tasks of the actor: a fired timer of the default schedule runs on the
// one timer thread (timers fire often and finish soon, so they need no
// thread each); a measurement task gets a thread of its own, joined when it
// has finished (at the next start) or at the actor's end. After Close
// nothing more starts.
class SnapshotNetworkActor::timerTasks {
 public:
  ~timerTasks() { Close(); }

  void Fire(std::function<void()> f) { (void)timers_.Post(std::move(f)); }

  void Go(std::function<void()> f) EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    if (closed_) return;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([f = std::move(f), done] {
                        f();
                        done->store(true);
                      }),
                      done});
  }

  void Close() EXCLUDES(mutex_) {
    // A timer's callback may still start a task: the timers end first.
    timers_.Close();
    std::vector<task> all;
    {
      sync::MutexLock lock(mutex_);
      closed_ = true;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() REQUIRES(mutex_) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  sync::TaskRunner timers_{1};
  sync::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<task> tasks_ GUARDED_BY(mutex_);
};

namespace {

using sqlite::Connection;
using sqlite::Tx;

constexpr std::string_view kPersistColdStartDisconnect =
    "UPDATE active_profile SET phase='DISCONNECTED',offline_deadline=NULL,updated_at=? WHERE singleton_id=1";

}  // namespace

Duration configChangeSnapshotJitter() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> spread(0, kSnapshotJitterLimit.count());
  return Duration(spread(random));
}

Result<std::shared_ptr<SnapshotNetworkActor>> NewSnapshotNetworkActor(storage::Store* database,
                                                                       std::shared_ptr<SnapshotFetcher> fetcher,
                                                                       encoding::ByteView rootPublicKey,
                                                                       std::shared_ptr<NetworkDriver> driver,
                                                                       SnapshotNetworkActorOptions options) {
  if (database == nullptr || !fetcher || !driver || rootPublicKey.size() != 32) {
    return Fail(Error::New("snapshot database, fetcher, root key, and network driver are required"));
  }
  if (options.clock == nullptr) return Fail(Error::New("snapshot network actor clock is required"));
  return std::shared_ptr<SnapshotNetworkActor>(
      new SnapshotNetworkActor(*database, std::move(fetcher), encoding::Bytes(rootPublicKey.begin(), rootPublicKey.end()),
                               std::move(driver), std::move(options)));
}

SnapshotNetworkActor::SnapshotNetworkActor(storage::Store& database, std::shared_ptr<SnapshotFetcher> fetcher,
                                           encoding::Bytes rootPublicKey, std::shared_ptr<NetworkDriver> driver,
                                           SnapshotNetworkActorOptions options)
    : database_(database),
      fetcher_(std::move(fetcher)),
      versionedFetcher_(options.versionedFetcher),
      rootPublicKey_(std::move(rootPublicKey)),
      driver_(std::move(driver)),
      roles_(options.driverRoles),
      observerRoles_(std::move(options.observers)),
      now_(*options.clock),
      tasks_(std::make_shared<timerTasks>()),
      schedule_(std::move(options.schedule)),
      snapshotJitter_(options.snapshotJitter ? std::move(options.snapshotJitter) : configChangeSnapshotJitter),
      logger_(std::move(options.logger)),
      events_(options.events),
      manualGate_(std::make_shared<manualMeasurementGate>(now_)) {
  if (!schedule_) {
    // The clock's timer thread only hands the callback on: an expiry takes
    // the actor's lock and may wait on the driver, which must not hold up
    // every other timer of the service.
    schedule_ = [clock = &now_, tasks = tasks_](Duration delay, std::function<void()> callback) -> StopFunc {
      auto timer = std::make_shared<Timer>(
          clock->AfterFunc(delay, [tasks, callback = std::move(callback)] { tasks->Fire(callback); }));
      return [timer] { timer->Stop(); };
    };
  }
}

SnapshotNetworkActor::~SnapshotNetworkActor() {
  {
    sync::MutexLock lock(mutex_);
    cancelLeaseTimersLocked();
    closed_ = true;
    // A measurement still running ends soon, and its task is joined below.
    if (measurementCancel_) (*measurementCancel_)(ErrMeasurementCanceled);
  }
  // The driver may outlive the actor: it must not call back into it.
  if (roles_.networkChanges != nullptr) roles_.networkChanges->SetNetworkChangeCallback(nullptr);
  if (roles_.localEndpoints != nullptr) roles_.localEndpoints->SetLocalEndpointCallback(nullptr);
  tasks_->Close();
}

void SnapshotNetworkActor::adoptMeasurementGate(std::shared_ptr<manualMeasurementGate> gate) {
  if (!gate) return;
  sync::MutexLock lock(mutex_);
  manualGate_ = std::move(gate);
}

void SnapshotNetworkActor::offerBackgroundError(const Error& err) {
  if (err) (void)errors_.TrySend(err);
}

void SnapshotNetworkActor::offerError(const Error& err) {
  if (!err) return;
  if (errors_.TrySend(err) != chan::ChanStatus::kOk) {
    logger_.Warn("network background failure dropped",
                 {{"component", "windows_service"}, {"event_name", "network_error_dropped"}, {"error", err}});
  }
}

void SnapshotNetworkActor::goTask(std::function<void()> task) { tasks_->Go(std::move(task)); }

std::int64_t SnapshotNetworkActor::nowMilli() const { return UnixMilli(now_.Now()); }

Result<std::vector<OwnedRoute>> SnapshotNetworkActor::queryOwnedRoutes(const Context& ctx,
                                                                        std::optional<std::string_view> profileID) {
  return database_.DB.With(ctx, [&](Connection& conn) -> Result<std::vector<OwnedRoute>> {
    if (profileID) return service::queryOwnedRoutes(conn, kProfileOwnedRoutesQuery, *profileID);
    return service::queryOwnedRoutes(conn, kAllOwnedRoutesQuery);
  });
}

Error SnapshotNetworkActor::Start(const Context& ctx) {
  sync::MutexLock lock(mutex_);
  closed_ = false;
  cancelLeaseLocked();
  if (Error err = cancelMeasurementsLocked(ctx); err) {
    return Wrap(err, "stop previous peer measurement before driver start: %w");
  }
  if (Error err = driver_->Start(ctx); err) return Wrap(err, "start network driver: %w");
  if (roles_.localEndpoints != nullptr) {
    roles_.localEndpoints->SetLocalEndpointCallback(
        [broker = endpointBroker_](const LocalEndpointUpdate& update) { broker->publish(update); });
  }
  // The engine reports a change on its monitor task, which it joins when it
  // is reconfigured, and an apply or repair reconfigures it under this
  // actor's lock: waiting for the lock there would never end. The change is
  // handled on a task of the actor's own.
  if (roles_.networkChanges != nullptr) {
    roles_.networkChanges->SetNetworkChangeCallback([this] { goTask([this] { handleNetworkChange(); }); });
  }
  auto routes = queryOwnedRoutes(ctx, std::nullopt);
  if (!routes) return routes.error();
  // Whatever profile or room they were for: after a restart none of them
  // belongs to an applied snapshot any more.
  if (Error err = driver_->Remove(ctx, *routes); err) return Wrap(err, "remove cold-start owned routes: %w");
  const std::int64_t now = nowMilli();
  return database_.DB.With(ctx, [&](Connection& conn) -> Error {
    // The recovery's commit does not wait for the disk (one sync fewer
    // before the desktop is served; SQLite still syncs the log's header, new
    // after the last stop's checkpoint, and its folder, as NORMAL does).
    // Every start runs it again, so a power
    // cut before its rows reach the disk leaves only what the next start
    // recovers anyway, and the next durable commit's sync carries them
    // (the log is written in order). The database's own level comes back
    // before anything else commits on the connection.
    auto level = conn.SynchronousLevel();
    if (!level) return Wrap(level.error(), "begin cold-start recovery: %w");
    if (Error err = conn.SetSynchronous(sqlite::Synchronous::Normal); err) {
      return Wrap(err, "begin cold-start recovery: %w");
    }
    Error err = runNetworkTransaction(conn, "begin cold-start recovery: %w", "commit cold-start recovery: %w",
                                      [&](Tx& tx) -> Error {
                                        QB_CHECK(Wrap(tx.Exec("DELETE FROM route_ownership"),
                                                      "clear cold-start route ownership: %w"));
                                        QB_CHECK(Wrap(tx.Exec("UPDATE network_snapshots SET apply_state='PREVIOUS' "
                                                              "WHERE apply_state='ACTIVE'"),
                                                      "retire cold-start active snapshots: %w"));
                                        return Wrap(tx.Exec(kPersistColdStartDisconnect, now),
                                                    "persist cold-start disconnect: %w");
                                      });
    if (Error restore = conn.SetSynchronous(*level); restore) {
      return Join(err, Wrap(restore, "restore the database's sync level after cold-start recovery: %w"));
    }
    return err;
  });
}

Error SnapshotNetworkActor::Drain(const Context& ctx) {
  sync::MutexLock lock(mutex_);
  closed_ = true;
  cancelLeaseLocked();
  // The clean-up goes on whatever the observers' stop returned: routes,
  // rows and the driver must not stay behind a slow device API.
  Error stopErr = Wrap(cancelMeasurementsLocked(ctx), "stop peer measurement before network drain: %w");
  Error readErr;
  std::vector<OwnedRoute> routes;
  if (auto read = queryOwnedRoutes(ctx, std::nullopt); read) {
    routes = std::move(*read);
  } else {
    readErr = read.error();
  }
  // Removed also when the read failed: the tunnel and firewall rules go
  // with it even when the routes could not be named.
  Error removeErr = driver_->Remove(ctx, routes);
  if (!readErr && !removeErr) {
    // The stop's last bookkeeping: the next start clears the ownership and
    // writes the disconnect again whatever it finds, so a disk with no room
    // for them fails nothing. What was not written is logged, with the
    // database and the step, for the operator who frees the disk.
    auto bookkeeping = [&](const char* step, const std::function<Error(Connection&)>& write) -> Error {
      Error err = database_.DB.With(ctx, write);
      if (!Is(err, sqlite::ErrFull)) return err;
      logger_.Warn("network stop bookkeeping not written: the disk is full; the next start writes it",
                   {{"component", "windows_service"},
                    {"event_name", "network_drain_write_skipped"},
                    {"database", database_.Path},
                    {"step", step},
                    {"error", err}});
      return {};
    };
    readErr = bookkeeping("clear route ownership",
                          [](Connection& conn) -> Error { return conn.Exec("DELETE FROM route_ownership"); });
    if (!readErr) {
      readErr = bookkeeping("persist stop disconnect", [&](Connection& conn) -> Error {
        return conn.Exec(kPersistColdStartDisconnect, nowMilli());
      });
    }
  }
  Error closeErr = driver_->Close();
  if (roles_.localEndpoints != nullptr) roles_.localEndpoints->SetLocalEndpointCallback(nullptr);
  return Join(stopErr, readErr, removeErr, closeErr);
}

Result<std::optional<SignedNetworkSnapshot>> SnapshotNetworkActor::readCurrentSnapshot(const Context& ctx,
                                                                                       std::string_view profileID,
                                                                                       std::string_view roomID) {
  auto payload = database_.DB.With(ctx, [&](Connection& conn) -> Result<std::optional<encoding::Bytes>> {
    auto rows = conn.Query(
        "SELECT payload,apply_state FROM network_snapshots WHERE profile_id=? AND room_id=? AND "
        "apply_state='ACTIVE' ORDER BY config_version DESC,snapshot_revision DESC LIMIT 1",
        profileID, roomID);
    if (!rows) return Fail(rows.error());
    auto more = QB_TRY(rows->Step());
    if (!more) return std::optional<encoding::Bytes>();
    return QB_TRY(rows->Column<encoding::Bytes>(0));
  });
  if (!payload) return Fail(Wrap(payload.error(), "read current network snapshot: %w"));
  if (!*payload) return std::optional<SignedNetworkSnapshot>();
  auto decoded = unmarshalSignedNetworkSnapshot(**payload);
  if (!decoded) return Fail(Wrap(decoded.error(), "decode current network snapshot: %w"));
  return std::optional<SignedNetworkSnapshot>(std::move(*decoded));
}

Result<SnapshotNetworkActor::activeSnapshot> SnapshotNetworkActor::readActiveSnapshot(const Context& ctx) {
  auto owner = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::optional<std::string>, std::optional<std::string>>(
        "SELECT profile_id,room_id FROM active_profile WHERE singleton_id=1");
  });
  if (!owner) return Fail(Wrap(owner.error(), "read active room snapshot owner: %w"));
  auto& [profile, room] = *owner;
  if (!profile || !room) return activeSnapshot{};
  auto snapshot = QB_TRY(readCurrentSnapshot(ctx, *profile, *room));
  return activeSnapshot{.profileID = *profile, .snapshot = std::move(snapshot)};
}

Error SnapshotNetworkActor::ValidateGameHostAttachment(const Context& ctx, std::string_view ownerProfileID,
                                                       const gamehost::DesiredNetworkAttachment& attachment) {
  if (ownerProfileID.empty() || attachment.State != "ACTIVE" || attachment.AuthorizationRevision == 0) {
    return ErrGameHostAttachmentMismatch;
  }
  sync::MutexLock lock(mutex_);
  if (closed_) return ErrGameHostAttachmentMismatch;
  auto active = readActiveSnapshot(ctx);
  if (!active) return active.error();
  if (!active->snapshot) return ErrGameHostAttachmentMismatch;
  const SignedNetworkSnapshot& snapshot = *active->snapshot;
  auto own = netip::ParseAddr(snapshot.VirtualIPv4);
  // The game host runs on this device, so its address is this device's own
  // overlay address.
  const bool attached = own && active->profileID == ownerProfileID && snapshot.RoomID == attachment.RoomID &&
                        *own == netip::Addr::From4(attachment.VirtualIPv4) &&
                        std::chrono::floor<std::chrono::milliseconds>(now_.Now()) < snapshot.ExpiresAt;
  return attached ? Error() : ErrGameHostAttachmentMismatch;
}

void SnapshotNetworkActor::setRelayControlOnline(std::string_view profileID, bool online) {
  sync::MutexLock lock(mutex_);
  relayControlProfile_ = std::string(profileID);
  relayControlOnline_ = online;
  if (observers_.relay) observers_.relay->SetControlOnline(profileID, online);
}

}  // namespace qb::desktop::service
