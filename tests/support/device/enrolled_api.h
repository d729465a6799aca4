// An enrolled device and the loopback device API serving its sessions, with
// a client of that API: the set-up of the tests of the device's API users.
//
//   struct MyTest : ::testing::Test, testutil::EnrolledAPI {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
//     void TearDown() override { Close(); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "support/device/device_api_server.h"
#include "support/device/enrolled_device.h"

namespace qb::desktop::service::testutil {

struct EnrolledAPI {
  // Enrols the device and makes the client; fails the test on error.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(device.Enrol());
    identities = device.identities;
    identity = device.identity;
    api.ServeSessions();
    apiClient = api.NewClient();
    ASSERT_TRUE(apiClient);
  }
  void Close() { device.Close(); }

  // The requests the API received for path, in order.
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
};

}  // namespace qb::desktop::service::testutil
