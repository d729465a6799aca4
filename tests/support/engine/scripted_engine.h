// A scripted stand-in for the userspace tunnel engine: it takes the packet
// device and configuration the driver hands over and records every call,
// answers pings and peer queries from what the test sets, and fails the
// step the test names. It carries no packets.
//
//   test::ScriptedEngineScript script;
//   script.failReconfig = Error::New("boom");
//   LinuxNetworkDriverOptions{.NewEngine = test::ScriptedEngineFactory(script)};
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/mutex.h"
#include "tunneltransport/engine/engine.h"

namespace qb::test {

struct ScriptedEngineScript {
  Error failCreate;
  bool noConnection = false;
  bool noWrapper = false;
  Error failReconfig;
  Error failWrapperStart;
  Error failStop;
  std::uint16_t listenPort = tunneltransport::engine::kDefaultListenPort;
  std::map<tunneltransport::engine::Key, tunneltransport::engine::WireGuardPeer> peers;
  std::string selfRelayRegionCode;
  // What CurrentStatus reports of each peer (its current direct address).
  std::vector<tunneltransport::engine::PeerStatus> peerStatus;
  // What CurrentStatus reports as this PC's endpoints.
  std::vector<tunneltransport::engine::Endpoint> localAddrs;
  // The engine takes no forced home relay region.
  bool refuseHome = false;
  // While started, a thread of the engine's own calls the driver's lookups
  // and session-state callback over and over, as a busy engine does.
  bool busyCallbacks = false;
  // The replay floors each engine reports as its own, beside those it was
  // started with.
  tunneltransport::engine::TimestampFloors handshakeFloors;
  // The discovery pings each engine reports having answered, beside those
  // it was started with.
  tunneltransport::engine::AnsweredPings answeredPings;

  // What happened, across every engine the factory made.
  struct record {
    sync::Mutex mu;
    int created GUARDED_BY(mu) = 0;
    int closed GUARDED_BY(mu) = 0;
    int stopped GUARDED_BY(mu) = 0;
    std::vector<std::string> calls GUARDED_BY(mu);
    tunneltransport::engine::Node self GUARDED_BY(mu);
    tunneltransport::engine::RelayMap relayMap GUARDED_BY(mu);
    tunneltransport::engine::NetworkMap networkMap GUARDED_BY(mu);
    int preferredHome GUARDED_BY(mu) = 0;
    std::vector<tunneltransport::engine::Key> synced GUARDED_BY(mu);
    std::vector<tunneltransport::engine::Node> updatedPeers GUARDED_BY(mu);  // by UpdatePeer
    std::string deviceName GUARDED_BY(mu);
    // The metrics registry each engine was started with, in order.
    std::vector<std::shared_ptr<qb::metrics::Metrics>> registries GUARDED_BY(mu);
    // The replay floors each engine was started with, in order.
    std::vector<tunneltransport::engine::TimestampFloors> startFloors GUARDED_BY(mu);
    // The answered pings and the logger each engine was started with.
    std::vector<tunneltransport::engine::AnsweredPings> startPings GUARDED_BY(mu);
    std::vector<log::Logger> startLogs GUARDED_BY(mu);
    // The event bus the driver gave the last engine: a test publishes on it
    // what the engine would report (port mappings, listen ports).
    std::shared_ptr<tunneltransport::engine::EventBus> bus GUARDED_BY(mu);
  };
  std::shared_ptr<record> seen = std::make_shared<record>();
};

// The engine the driver starts; the factory copies the script at each call.
tunneltransport::engine::Factory ScriptedEngineFactory(const ScriptedEngineScript& script);

}  // namespace qb::test
