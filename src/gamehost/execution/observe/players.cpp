// PLAYER_ACTION and the player list query: both reach a running game server
// through its RCON port on loopback, with the instance's RCON credential
// opened from its active configuration. An action sends the one command its
// adapter's template builds; the query lists the players and serves them in
// pages with keyed cursors. Every refusal of an action becomes a failed
// result with a stable code; the query never fails, it answers a status.
#include <memory>
#include <string>

#include "base/encoding/hex.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/observe/population/player_action.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost::execution::observe {

using population::ErrPlayerActionNotRunning;
using population::ErrPlayerActionUnavailable;
using population::ErrPlayerIDInvalid;
using population::ErrRCONCredentialMissing;
using population::ErrRCONPortUnavailable;

namespace {

// The refusal is returned as a value, not as an error, so the command still ends with a result
// that carries a code and a retry flag.
CommandResult playerActionDenied(const Clock& clock, const Command& command, const Error& cause) {
  const Failure f = population::playerActionFailure(cause);
  return stableResult(clock, command, 3, f.Category, f.Code, f.Retryable);
}

// The one admin profile of the manifest; none when it has none or several.
const adapter::PlayerProfile* adminProfile(const adapter::Manifest& manifest) {
  // Points into the manifest, so the result is usable only while the loaded adapter is alive.
  const adapter::PlayerProfile* found = nullptr;
  for (const adapter::PlayerProfile& p : manifest.PlayerProfiles) {
    if (p.ProtocolProfile != adapter::gameprotocol::kSourceRconPlayerAdmin) continue;
    // With two matching profiles the choice would be ambiguous, so neither is used and the caller
    // refuses the action.
    if (found != nullptr) return nullptr;
    found = &p;
  }
  return found;
}

}  // namespace

Error ObserveRoad::RequirePlayerActionRunning(const Context& ctx, std::string_view host_id,
                                              std::string_view instance_id) {
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
  // Without a stored actual state nothing shows that the instance runs, so this counts as not
  // running.
  if (!snapshots.second) return ErrPlayerActionNotRunning;
  return population::requirePlayerActionRunning(*snapshots.second, instance_id);
}

Result<crypto::SecretBytes> ObserveRoad::PlayerRCONPassword(const Context& ctx, std::string_view instance_id,
                                                            std::string_view field, const crypto::X25519PrivateKey& key,
                                                            std::string_view host_id) {
  LoadedActiveConfig active = QB_TRY(LoadActiveConfig(host_.journal(), ctx, instance_id));
  if (!active.Found) return Fail(ErrRCONCredentialMissing);
  for (const ActiveSecret& secret : active.Secrets) {
    if (secret.FieldID != field) continue;
    // A failure to build or open the envelope is returned as it is; only a missing configuration
    // or field becomes ErrRCONCredentialMissing here.
    ConfigSecretEnvelope envelope = QB_TRY(ActiveSecretEnvelope(instance_id, secret));
    return OpenConfigSecret(&key, host_id, instance_id, envelope);
  }
  return Fail(ErrRCONCredentialMissing);
}

// The checks run first and the send comes last, so nothing reaches the game until the adapter,
// port, running state, player ID and credential have all passed. A malformed command, an
// unreadable credential pair or another host's command leaves as an error; the refusals in between
// become denied results.
Result<CommandResult> ObserveRoad::PlayerAction(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<PlayerActionPayload>(&*command.Payload) : nullptr;
  // get_if also gives null when the payload belongs to another command type. The target must be an
  // instance, so the host's own ID is refused.
  if (payload == nullptr || command.TargetID.empty() || command.TargetID == command.HostID) {
    return Fail(ErrInvalidCommand);
  }
  // The key is needed only to open the password further down, but it is fetched first: a host
  // without it reports the missing credential even when the adapter is unavailable too.
  Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx);
  if (!key) return playerActionDenied(host_.clock(), command, ErrRCONCredentialMissing);
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host_.journal(), ctx));
  // A node paired with a different host must not act on this command, so this is an error and not
  // a denied result.
  if (pair.HostID != command.HostID) return Fail(ErrControlFenced);

  Result<AdapterSource::Loaded> loaded = host_.adapters().LoadForInstance(ctx, pair.HostID, command.TargetID);
  if (!loaded) return playerActionDenied(host_.clock(), command, ErrPlayerActionUnavailable);
  const adapter::Manifest& manifest = loaded->first.verifiedManifest();
  const DesiredInstance& desired = loaded->second;
  const adapter::PlayerProfile* profile = adminProfile(manifest);
  if (profile == nullptr || !profile->Rcon)
    return playerActionDenied(host_.clock(), command, ErrPlayerActionUnavailable);
  const adapter::PlayerActionPermission* action = nullptr;
  for (const adapter::PlayerActionPermission& a : profile->Actions) {
    if (a.Action == payload->Action) {
      action = &a;
      break;
    }
  }
  // An action without a template gives no command to send. A deleted instance is refused here even
  // if the actual state still shows it running.
  if (action == nullptr || action->CommandTemplate.empty() || desired.State == DesiredDeleted) {
    return playerActionDenied(host_.clock(), command, ErrPlayerActionUnavailable);
  }
  const int port = population::playerAdminPort(desired, profile->Rcon->PortPurpose);
  if (port == 0) return playerActionDenied(host_.clock(), command, ErrRCONPortUnavailable);
  // The desired state says only what was asked for, so the actual state is consulted as well. An
  // Error is true when it holds a failure, so the body is the refusal.
  if (Error running = RequirePlayerActionRunning(ctx, command.HostID, command.TargetID); running) {
    return playerActionDenied(host_.clock(), command, running);
  }
  // The ID is passed on together with the command template, so it has to be checked before the
  // send.
  if (!population::validPlayerID(payload->PlatformPlayerID)) {
    return playerActionDenied(host_.clock(), command, ErrPlayerIDInvalid);
  }
  Result<crypto::SecretBytes> password =
      PlayerRCONPassword(ctx, command.TargetID, profile->Rcon->CredentialField, *key, pair.HostID);
  if (!password) return playerActionDenied(host_.clock(), command, password.error());
  if (Error sent = population::sendPlayerAction(ctx, PlayerRCONDialer(command.TargetID), port, password->span(),
                                                action->CommandTemplate, payload->PlatformPlayerID, host_.clock());
      sent) {
    return playerActionDenied(host_.clock(), command, sent);
  }
  // The command has already been sent at this point, so an error from here on does not mean that
  // the game did nothing.
  return completeActual(ctx, host_.clock(), execution, command, QB_TRY(unchangedActual(ctx, host_.journal(), command)));
}

// Expects the caller to have ruled out a deleted or stopped instance; neither is checked here.
Result<std::vector<playerquery::Player>> ObserveRoad::ExecutePlayerQuery(const Context& ctx,
                                                                         const adapter::Loaded& loaded,
                                                                         const crypto::X25519PrivateKey& key,
                                                                         std::string_view host_id,
                                                                         const DesiredInstance& desired) {
  const adapter::Manifest& manifest = loaded.verifiedManifest();
  if (!adapter::SupportsPlayerList(&manifest)) return Fail(ErrPlayerActionUnavailable);
  const adapter::PlayerProfile* profile = nullptr;
  // There is no break, so the last profile with a list query is the one taken.
  for (const adapter::PlayerProfile& p : manifest.PlayerProfiles) {
    if (p.ListQuery) profile = &p;
  }
  if (profile == nullptr || !profile->Rcon) return Fail(ErrPlayerActionUnavailable);
  const int port = population::playerAdminPort(desired, profile->Rcon->PortPurpose);
  if (port == 0) return Fail(ErrRCONPortUnavailable);
  crypto::SecretBytes password =
      QB_TRY(PlayerRCONPassword(ctx, desired.InstanceID, profile->Rcon->CredentialField, key, host_id));
  return population::queryPlayerList(ctx, PlayerRCONDialer(desired.InstanceID), port, password.span(), *profile->ListQuery, host_.clock());
}

Result<PlayerQueryFunc> ObserveRoad::PlayerQuery(std::string_view host_id) {
  if (host_id.empty()) return Fail(ErrPlayerActionUnavailable);
  // The store closes when the last copy of the function goes, with the
  // session that holds it.
  std::shared_ptr<playerquery::Pages> pages(QB_TRY(playerquery::NewPages(host_.clock())).release());
  // The function may be called after the road is gone, so it owns its gate, host ID and pages and
  // may use this only once the gate has let it in.
  return PlayerQueryFunc([this, gate = host_.callbacks(), host = std::string(host_id), pages](
                             const Context& ctx, const playerquery::Request& request) -> Result<playerquery::Response> {
    // The pass is held until the answer is made, and its context is handed on in place of the
    // caller's.
    auto pass = gate->Enter(ctx);
    if (!pass) return Fail(ErrExecutionClosed);
    return AnswerPlayerQuery(pass->ctx, host, *pages, request);
  });
}

playerquery::Response ObserveRoad::AnswerPlayerQuery(const Context& ctx, const std::string& host_id,
                                                     playerquery::Pages& pages, const playerquery::Request& request) {
  // The status starts as UNAVAILABLE, so a bare early return below is already a complete answer.
  playerquery::Response response{.RequestID = request.RequestID, .InstanceID = request.InstanceID,
                                 .Status = "UNAVAILABLE"};
  Result<InstalledCredentialPair> pair = LoadInstalledCredentialPair(host_.journal(), ctx);
  if (!pair || pair->HostID != host_id) return response;
  Result<AdapterSource::Loaded> loaded = host_.adapters().LoadForInstance(ctx, host_id, request.InstanceID);
  if (!loaded || !adapter::SupportsPlayerList(&loaded->first.verifiedManifest())) {
    response.Status = "CAPABILITY_UNAVAILABLE";
    return response;
  }
  const DesiredInstance& desired = loaded->second;
  // A journal failure in the running check is also a true Error, so it gives the same UNAVAILABLE
  // as a stopped instance.
  if (desired.State == DesiredDeleted || RequirePlayerActionRunning(ctx, host_id, request.InstanceID)) {
    return response;
  }
  // Ties a cursor to the host, instance, both revisions and the scope. A cursor handed out at
  // revision 3 under "host-a/inst-1/3/..." is presented with "host-a/inst-1/4/..." once the
  // revision moves to 4.
  const std::string binding = host_id + "/" + request.InstanceID + "/" + std::to_string(desired.Revision) + "/" +
                              desired.AdapterRevision + "/" + encoding::HexEncode(request.Scope);
  Result<playerquery::Page> page = Fail(Error{});
  if (!request.Cursor.empty()) {
    // Later pages come from the page store, without the key, the password or another question to
    // the game.
    page = pages.Next(binding, request.Cursor, host_.clock().Now());
  } else {
    Result<crypto::X25519PrivateKey> key = host_.hostAgreementPrivateKey(ctx);
    if (!key) return response;
    Result<std::vector<playerquery::Player>> players = ExecutePlayerQuery(ctx, loaded->first, *key, host_id, desired);
    if (!players) return response;
    // The list counts only for the configuration and run it was read from.
    Result<AdapterSource::Loaded> again = host_.adapters().LoadForInstance(ctx, host_id, request.InstanceID);
    // State may change while the game is being asked, so it is compared with what was loaded
    // before: a list read at revision 3 is dropped if the instance is now at 4, has stopped, or
    // the context has ended.
    if (!again || again->second.AdapterRevision != desired.AdapterRevision ||
        again->second.Revision != desired.Revision || ctx.Err() ||
        RequirePlayerActionRunning(ctx, host_id, request.InstanceID)) {
      return response;
    }
    page = pages.First(binding, *players, host_.clock().Now());
  }
  // Any page error other than the two named below leaves the status at UNAVAILABLE.
  if (page) {
    response.Status = "OK";
    response.Page = std::move(*page);
  } else if (Is(page.error(), playerquery::ErrCursor)) {
    response.Status = "CURSOR_EXPIRED";
  } else if (Is(page.error(), playerquery::ErrCapacity)) {
    response.Status = "BUSY";
  }
  return response;
}

}  // namespace qb::gamehost::execution::observe
