// The foreign binding of the local game host: when the control server has the
// host bound to another device profile or account than the signed-in desktop
// user's, the desktop application can see who owns it (operation 37, from the
// server's self-description of the node) and release it (operation 38: the
// node asks the server to unbind it, authenticated only by its own
// credential, then resets its local binding on behalf of the old owner).
//
//   auto foreign = QB_TRY(NewGameHostForeignBinding({.state = actor, .identities = ids,
//                                                    .runtime = runtimeRole.get(), .secrets = store}));
//   ipc::Envelope answer = foreign->HandleUnbindForeignLocalGameHost(ctx, callerSID, request);
//
// One unbind runs at a time (the foreignUnbind mutex, outermost of the local
// game host's locks); the summary takes no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/gamehost/gamehost_control_wss.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/secrets/secret_store.h"
#include "desktop/service/stateactor/state_actor.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::desktop::service {

inline const Error ErrForeignBindingIndeterminate =
    Error::New("control plane rejected the local credential during foreign unbind");
inline const Error ErrForeignBindingNotApplicable = Error::New("local game host is not bound to another account");

inline constexpr std::string_view kSelfUnbindPendingPurpose = "gamehost-self-unbind-pending";
inline constexpr std::string_view kSelfDescriptionPath = "/game-host/v1/self-description";
inline constexpr std::string_view kSelfUnbindPath = "/game-host/v1/self-unbind";
inline constexpr std::size_t kForeignResponseLimit = 16384;

// The service API URL of path at the host and port of the pair's control
// endpoint ("https", the path replaced, query and fragment dropped).
Result<std::string> foreignControlEndpoint(std::string_view path, const gamehost::InstalledCredentialPair& pair);

// A version 7 UUID text of 16 random bytes whose first six are now in Unix
// milliseconds.
Result<std::string> newSelfUnbindIdempotencyKey(Time now, crypto::RandomSource& random);
// 36 characters, dashes at 8, 13, 18 and 23, lower-case hexadecimal digits
// elsewhere, "7" at 14 and one of 8, 9, a, b at 19.
bool validSelfUnbindKey(std::string_view text);

// The IPC error of a failed summary or unbind, by the first matching error.
ipc::Envelope ipcForeignBindingError(const Error& err);

// The node's mutually authenticated client of the pair: its authentication
// key (exactly 64 bytes, else ErrIdentityAuthorization, with a loaded value
// wiped) from the secret store. The key is wiped when the client goes.
Result<std::unique_ptr<LocalGameHostHTTPClient>> foreignNodeClient(const Context& ctx,
                                                                   const gamehost::InstalledCredentialPair& pair,
                                                                   SecretStore& secrets, const Clock& clock);

// The server's self-description of the node: host ID, display name and masked
// owner e-mail, only for a description of this host, "BOUND", with a mask.
Result<ipc::ForeignBindingSummary> foreignBindingSummary(const Context& ctx, const http::Client& client,
                                                         const gamehost::InstalledCredentialPair& pair,
                                                         const gamehost::NodeIdentity& identity);
// Asks the server to unbind the node with the idempotency key; a 401 or 403
// is ErrForeignBindingIndeterminate.
Error requestForeignSelfUnbind(const Context& ctx, const http::Client& client,
                               const gamehost::InstalledCredentialPair& pair, std::string_view key);
// The pending key of the installation, made and stored when none valid is.
Result<std::string> ensureSelfUnbindKey(const Context& ctx, SecretStore& secrets, std::string_view installationID,
                                        const Clock& clock, crypto::RandomSource& random);

// What the requests need of the local game host runtime.
class ForeignBindingRuntime {
 public:
  virtual ~ForeignBindingRuntime() = default;
  virtual gamehost::NodeIdentity Identity() = 0;
  virtual Result<gamehost::InstalledCredentialPair> InstalledPair(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<LocalGameHostHTTPClient>> NodeClient(const Context& ctx,
                                                                      const gamehost::InstalledCredentialPair& pair) = 0;
  virtual Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx,
                                                           const ResetLocalBindingRequest& request) = 0;
};

class LocalGameHostControlRole;

struct GameHostForeignBindingOptions {
  std::shared_ptr<StateActor> state;          // required
  std::shared_ptr<IPCIdentities> identities;  // absent: not ready
  ForeignBindingRuntime* runtime = nullptr;   // absent: not ready
  std::shared_ptr<SecretStore> secrets;       // the game host secret store; absent: not ready
  crypto::RandomSource* random = nullptr;     // null: the system's
  const Clock* clock = nullptr;               // required
  log::Logger logger;
};

class GameHostForeignBinding final : public IPCGameHostForeignBinding {
 public:
  explicit GameHostForeignBinding(GameHostForeignBindingOptions options);

  // Operation 37: status 1 with the summary (all empty when the host is not
  // bound to another owner).
  ipc::Envelope HandleGetForeignBindingSummary(const Context& ctx, const std::string& callerSID,
                                               const ipc::Envelope& request) override;
  // Operation 38: status 1 without payload once the host is released.
  ipc::Envelope HandleUnbindForeignLocalGameHost(const Context& ctx, const std::string& callerSID,
                                                 const ipc::Envelope& request) override;

  // Whether the host is bound to another owner than the caller's active
  // profile, and the node identity.
  Result<std::pair<bool, gamehost::NodeIdentity>> foreignBlockedIdentity(const Context& ctx,
                                                                         const std::string& callerSID);

 private:
  bool attached() const { return options_.identities && options_.runtime && options_.secrets; }

  GameHostForeignBindingOptions options_;
  crypto::RandomSource& random_;
  const Clock& clock_;
  // One foreign unbind at a time, from its key to the reset; it guards no
  // member.
  sync::Mutex foreignUnbind_;
};

// "state actor is required" without one, "local game host foreign binding
// clock is required" without a clock.
Result<std::unique_ptr<GameHostForeignBinding>> NewGameHostForeignBinding(GameHostForeignBindingOptions options);

// The requests over the service's local game host in its role (its core's
// journal and secret store, and its own reset, which stops the control
// connection first where there is one) and its secret store, which the
// result keeps alive for as long as it lives.
Result<std::shared_ptr<GameHostForeignBinding>> NewLocalGameHostForeignBinding(
    std::shared_ptr<StateActor> state, std::shared_ptr<IPCIdentities> identities,
    std::shared_ptr<LocalGameHostControlRole> node, std::shared_ptr<SecretStore> secrets, log::Logger logger);

}  // namespace qb::desktop::service
