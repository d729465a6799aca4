// Settings fixed when the executable is built (CMake cache variables of
// src/cmd/service; see its CMakeLists.txt for their forms). Never read from
// files.
#pragma once

#include <string_view>

namespace qb::cmd::service {

// The service API origin: environment binding, device API, network event log.
extern const std::string_view serviceAPIBaseURL;
// Ed25519 public key (unpadded URL-safe base64) at the root of the signed
// network snapshot.
extern const std::string_view serviceSnapshotRootPublicKey;
// The local game host's trust configuration (padded standard base64); empty
// means this build runs no local game host.
extern const std::string_view serviceGameHostTrustPublicConfig;
// Whether this build takes the device API of a test from the environment
// (QB_SERVICE_TEST_OVERRIDES; on only in builds with tests).
extern const bool serviceTestOverrides;

}  // namespace qb::cmd::service
