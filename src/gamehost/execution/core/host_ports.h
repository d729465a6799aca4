// What the execution asks of the service around it (the host environment,
// the secret store, the network revoker, the storage-root platform, the
// release facts) and the values and functions it hands back, apart from
// Host (host.h): what implements or passes on one of these does not
// recompile when the host's own members change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/json/value.h"

// Only named here: a road that calls into one includes its header, so a
// change to any of them does not recompile every road.
namespace qb {
class Clock;
}  // namespace qb
namespace qb::crypto {
class X25519PrivateKey;
}  // namespace qb::crypto
namespace qb::fs {
class Dir;
}  // namespace qb::fs
namespace qb::log {
class Logger;
}  // namespace qb::log
namespace qb::http {
class Client;
}  // namespace qb::http
namespace qb::modmanager::ports {
class NativeLifecycle;
}  // namespace qb::modmanager::ports
namespace qb::gamehost {
class DirectoryLayout;
class Journal;
struct NodeIdentity;
struct StorageRootState;
}  // namespace qb::gamehost
namespace qb::gamehost::adapter {
class Loaded;
}  // namespace qb::gamehost::adapter
namespace qb::gamehost::distribution {
struct GameReleaseV1;
struct SourcePolicyV2;
}  // namespace qb::gamehost::distribution
namespace qb::gamehost::environmentquery {
struct Request;
struct Response;
}  // namespace qb::gamehost::environmentquery
namespace qb::gamehost::playerquery {
struct Request;
struct Response;
}  // namespace qb::gamehost::playerquery
namespace qb::gamehost::runtime {
class NativeAdapter;
class LateHooks;
class ProcessSupervisor;
}  // namespace qb::gamehost::runtime
namespace qb::gamehost::trust {
class Verifier;
}  // namespace qb::gamehost::trust

namespace qb::gamehost::execution {

// Saves a stage of a game update for its caller (an occurrence's checkpoint
// writer); absent, the update checkpoints on the command's execution.
using GameUpdateCheckpoint = std::function<Error(const Context&, std::string_view stage)>;

inline const Error ErrGameDistributionUnavailable = Error::New("game distribution facts resolver is unavailable");
inline const Error ErrRestartCompositionUnavailable = Error::New("local game host restart composition is unavailable");
inline const Error ErrSaveMeasurementUnavailable = Error::New("game host save measurement is unavailable");

// A creation clean-up that could not finish; it unwraps to its cause.
inline const Error ErrCreationCleanupBlocked = Error::New("creation cleanup is blocked");
// What a session's callback answers once the assembly it calls into closed.
inline const Error ErrExecutionClosed = Error::New("game host execution is closed");

inline const Error ErrEnvironmentReleaseUnavailable = Error::New("game environment release facts are unavailable");

// Resolves a signed game release and its source policy.
class EnvironmentReleaseResolver {
 public:
  virtual ~EnvironmentReleaseResolver() = default;
  virtual Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveEnvironmentRelease(
      const Context& ctx, std::string_view game_release_id) = 0;
};

// The service's secret store as the execution layer sees it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view identifier,
                                           std::string_view purpose) = 0;
};

// What the execution layer needs of its host. Each call reads the host's
// current value once; a caller that needs the managed layout for a whole
// operation keeps the one it read.
class HostEnvironment {
 public:
  virtual ~HostEnvironment() = default;
  virtual Result<NodeIdentity> Identity(const Context& ctx) = 0;
  virtual Journal* GetJournal() = 0;
  virtual std::shared_ptr<const DirectoryLayout> ManagedLayout() = 0;
  virtual runtime::NativeAdapter* Native() = 0;
  // Null when the host has no secret store.
  virtual SecretStore* Secrets() = 0;
  // The service's fixed game host root; may be null.
  virtual std::shared_ptr<const DirectoryLayout> ServiceLayout() = 0;
  virtual runtime::ProcessSupervisor* Supervisor() = 0;
  // The supervisor's late exit hook, made before it and bound over the host
  // while mod management is assembled over it (or declined). Required;
  // shared, as the supervisor and it may outlive the host, or go first.
  virtual std::shared_ptr<runtime::LateHooks> SupervisorLateHooks() = 0;
  virtual Error SwitchManagedLayout(std::shared_ptr<const DirectoryLayout> layout) = 0;
  // Not opened (Verifier::Opened false) when the host has none.
  virtual trust::Verifier GetVerifier() = 0;
};

class NetworkRevoker {
 public:
  virtual ~NetworkRevoker() = default;
  virtual Error DisconnectOwnerAttachment(const Context& ctx, std::string_view owner_profile_id) = 0;
};

class StorageRootPlatform {
 public:
  virtual ~StorageRootPlatform() = default;
  // Protects the candidate the held handle names; never looks a path up.
  virtual Error HardenCandidate(const fs::Dir& candidate) = 0;
  virtual Result<std::shared_ptr<const DirectoryLayout>> OpenManagedLayout(const Context& ctx,
                                                                           const StorageRootState& state) = 0;
  // The layout of the root held open as root, which must carry the state's
  // identity; the path is not looked up again, so a link swapped in on the
  // way to the root cannot keep the host from switching to it.
  virtual Result<std::shared_ptr<const DirectoryLayout>> OpenHeldManagedLayout(const Context& ctx,
                                                                               const StorageRootState& state,
                                                                               const fs::Dir& root) = 0;
  virtual Result<std::string> RootIdentity(const std::string& path) = 0;
};

// The configuration values of one apply, as the adapter's check receives
// them: numbers keep their decimal text; secret plaintexts are wiped when
// the values go.
struct ConfigValues {
  std::map<std::string, json::Value> Known;
  std::map<std::string, json::Value> Advanced;
  std::map<std::string, crypto::SecretBytes> Secrets;
};

struct NodeDescriptor {
  std::string NodeVersion;
};

// Answers the control server's player list requests of one session.
using PlayerQueryFunc = std::function<Result<playerquery::Response>(const Context&, const playerquery::Request&)>;
// Answers the control server's environment queries of one session.
using EnvironmentQueryFunc =
    std::function<Result<environmentquery::Response>(const Context&, const environmentquery::Request&)>;

// The optional veto on starting a scheduled occurrence.
using OccurrenceGate = std::function<Error(const Context&, std::string_view occurrence_id)>;

// The configuration value check of the adapter: its own schema check, with
// the secrets opened for it only.
using ConfigValidator = std::function<Error(const adapter::Loaded&, const ConfigValues&)>;

}  // namespace qb::gamehost::execution
