// One device enrolled in a real service database with its keys in a real
// secret store, both in a temporary folder: for the tests of the components
// that load a device's key and authenticate it to the device API.
//
//   testutil::EnrolledDevice device;
//   device.Enrol();                 // in SetUp; fails the test on error
//   use(device.identities, device.identity);
//   device.Close();                 // in TearDown
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time/clock.h"
#include "base/uuid/uuid.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/secrets/secret_store.h"
#include "desktop/storage/store.h"
#include "support/temp_dir.h"

namespace qb::desktop::service::testutil {

// Grants every enrolment a fresh device ID.
class FixedEnrollment final : public EnrollmentClient {
 public:
  Result<EnrollmentResult> Enroll(const Context&, const DeviceEnrollment&) override {
    return EnrollmentResult{.DeviceID = uuid::NewV7()->String(), .CredentialEpoch = 1};
  }
};

struct EnrolledDevice {
  void Enrol() {
    auto store = storage::OpenService(Context(), dir.File("QuillBrook/data/service.db"), SystemClockInstance());
    ASSERT_TRUE(store) << store.error().Message();
    db = std::move(*store);
    auto secrets = NewMachineSealedSecretStore(dir.File("QuillBrook/secrets"));
    ASSERT_TRUE(secrets) << secrets.error().Message();
    auto manager = NewDeviceIdentityManager(db.get(), *secrets, std::make_shared<FixedEnrollment>(), SystemClockInstance());
    ASSERT_TRUE(manager) << manager.error().Message();
    identities = *manager;
    auto ensured = identities->Ensure(Context(), "S-1-22-1-1000", "6f1c2a4e-1b2d-4c3e-8f4a-5b6c7d8e9f00",
                                      std::string(40, 'g'), "Desk PC");
    ASSERT_TRUE(ensured) << ensured.error().Message();
    identity = *ensured;
  }
  void Close() {
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  test::TempDir dir;
  std::unique_ptr<storage::Store> db;
  std::shared_ptr<DeviceIdentityManager> identities;
  DeviceIdentity identity;
};

}  // namespace qb::desktop::service::testutil
