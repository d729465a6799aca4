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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/service/controlchannel/control_channel.h"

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
  void publish(const LocalEndpointUpdate& update);

  // A queue of capacity 8 that starts with the latest update of the profile.
  // The cancel function removes the subscription on its first call and does
  // not close the queue. An empty profile gets a closed queue.
  LocalEndpointSubscription subscribe(std::string_view profileID);

 private:
  struct subscriber {
    std::string profileID;
    chan::Channel<LocalEndpointUpdate> updates;
  };

  std::mutex mutex_;
  std::optional<LocalEndpointUpdate> latest_;        // guarded by mutex_
  std::uint64_t nextSubscriberID_ = 0;               // guarded by mutex_
  std::map<std::uint64_t, subscriber> subscribers_;  // guarded by mutex_
};

}  // namespace qb::desktop::service
