// The narrow faces the roads of the game host's execution show each other.
// Each is implemented by one road; the assembly hands it to the roads that
// call it, so a road reaches another only through what is declared here and
// never through its state:
//
//   InstanceControl  (running)  graceful stop, start again, secret openers
//   SafetyBackups    (data)     the repository, backup inputs, a safety
//                               backup, its check and the restore from it
//   DeploymentFacts  (deploy)   readiness of signed distribution, the
//                               native mod tools
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::crypto {
class X25519PrivateKey;
}  // namespace qb::crypto
namespace qb::gamehost {
struct ActiveSecret;
}  // namespace qb::gamehost
namespace qb::gamehost::adapter {
class Loaded;
}  // namespace qb::gamehost::adapter
namespace qb::gamehost::backup {
struct CreateRequest;
struct CreateResult;
struct RepositoryAuthorization;
struct RestoreRequest;
}  // namespace qb::gamehost::backup

namespace qb::gamehost::execution {

struct InstanceSaveAction;
struct StartInputs;

// Opens one sealed secret of an instance's active configuration.
using ActiveSecretOpener = std::function<Result<crypto::SecretBytes>(const ActiveSecret&)>;

// The running road as the others use it.
class InstanceControl {
 public:
  // The graceful stop of an instance: the recorded process is asked to stop
  // by the adapter's signed stop profile.
  virtual Error GracefulStop(const Context& ctx, std::string_view host_id, std::string_view instance_id) = 0;
  // Opens the instance's sealed configuration secrets with the host
  // agreement key.
  virtual ActiveSecretOpener SecretOpener(std::string_view instance_id) = 0;
  // The same with a key its caller already unsealed.
  virtual ActiveSecretOpener SecretOpenerWithKey(const crypto::X25519PrivateKey& key, std::string_view instance_id) = 0;
  // The two halves of starting an instance again (scheduled restarts and
  // restarts after maintenance).
  virtual Result<StartInputs> ResolveStartForInstance(const Context& ctx, const crypto::X25519PrivateKey& key,
                                                      std::string_view instance_id) = 0;
  virtual Error LaunchStartForInstance(const Context& ctx, std::string_view instance_id, StartInputs& in) = 0;

 protected:
  ~InstanceControl() = default;
};

// The data road as the others use it: what a safety backup before an update
// needs.
class SafetyBackups {
 public:
  // The backup repository every backup path uses: the desktop's selection
  // when it is AUTHORIZED, else the local repository "local-default" under
  // the managed root, created and authorised on first use.
  virtual Result<backup::RepositoryAuthorization> AuthorizedRepository(const Context& ctx) = 0;
  // The save action of the instance's adapter and its desired entry.
  virtual Result<InstanceSaveAction> ResolveBackupInputs(const Context& ctx, std::string_view instance_id) = 0;
  // Archives the instance's save set as a READY backup (the executor's
  // Create: a known operation identifier resumes or replays it).
  virtual backup::CreateResult CreateBackupArchive(const Context& ctx, const backup::CreateRequest& request) = 0;
  // Succeeds only when the named backup of the instance exists and is READY.
  virtual Error RequireReadyBackup(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                   const backup::RepositoryAuthorization& repository) = 0;
  // Puts a READY backup back over the live save after a safety snapshot.
  virtual backup::CreateResult RestoreFromBackup(const Context& ctx, const backup::RestoreRequest& request) = 0;

 protected:
  ~SafetyBackups() = default;
};

// The deploy road as the others use it.
class DeploymentFacts {
 public:
  // Whether signed game releases are deployed: the distribution facts, the
  // activation guards, the activator and the pipeline are composed.
  virtual bool GameDistributionReady() const = 0;

 protected:
  ~DeploymentFacts() = default;
};

// What a start hands the native mod runtime of a self-installing server:
// its directories and, with its installer on, its SteamCMD (the deploy
// road's tools). The adapter source a start's adapter came from holds it.
// The directories are reached beneath root, the instance root the start
// holds; the paths only name them.
class NativeModTools {
 public:
  virtual Error PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                          const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                          bool enabled) = 0;

 protected:
  ~NativeModTools() = default;
};

}  // namespace qb::gamehost::execution
