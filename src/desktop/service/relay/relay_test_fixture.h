// For the tests of this folder: the device API on a loopback HTTPS server
// with a manual clock, an identity manager with one enrolled device, and the
// relay client of that device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/service/relay/device_relay_client.h"
#include "support/device/enrolled_api.h"

namespace qb::desktop::service::testutil {

inline const std::string kRelayTestRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";

class RelayClientTest : public ::testing::Test, public EnrolledAPI {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Open());
    snapshot.SchemaVersion = 2;
    snapshot.TargetDeviceID = identity.DeviceID;
    snapshot.RoomID = kRelayTestRoom;
    snapshot.ConfigVersion = 7;
    snapshot.SessionGeneration = 3;
    snapshot.NetworkKeyRevision = 2;
  }
  void TearDown() override { Close(); }

  SignedNetworkSnapshot snapshot;
};

}  // namespace qb::desktop::service::testutil
