// The local endpoint broker: carries this device's endpoint candidates from
// the data plane to every subscriber of the same profile (in practice the
// control channel's endpoint publisher), keeping the latest update for
// subscribers that arrive later.
//
//   auto broker = std::make_shared<localEndpointBroker>();
//   driver.SetLocalEndpointCallback([broker](const LocalEndpointUpdate& u) { broker->publish(u); });
//   auto [updates, cancel] = broker->subscribe(profileID);  // the latest update first
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/mutex.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/network/network_policy_runtime.h"

namespace qb::desktop::service {

// At most this many candidates travel in either direction.
inline constexpr std::size_t maximumEndpointCandidates = 32;
inline constexpr std::size_t localEndpointQueueCapacity = 8;

// Safe for use from any thread; publish never waits on a subscriber. Held
// by a shared_ptr, so that a cancel function called late finds it gone.
class localEndpointBroker : public std::enable_shared_from_this<localEndpointBroker> {
 public:
  // Dropped without a word when the profile or room is empty or there are
  // more than 32 candidates. A full subscriber queue loses its oldest update.
  void publish(const LocalEndpointUpdate& update) EXCLUDES(mutex_);

  // A queue of capacity 8 that starts with the latest update of the profile.
  // The cancel function removes the subscription on its first call and does
  // not close the queue. An empty profile gets a closed queue.
  LocalEndpointSubscription subscribe(std::string_view profileID) EXCLUDES(mutex_);

 private:
  struct subscriber {
    std::string profileID;
    chan::Channel<LocalEndpointUpdate> updates;
  };

  sync::Mutex mutex_;
  std::optional<LocalEndpointUpdate> latest_ GUARDED_BY(mutex_);
  std::uint64_t nextSubscriberID_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, subscriber> subscribers_ GUARDED_BY(mutex_);
};

// Outcomes of a peer's endpoint update in the engine.
inline constexpr std::string_view kPeerEndpointsApplied = "APPLIED";
inline constexpr std::string_view kPeerEndpointsWithdrawn = "WITHDRAWN";
inline constexpr std::string_view kPeerEndpointsUnchanged = "UNCHANGED";
inline constexpr std::string_view kPeerEndpointsUnauthorized = "UNAUTHORIZED";

inline const Error ErrPeerEndpointUpdaterUnavailable = Error::New("peer endpoint updater is unavailable");

// Replaces one peer's endpoints in the running engine.
using enginePeerUpsert = std::function<void(const engineNodeRef& node)>;

struct peerEndpointOutcome {
  std::string_view outcome;
  Error err;
};

// Hands the peer's normalised candidates to the engine when the applied
// configuration authorises the peer and its endpoints change; the map then
// holds the updated node, so the endpoints survive a transport policy
// update. The data plane calls it with its map of authorised peers.
peerEndpointOutcome upsertAuthorizedPeerEndpoints(std::map<std::string, engineNodeRef>& authorised,
                                                  std::string_view peerDeviceID,
                                                  const std::vector<Candidate>& candidates,
                                                  const enginePeerUpsert& upsert);

}  // namespace qb::desktop::service
