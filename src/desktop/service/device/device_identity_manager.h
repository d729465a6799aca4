// The device profiles of this machine: for each local user (by SID digest) and
// account, one enrolled device with an Ed25519 device-authentication key and
// an X25519 tunnel key. Private keys live in the secret store, everything
// else in the device_identities table of the service database.
//
//   auto identities = QB_TRY(NewDeviceIdentityManager(store.get(), secrets, api));
//   DeviceIdentity id = QB_TRY(identities->Ensure(ctx, sid, account, grant, "Desk PC"));
//   DeviceIdentity owned = QB_TRY(identities->OwnedProfile(ctx, sid, profile_id));  // the request gate
//   auto loaded = identities->LoadAuthenticationPrivateKey(ctx, profile_id);
//
// The manager holds no lock: its state is the database, whose one connection
// runs the statements in turn, and the secret store; call it from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/secrets/secret_store.h"

namespace qb::desktop::storage {
class Store;
}

namespace qb::desktop::service {

inline constexpr std::string_view kDeviceAuthenticationKeyPurpose = "device-auth-ed25519";
inline constexpr std::string_view kTunnelKeyPurpose = "tunnel-x25519";
inline constexpr std::size_t kMinEnrollmentGrantBytes = 32;
inline constexpr std::size_t kMaxEnrollmentGrantBytes = 256;

// The profile whose control connection the state actor restores for a user.
class ForegroundControlRestorer {
 public:
  virtual ~ForegroundControlRestorer() = default;
  // Empty when the user has none.
  virtual Result<std::string> RestorableProfileID(const Context& ctx, std::string_view sid) = 0;
};

// A private key load: the key when it is present and matches the stored
// public key, and the profile whenever its row was found (also when Err is
// ErrIdentityRequiresRegistration).
struct [[nodiscard]] DevicePrivateKey {
  crypto::SecretBytes Key;
  DeviceIdentity Identity;
  Error Err;
};

class DeviceIdentityManager final : public ForegroundControlRestorer {
 public:
  DeviceIdentityManager(const DeviceIdentityManager&) = delete;
  DeviceIdentityManager& operator=(const DeviceIdentityManager&) = delete;

  // The caller's active profile for the account, enrolling a new device
  // (replacing a revoked or unregistered profile in place) when there is none.
  Result<DeviceIdentity> Ensure(const Context& ctx, std::string_view sid, std::string_view account_id,
                                std::string_view enrollment_grant, std::string_view device_name);

  // Every profile of the caller, most recently used first.
  Result<std::vector<DeviceIdentity>> List(const Context& ctx, std::string_view sid);

  // The profile when the caller owns it and it is active: ErrIdentityNotFound
  // for a missing profile or another user's, ErrIdentityRequiresRegistration
  // for one that is not active.
  Result<DeviceIdentity> OwnedProfile(const Context& ctx, std::string_view sid, std::string_view profile_id);

  // The caller's current active profile if it is theirs and active, else
  // their most recently used active profile; empty when none.
  Result<std::string> RestorableProfileID(const Context& ctx, std::string_view sid) override;

  // ErrIdentityNotFound unless the caller owns the profile;
  // ErrIdentityAuthorization when it belongs to another device.
  Error AuthorizeRemoval(const Context& ctx, std::string_view sid, std::string_view profile_id,
                         std::string_view expected_device_id);

  // Deletes the caller's profile and its keys; a profile already gone is
  // success. A failure after the profile was disabled leaves it
  // "REQUIRES_REGISTRATION", and repeating the call finishes it.
  Error Remove(const Context& ctx, std::string_view sid, std::string_view profile_id,
               std::string_view expected_device_id);

  // Marks the profile revoked after the server revoked its device and deletes
  // its keys; a missing profile is success.
  Error Revoke(const Context& ctx, std::string_view profile_id);

  // The 64-byte Ed25519 key (seed then public key) of an active profile. A
  // missing or mismatched key marks the profile "REQUIRES_REGISTRATION".
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context& ctx, std::string_view profile_id);
  // The 32-byte X25519 tunnel key, with the same rules.
  DevicePrivateKey LoadTunnelPrivateKey(const Context& ctx, std::string_view profile_id);

 private:
  friend Result<std::shared_ptr<DeviceIdentityManager>> NewDeviceIdentityManager(
      storage::Store*, std::shared_ptr<SecretStore>, std::shared_ptr<EnrollmentClient>, const Clock&);

  DeviceIdentityManager(storage::Store& database, std::shared_ptr<SecretStore> secrets,
                        std::shared_ptr<EnrollmentClient> enrollment, const Clock& clock);

  Result<DeviceIdentity> enroll(const Context& ctx, const crypto::Sha256Digest& digest, std::string_view account_id,
                                std::string_view enrollment_grant, const std::string& device_name);
  // Deletes both secrets, whatever the caller's cancellation; both failures
  // joined.
  Error deleteSecrets(const Context& ctx, std::string_view first, std::string_view second);
  Error requireRegistration(const Context& ctx, std::string_view profile_id);
  struct privateKeyKind;
  DevicePrivateKey loadPrivateKey(const Context& ctx, std::string_view profile_id, const privateKeyKind& kind);

  storage::Store& database_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<EnrollmentClient> enrollment_;
  const Clock& now_;
};

// All three parts are required ("device identity database, secret store,
// and enrollment client are required"), and so is the clock, which must
// outlive the manager.
Result<std::shared_ptr<DeviceIdentityManager>> NewDeviceIdentityManager(
    storage::Store* database, std::shared_ptr<SecretStore> secrets, std::shared_ptr<EnrollmentClient> enrollment,
    const Clock& clock);

// The caller's row of the account, if any: findByOwner of the enrolment.
Result<std::optional<DeviceIdentity>> findByOwner(storage::Store& database, const Context& ctx,
                                                  const crypto::Sha256Digest& digest, std::string_view account_id);

}  // namespace qb::desktop::service
