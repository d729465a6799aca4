// For the tests of this folder: the device API on a loopback HTTPS server
// with a manual clock, an identity manager with one enrolled device, and the
// relay client of that device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/uuid/uuid.h"
#include "support/device/device_api_server.h"
#include "desktop/service/relay/device_relay_client.h"
#include "desktop/service/secrets/secret_store.h"
#include "desktop/storage/store.h"
#include "support/temp_dir.h"

namespace qb::desktop::service::testing {

class fixedEnrollment final : public EnrollmentClient {
 public:
  Result<EnrollmentResult> Enroll(const Context&, const DeviceEnrollment&) override {
    return EnrollmentResult{.DeviceID = uuid::NewV7()->String(), .CredentialEpoch = 1};
  }
};

inline const std::string kRelayTestRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::OpenService(Context(), dir.File("QuillBrook/data/service.db"));
    ASSERT_TRUE(store) << store.error().Message();
    db = std::move(*store);
    auto secrets = NewWindowsSecretStore(dir.File("QuillBrook/secrets"));
    ASSERT_TRUE(secrets) << secrets.error().Message();
    auto manager = NewDeviceIdentityManager(db.get(), *secrets, std::make_shared<fixedEnrollment>());
    ASSERT_TRUE(manager) << manager.error().Message();
    identities = *manager;
    auto ensured = identities->Ensure(Context(), "S-1-22-1-1000", "6f1c2a4e-1b2d-4c3e-8f4a-5b6c7d8e9f00",
                                      std::string(40, 'g'), "Desk PC");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    identity = *ensured;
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
  void TearDown() override {
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  std::vector<test::HttpRequest> requestsTo(std::string_view path) {
    std::vector<test::HttpRequest> out;
    for (auto& r : api.server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<storage::Store> db;
  std::shared_ptr<DeviceIdentityManager> identities;
  DeviceIdentity identity;
  DeviceAPITestServer api;
  std::shared_ptr<DeviceAPIClient> apiClient;
  SignedNetworkSnapshot snapshot;
};

}  // namespace qb::desktop::service::testing
