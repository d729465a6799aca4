// The engine's data path: the driver's packet device as the tunnel's packet
// port, the inbound filter every decrypted batch passes, and the in-tunnel
// pings whose echo replies that path takes out. Per packet it takes no lock:
// the filter is an immutable object behind an atomic pointer, swapped whole,
// and what it refuses is counted on an atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wgengine {

// How long a ping, in-tunnel or discovery, waits for its answer.
inline constexpr auto kPingTimeout = std::chrono::seconds(5);

struct PendingPing {
  std::function<void(const engine::PingResult&)> done;
  std::chrono::steady_clock::time_point sent;
};

// Takes out of table the pings sent kPingTimeout or longer before now; the
// caller holds the table's lock, and ends them (EndPings) once it let go.
template <class Id>
std::vector<PendingPing> TakeExpiredPings(std::map<Id, PendingPing>& table, std::chrono::steady_clock::time_point now) {
  std::vector<PendingPing> late;
  for (auto it = table.begin(); it != table.end();) {
    if (now - it->second.sent >= kPingTimeout) {
      late.push_back(std::move(it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return late;
}

// Takes every ping out of table, under its lock like TakeExpiredPings.
template <class Id>
std::vector<PendingPing> TakeAllPings(std::map<Id, PendingPing>& table) {
  std::vector<PendingPing> all;
  for (auto& [id, p] : table) all.push_back(std::move(p));
  table.clear();
  return all;
}

// Ends each ping with why. With no lock held: a callback may ping again.
inline void EndPings(std::vector<PendingPing>& pings, const std::string& why) {
  for (auto& p : pings) p.done({.Err = why});
}

// The driver's packet device as the tunnel's packet port, read in batches,
// a queue of the device by a queue of the port. The tunnel reads each queue
// into a few sets of slots in turn, the same sets at every read, so the
// views onto each set are made once, at its first.
class DevicePort : public wireguard::PacketPort {
 public:
  explicit DevicePort(std::shared_ptr<engine::PacketDevice> dev)
      : dev_(std::move(dev)), queues_(std::max<std::size_t>(1, dev_->Queues())) {}
  std::size_t Queues() const override { return queues_.size(); }
  Result<std::size_t> Read(std::size_t queue, std::span<wireguard::TunPacket> slots) override;
  void Write(std::size_t queue, std::span<const wireguard::ByteView> packets) override {
    (void)dev_->WriteQueue(queue, packets);
  }
  void Close() override {
    closed_ = true;
    dev_->Close();
  }

 private:
  std::shared_ptr<engine::PacketDevice> dev_;
  std::atomic<bool> closed_{false};
  struct SlotViews {
    std::vector<std::span<std::uint8_t>> views;
    std::vector<std::size_t> sizes;
  };
  static constexpr std::size_t kSets = 4;
  // Of the queue's reader thread alone.
  struct QueueViews {
    std::vector<SlotViews> sets;
    std::size_t next = 0;
  };
  std::vector<QueueViews> queues_;
};

class DataPath {
 public:
  explicit DataPath(wireguard::Tunnel& tunnel);

  void SetFilter(const engine::PacketFilter& filter) {
    filter_.store(std::make_shared<const engine::PacketFilter>(filter), std::memory_order_release);
  }

  // Every decrypted batch: echo replies to our pings are taken here; the
  // rest passes only when the filter accepts it. Without a filter nothing
  // passes. The filter is read once a batch. On the tunnel's threads.
  void Inbound(std::span<const wireguard::ByteView> packets, std::vector<wireguard::ByteView>& passed);

  // An ICMP echo request from self to peer, put into the tunnel as if the
  // device had read it; done gets the reply, the timeout or the stop.
  // Called with the engine's life held.
  void Ping(netip::Addr self, netip::Addr peer, std::size_t payloadSize,
            std::function<void(const engine::PingResult&)> done);

  // The inbound packets the filter refused so far.
  std::uint64_t Filtered() const { return filtered_.load(std::memory_order_relaxed); }

  // Ends the pings sent kPingTimeout or longer before now.
  void ExpirePings(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);
  // Ends every ping still waiting, with why.
  void FailPings(const std::string& why) EXCLUDES(mu_);

 private:
  bool pingReply(wireguard::ByteView p) EXCLUDES(mu_);
  std::pair<std::string, int> pathOf(netip::Addr inner);

  wireguard::Tunnel& tunnel_;
  // Read by every inbound batch: swapped whole, never changed in place, so
  // the data path takes no lock for it.
  std::atomic<std::shared_ptr<const engine::PacketFilter>> filter_;
  std::atomic<std::uint64_t> filtered_{0};  // inbound packets the filter refused
  const std::uint16_t ping_id_;  // the ICMP identifier of our pings
  sync::Mutex mu_;
  std::uint16_t ping_seq_ GUARDED_BY(mu_) = 0;
  std::map<std::uint16_t, PendingPing> pings_ GUARDED_BY(mu_);  // by sequence number
};

}  // namespace qb::tunneltransport::wgengine
