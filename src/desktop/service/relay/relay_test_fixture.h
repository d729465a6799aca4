// For the tests of this folder: the device API on a loopback HTTPS server
// with a manual clock, an identity manager with one enrolled device, and the
// relay client of that device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/service/relay/device_relay_client.h"
#include "support/device/device_api_server.h"
#include "support/device/enrolled_device.h"

namespace qb::desktop::service::testutil {

inline const std::string kRelayTestRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(device.Enrol());
    identities = device.identities;
    identity = device.identity;
    api.ServeSessions();
    apiClient = api.NewClient();
    ASSERT_TRUE(apiClient);
    snapshot.SchemaVersion = 2;
    snapshot.TargetDeviceID = identity.DeviceID;
    snapshot.RoomID = kRelayTestRoom;
    snapshot.ConfigVersion = 7;
    snapshot.SessionGeneration = 3;
    snapshot.NetworkKeyRevision = 2;
  }
  void TearDown() override { device.Close(); }

  std::vector<test::HttpRequest> requestsTo(std::string_view path) {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  EnrolledDevice device;
  std::shared_ptr<DeviceIdentityManager> identities;
  DeviceIdentity identity;
  DeviceAPITestServer api;
  std::shared_ptr<DeviceAPIClient> apiClient;
  SignedNetworkSnapshot snapshot;
};

}  // namespace qb::desktop::service::testutil
