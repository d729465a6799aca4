// The relay and path operations of the device API that the network actor's
// observers use: relay admissions, relay latency samples, relay reachability
// reports and path sample batches. Each one loads the profile's device key,
// checks that the profile is the snapshot's target device, takes a device
// session token and sends one request; nothing is kept between calls.
//
//   auto client = QB_TRY(NewDeviceRelayClient(api, identities));
//   // the network actor takes it in its optional roles:
//   //   relayAdmissionClient, relayLatencyReporter,
//   //   relayReachabilityReporter, pathSampleReporter
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/relay/path_sessions.h"
#include "desktop/service/relay/relay_admission_client.h"
#include "desktop/service/relay/relay_latency.h"

namespace qb::desktop::service {

inline constexpr std::string_view kRelayReachabilityPath = "/device/v1/relay-reachability";
inline constexpr std::string_view kPathSamplesPath = "/device/v1/path-samples";
inline constexpr std::size_t kPathSampleBatchLimit = 200;

// One reachability report of the home relay.
struct relayReachabilityReport {
  std::string RoomID;
  std::string RelayID;
  std::string State;  // "UNREACHABLE" or "REACHABLE"
  Time ObservedAt{};
};

class relayReachabilityReporter {
 public:
  virtual ~relayReachabilityReporter() = default;
  virtual Error ReportRelayReachability(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                                        const relayReachabilityReport& report) = 0;
};

class pathSampleReporter {
 public:
  virtual ~pathSampleReporter() = default;
  virtual Error ReportPathSamples(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                                  const std::vector<pathSampleSession>& sessions) = 0;
};

class DeviceRelayClient final : public relayAdmissionClient,
                                public relayLatencyReporter,
                                public relayReachabilityReporter,
                                public pathSampleReporter {
 public:
  // probe measures one relay of a latency pass; the pinned TLS probe when
  // absent.
  DeviceRelayClient(std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<DeviceIdentityManager> identities,
                    relayTLSProbe probe = {});

  Result<relayAdmissionStatus> RelayAdmission(const Context& ctx, std::string_view profileID,
                                              const relayAdmissionCommand& command) override;
  Error ReportRelayLatency(const Context& ctx, std::string_view profileID, std::string_view roomID,
                           std::string_view deviceID) override;
  Error ReportRelayReachability(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                                const relayReachabilityReport& report) override;
  // 1 to 200 sessions ("path sample batch size is out of range").
  Error ReportPathSamples(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                          const std::vector<pathSampleSession>& sessions) override;

 private:
  // The session token of the profile's device, which must be deviceID.
  Result<SessionTokenRef> deviceSession(const Context& ctx, std::string_view profileID, std::string_view deviceID);

  std::shared_ptr<DeviceAPIClient> api_;
  std::shared_ptr<DeviceIdentityManager> identities_;
  relayTLSProbe probe_;
};

// "relay API and identity manager are required" unless both are given.
Result<std::shared_ptr<DeviceRelayClient>> NewDeviceRelayClient(std::shared_ptr<DeviceAPIClient> api,
                                                                std::shared_ptr<DeviceIdentityManager> identities,
                                                                relayTLSProbe probe = {});

}  // namespace qb::desktop::service
