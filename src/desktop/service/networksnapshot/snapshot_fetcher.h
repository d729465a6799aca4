// The snapshot fetcher: downloads, for one device profile and one room, the
// room's current signed network snapshot and the manifest entry of the key
// that signed it, with the service time of the answer. Nothing is verified
// here; the caller hands the bundle to VerifySnapshotBundle.
//
//   auto fetcher = QB_TRY(NewDeviceSnapshotFetcher(api, identities));
//   SnapshotBundle bundle = QB_TRY(fetcher->Fetch(ctx, identity, roomID));
//   QB_CHECK(VerifySnapshotBundle(bundle, root, identity, roomID));
//
// The fetcher keeps no state of its own: any number of tasks may call it at
// once (the session token cache is guarded inside the device API client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline const Error ErrActiveProfileChanged = Error::New("active profile changed");

inline constexpr std::string_view kNetworkSnapshotCurrentPath = "/device/v1/network-snapshots/current";
inline constexpr std::string_view kSigningKeysPath = "/device/v1/signing-keys";
// What the snapshot request tells the service this client understands.
inline const std::vector<std::string> kNetworkSnapshotCapabilities = {"network-snapshot-v2", "room-relay-policy-v1",
                                                                      "relay-webpki-ip-v1"};
// Bounds of a protobuf success body and of an error body read for its code.
inline constexpr std::size_t kDeviceAPIProtobufLimit = 1048576;
inline constexpr std::size_t kDeviceAPIErrorBodyLimit = 32768;
// How far apart the Date headers of the snapshot and key answers may be.
inline constexpr Duration kSnapshotServiceTimeSkew = std::chrono::seconds(300);

// How the network actor holds its fetcher.
class SnapshotFetcher {
 public:
  virtual ~SnapshotFetcher() = default;
  virtual Result<SnapshotBundle> Fetch(const Context& ctx, const DeviceIdentity& identity,
                                       std::string_view roomID) = 0;
};

// A fetch at an expected configuration version. Exact is true when the
// service answered the versioned request, false when it refused it and the
// snapshot came without the version (the caller then compares the bundle's
// ConfigVersion itself). Exact is meaningful with an error too; the bundle
// is empty on every failure.
struct [[nodiscard]] VersionedSnapshotFetch {
  SnapshotBundle Bundle;
  bool Exact = false;
  Error Err;
};

// Offered by fetchers that can ask for one configuration version; callers
// look for it and fall back to Fetch.
class VersionedSnapshotFetcher {
 public:
  virtual ~VersionedSnapshotFetcher() = default;
  virtual VersionedSnapshotFetch FetchAtVersion(const Context& ctx, const DeviceIdentity& identity,
                                                std::string_view roomID, std::uint64_t expectedConfigVersion) = 0;
};

class DeviceSnapshotFetcher final : public SnapshotFetcher, public VersionedSnapshotFetcher {
 public:
  // Both are borrowed from the service's start-up and outlive the fetcher.
  DeviceSnapshotFetcher(std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<DeviceIdentityManager> identities)
      : api_(std::move(api)), identities_(std::move(identities)) {}

  Result<SnapshotBundle> Fetch(const Context& ctx, const DeviceIdentity& identity, std::string_view roomID) override;
  // An expected version of 0 is ErrActiveProfileChanged without a request.
  VersionedSnapshotFetch FetchAtVersion(const Context& ctx, const DeviceIdentity& identity, std::string_view roomID,
                                        std::uint64_t expectedConfigVersion) override;

 private:
  VersionedSnapshotFetch fetch(const Context& ctx, const DeviceIdentity& identity, std::string_view roomID,
                               std::optional<std::uint64_t> expected);

  std::shared_ptr<DeviceAPIClient> api_;
  std::shared_ptr<DeviceIdentityManager> identities_;
};

// "snapshot API and identity manager are required" unless both are given.
Result<std::shared_ptr<DeviceSnapshotFetcher>> NewDeviceSnapshotFetcher(
    std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<DeviceIdentityManager> identities);

// A protobuf answer of the device API: its body and the Date it carried.
struct deviceProtobufAnswer {
  encoding::Bytes body;
  Time serverTime{};
};

using deviceQuery = std::vector<std::pair<std::string, std::string>>;

// One GET of path with the query (form-encoded, keys in ascending order)
// and the bearer token, announcing the capabilities when there are any. A
// 2xx must be "application/x-protobuf" with a valid Date and 1 byte to
// 1 MiB of body; anything else is the device API's typed error.
Result<deviceProtobufAnswer> getProtobufWithCapabilities(DeviceAPIClient& api, const Context& ctx,
                                                         std::string_view path, deviceQuery query,
                                                         std::string_view bearer,
                                                         const std::vector<std::string>& capabilities);

// The query in application/x-www-form-urlencoded form, sorted by key.
std::string encodeDeviceQuery(deviceQuery query);

}  // namespace qb::desktop::service
