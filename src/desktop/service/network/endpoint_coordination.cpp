/*
 * Fans local endpoint updates out to per-subscriber queues and, separately, applies a peer's
 * candidates to its engine node. The broker guards its latest update and its subscribers with one
 * mutex. The peer function shares none of that state and takes no lock: it works directly on the
 * caller's map.
 */
#include "desktop/service/network/endpoint_coordination.h"

#include <memory>
#include <mutex>
#include <utility>

namespace qb::desktop::service {

void localEndpointBroker::publish(const LocalEndpointUpdate& update) {
  if (update.ProfileID.empty() || update.RoomID.empty() || update.Candidates.size() > maximumEndpointCandidates) {
    return;
  }
  // Updates are values: every holder gets its own copy of the candidates.
  sync::MutexLock lock(mutex_);
  // One update is kept across all profiles: after A and then B are published, a new subscriber to
  // A starts with an empty queue.
  latest_ = update;
  for (auto& [id, sub] : subscribers_) {
    if (sub.profileID != update.ProfileID) continue;
    // A full queue holding updates 1 to 8 refuses 9, loses 1 and ends up with 2 to 9.
    if (sub.updates.TrySend(update) == chan::ChanStatus::kOk) continue;
    // The newest state matters, not the history: make room by dropping
    // the oldest update, once.
    (void)sub.updates.TryRecv();
    (void)sub.updates.TrySend(update);
  }
}

LocalEndpointSubscription localEndpointBroker::subscribe(std::string_view profileID) {
  chan::Channel<LocalEndpointUpdate> updates(localEndpointQueueCapacity);
  if (profileID.empty()) {
    updates.Close();
    return LocalEndpointSubscription{.Updates = updates, .Cancel = [] {}};
  }
  std::uint64_t id = 0;
  {
    sync::MutexLock lock(mutex_);
    id = ++nextSubscriberID_;
    subscribers_.emplace(id, subscriber{.profileID = std::string(profileID), .updates = updates});
    // Registering and replaying under one lock keeps a concurrent publish from slipping between
    // them, which could put an older update behind a newer one.
    if (latest_ && latest_->ProfileID == profileID) (void)updates.TrySend(*latest_);
  }
  auto once = std::make_shared<std::once_flag>();
  return LocalEndpointSubscription{.Updates = updates, .Cancel = [self = weak_from_this(), id, once] {
                                     std::call_once(*once, [&] {
                                       if (auto broker = self.lock()) {
                                         sync::MutexLock lock(broker->mutex_);
                                         broker->subscribers_.erase(id);
                                       }
                                     });
                                   }};
}

peerEndpointOutcome upsertAuthorizedPeerEndpoints(std::map<std::string, engineNodeRef>& authorised,
                                                  std::string_view peerDeviceID,
                                                  const std::vector<Candidate>& candidates,
                                                  const enginePeerUpsert& upsert) {
  auto found = authorised.find(std::string(peerDeviceID));
  if (found == authorised.end() || !found->second) return {kPeerEndpointsUnauthorized, {}};
  // This and a normalisation failure share the outcome of an unauthorised peer; only the error
  // tells them apart.
  if (!upsert) return {kPeerEndpointsUnauthorized, ErrPeerEndpointUpdaterUnavailable};
  auto normalized = NormalizeTypedCandidates(candidates);
  if (!normalized) return {kPeerEndpointsUnauthorized, normalized.error()};
  std::vector<netip::AddrPort> endpoints;
  for (const auto& c : normalized->Candidates) endpoints.push_back(c.Address);
  if (endpoints == found->second->Endpoints) return {kPeerEndpointsUnchanged, {}};
  // The node is copied, so holders of the old one never see its endpoints change.
  auto node = std::make_shared<engineNode>(*found->second);
  node->Endpoints = endpoints;
  // The map is updated after the engine call: if that throws, the old node stays and the same
  // candidates still count as a change.
  upsert(node);
  found->second = node;
  return {endpoints.empty() ? kPeerEndpointsWithdrawn : kPeerEndpointsApplied, {}};
}

}  // namespace qb::desktop::service
