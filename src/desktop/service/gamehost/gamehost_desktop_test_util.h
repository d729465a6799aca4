// The device identity manager as the local game host's desktop request tests
// need it: the console user of kDesktopTestSID owns one profile ("profile-1"
// of account "acct-1" unless told another), and nobody owns anything else.
#pragma once

#include <string_view>
#include <vector>

#include "desktop/service/device/device_identity.h"
#include "desktop/service/ipchandler/component_roles.h"

namespace qb::desktop::service {

inline constexpr std::string_view kDesktopTestSID = "S-1-22-1-1000";

class testOwnerIdentities final : public IPCIdentities {
 public:
  // The one profile kDesktopTestSID owns.
  explicit testOwnerIdentities(DeviceIdentity owner = DeviceIdentity{.ProfileID = "profile-1", .AccountID = "acct-1"})
      : owner_(std::move(owner)) {}
  Result<DeviceIdentity> Ensure(const Context&, std::string_view, std::string_view, std::string_view,
                                std::string_view) override {
    return Fail(Error::New("not used"));
  }
  Result<std::vector<DeviceIdentity>> List(const Context&, std::string_view) override { return {}; }
  Error AuthorizeRemoval(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Error::New("not used");
  }
  Error Remove(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Error::New("not used");
  }
  Result<DeviceIdentity> OwnedProfile(const Context&, std::string_view sid, std::string_view profileID) override {
    if (sid != kDesktopTestSID || profileID != owner_.ProfileID) return Fail(ErrIdentityNotFound);
    return owner_;
  }
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context&, std::string_view) override { return {}; }
  const DeviceIdentity& owner() const { return owner_; }

 private:
  DeviceIdentity owner_;
};

}  // namespace qb::desktop::service
