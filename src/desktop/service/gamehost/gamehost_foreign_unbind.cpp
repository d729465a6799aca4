/*
 * Serves two requests about a node that is bound to an owner other than the caller's current
 * profile: one shows who holds it, the other releases it. Both check the caller against the
 * foreground session and its profile, then load the installed credential pair and call the control
 * endpoint with the node's own client. The unbind stores an idempotency key, asks the service to
 * unbind, resets the local binding and deletes the key last, so a failure on the way leaves the
 * key for the next attempt. Errors become IPC answers in one place, ipcForeignBindingError.
 */
#include "desktop/service/gamehost/gamehost_foreign_unbind.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/uuid/uuid.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_runtime_owned.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
// Applied by send to each exchange separately, not to a whole request.
constexpr Duration kForeignRequestTimeout = 15s;

// Answer to the self description request. The host id, binding state and owner mask are checked by
// foreignBindingSummary; the display name is passed on as it came and may be empty.
struct foreignSelfDescriptionWire {
  std::string HostID;
  std::string DisplayName;
  std::string OwnerEmailMask;
  std::string BindingState;
};
QB_JSON_FIELDS(foreignSelfDescriptionWire, field("host_id", &foreignSelfDescriptionWire::HostID),
               field("display_name", &foreignSelfDescriptionWire::DisplayName),
               field("owner_email_mask", &foreignSelfDescriptionWire::OwnerEmailMask),
               field("binding_state", &foreignSelfDescriptionWire::BindingState));

// Body of the unbind request, written as a JSON object with the single member idempotency_key.
struct foreignSelfUnbindRequestWire {
  std::string IdempotencyKey;
};
QB_JSON_FIELDS(foreignSelfUnbindRequestWire, field("idempotency_key", &foreignSelfUnbindRequestWire::IdempotencyKey));

// Answer to the unbind request; both members must match before the unbind counts as done.
struct foreignSelfUnbindResultWire {
  std::string HostID;
  std::string State;
};
QB_JSON_FIELDS(foreignSelfUnbindResultWire, field("host_id", &foreignSelfUnbindResultWire::HostID),
               field("state", &foreignSelfUnbindResultWire::State));

// One JSON value from the first 16384 bytes of body; unknown members are
// ignored, anything after the value is refused as not this node's answer.
template <typename T>
Result<T> decodeForeign(std::string_view body) {
  // A longer body is cut, not refused for its length: a value that runs past the limit arrives
  // incomplete and fails to parse.
  Result<T> v = json::Unmarshal<T>(body.substr(0, kForeignResponseLimit), json::DecodeOptions::Lenient());
  // Only trailing data is turned into an authorization error. Other decoding errors are returned
  // unchanged.
  if (!v && Is(v.error(), json::ErrTrailingData)) return Fail(ErrIdentityAuthorization);
  return v;
}


// Sends one request under its own time limit. The response is kept in a local so that cancel runs
// on success and failure alike before it is returned.
Result<http::Response> send(const Context& ctx, const http::Client& client, http::Request request) {
  // Real time: it bounds one HTTPS exchange on the network.
  auto [limited, cancel] = WithTimeout(ctx, kForeignRequestTimeout);
  Result<http::Response> response = client.Do(limited, request);
  cancel();
  return response;
}

// The correlation id is raw bytes; the log gets it as hex, two digits per byte.
std::string correlationOf(const ipc::Envelope& request) { return encoding::HexEncode(request.CorrelationID); }

}  // namespace

Result<std::string> foreignControlEndpoint(std::string_view path, const gamehost::InstalledCredentialPair& pair) {
  const std::string_view endpoint = pair.ControlEndpoint;
  const std::size_t scheme = endpoint.find("://");
  // Position 0 means that nothing stands before the separator, as in ://host, which is no more a
  // URL than a text without it.
  if (scheme == std::string_view::npos || scheme == 0) {
    return Fail(Error::New("game host control endpoint is not a URL"));
  }
  std::string_view rest = endpoint.substr(scheme + 3);
  // With no slash, question mark or hash, find_first_of gives npos and substr takes the whole
  // rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const bool plain = !authority.empty() && std::ranges::all_of(authority, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '@' && c != '\\';
  });
  if (!plain) return Fail(Error::New("game host control endpoint has no plain host"));
  return "https://" + std::string(authority) + std::string(path);
}

// Makes one version 7 UUID in its text form. The generator gets a clock frozen at now, which is
// enough because it lives for a single id.
Result<std::string> newSelfUnbindIdempotencyKey(Time now, crypto::RandomSource& random) {
  uuid::V7Generator generator([now] { return now; }, random);
  uuid::UUID id = QB_TRY(generator.New());
  return id.String();
}

// Decides whether a stored key can be used again; ensureSelfUnbindKey replaces a text that fails
// here.
bool validSelfUnbindKey(std::string_view text) { return uuid::ValidCanonicalV7(text); }

// Maps an error to its answer by the first group that matches, so the order counts. A joined error
// is matched by its parts: a key that could not be loaded carries ErrIdentityAuthorization beside
// its cause and is answered as not authorized. Whatever matches no group, such as a rejection with
// status 500, is answered as unavailable.
ipc::Envelope ipcForeignBindingError(const Error& err) {
  if (Is(err, ErrIdentityNotFound) || Is(err, ErrIdentityAuthorization) || Is(err, ErrIdentityRequiresRegistration)) {
    return errorEnvelope(ipc::ErrorAuthorization, "GAME_HOST_FOREIGN_BINDING_NOT_AUTHORIZED", "error.authorization",
                         false);
  }
  if (Is(err, gamehost::ErrSequenceConflict) || Is(err, gamehost::ErrCredentialEpoch) || Is(err, ErrLocalBindingBusy)) {
    return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_FOREIGN_UNBIND_CONFLICT", "error.conflict", true);
  }
  if (Is(err, ErrForeignBindingNotApplicable)) {
    return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_FOREIGN_UNBIND_NOT_APPLICABLE",
                         "error.game_host_foreign_unbind_not_applicable", false);
  }
  // Kept apart from the other conflicts because the user can act on it: the same request sent
  // again with the confirmation may go on to the local reset.
  if (Is(err, ErrForeignBindingIndeterminate)) {
    return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_FOREIGN_UNBIND_INDETERMINATE",
                         "error.game_host_foreign_unbind_indeterminate", true);
  }
  return errorEnvelope(ipc::ErrorUnavailable, "GAME_HOST_FOREIGN_BINDING_UNAVAILABLE",
                       "error.game_host_foreign_binding_unavailable", true);
}

// Loads the node's authentication key through the reference in the pair and builds a client from
// both. A key that is absent or has the wrong size counts as lacking authorization, while a
// failure to build the client is passed on unchanged.
Result<std::unique_ptr<LocalGameHostHTTPClient>> foreignNodeClient(const Context& ctx,
                                                                   const gamehost::InstalledCredentialPair& pair,
                                                                   SecretStore& secrets, const Clock& clock) {
  Result<crypto::SecretBytes> key =
      secrets.Load(ctx, pair.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose);
  // Joined rather than replaced, so that callers can match the authorization error and the cause
  // is still there.
  if (!key) return Fail(Join(ErrIdentityAuthorization, key.error()));
  if (key->size() != 64) return Fail(ErrIdentityAuthorization);  // the loaded value is wiped with key
  Result<LocalGameHostHTTPClient> client = newLocalGameHostHTTPClient(key->view(), pair, clock);
  if (!client) return Fail(client.error());
  return std::make_unique<LocalGameHostHTTPClient>(std::move(*client));
}

// Asks the service who owns this node, using the node's own credentials, and returns the few facts
// the user is shown. The owner's address is taken from the answer's masked member.
Result<ipc::ForeignBindingSummary> foreignBindingSummary(const Context& ctx, const http::Client& client,
                                                         const gamehost::InstalledCredentialPair& pair,
                                                         const gamehost::NodeIdentity& identity) {
  const std::string url = QB_TRY(foreignControlEndpoint(kSelfDescriptionPath, pair));
  http::Response response = QB_TRY(send(ctx, client, http::Request{.method = "GET", .url = url}));
  // A 401 or 403 gets no special meaning here, unlike in the unbind: each status other than 200 is
  // a plain error.
  if (response.status != 200) return Fail(Errorf("self description rejected with status %d", response.status));
  foreignSelfDescriptionWire wire = QB_TRY(decodeForeign<foreignSelfDescriptionWire>(response.body));
  // The answer must be about this host, must say it is bound and must name an owner. Otherwise the
  // user would be asked to decide on a binding that was not shown to be theirs to see.
  if (wire.HostID != identity.HostID || wire.BindingState != "BOUND" || wire.OwnerEmailMask.empty()) {
    return Fail(ErrIdentityAuthorization);
  }
  return ipc::ForeignBindingSummary{
      .HostID = wire.HostID, .DisplayName = wire.DisplayName, .OwnerEmailMask = wire.OwnerEmailMask};
}

// Asks the service to release the node under the given idempotency key. An empty error means that
// the service confirmed the unbind; ErrForeignBindingIndeterminate means that it refused the
// credentials, which leaves the state of the binding open.
Error requestForeignSelfUnbind(const Context& ctx, const http::Client& client,
                               const gamehost::InstalledCredentialPair& pair, std::string_view key) {
  const std::string url = QB_TRY(foreignControlEndpoint(kSelfUnbindPath, pair));
  http::Request request{.method = "POST", .url = url};
  request.headers.Set("Content-Type", "application/json");
  request.body = QB_TRY(json::Marshal(foreignSelfUnbindRequestWire{.IdempotencyKey = std::string(key)}));
  http::Response response = QB_TRY(send(ctx, client, std::move(request)));
  // A refusal of the credentials may mean that the binding is already gone, for instance after an
  // earlier unbind whose answer was lost, or that it still stands. The two cannot be told apart
  // from here, so the decision is left to the user's confirmation.
  if (response.status == 401 || response.status == 403) return ErrForeignBindingIndeterminate;
  if (response.status != 200) return Errorf("self unbind rejected with status %d", response.status);
  foreignSelfUnbindResultWire result = QB_TRY(decodeForeign<foreignSelfUnbindResultWire>(response.body));
  // Status 200 is not enough: the answer must name the pair's host and the state UNBOUND, or the
  // local reset would follow an unbind that did not happen.
  if (result.HostID != pair.HostID || result.State != "UNBOUND") return ErrIdentityAuthorization;
  return {};
}

// Returns the key of an unfinished unbind, or makes and stores a new one. Reusing it lets an
// attempt after a crash or a lost answer go out as the same request instead of as a second one.
Result<std::string> ensureSelfUnbindKey(const Context& ctx, SecretStore& secrets, std::string_view installationID,
                                        const Clock& clock, crypto::RandomSource& random) {
  const std::string id = secretReference(installationID, kSelfUnbindPendingPurpose);
  // Both a failed load and a stored text that is not a valid key fall through to a new key, which
  // is saved under the same reference.
  if (Result<crypto::SecretBytes> stored = secrets.Load(ctx, id, kSelfUnbindPendingPurpose); stored) {
    std::string text(stored->text());
    if (validSelfUnbindKey(text)) return text;
  }
  std::string key = QB_TRY(newSelfUnbindIdempotencyKey(clock.Now(), random));
  // Saved before it is returned, so no request goes out under a key that a restart would forget.
  // If saving fails, the unbind stops here.
  QB_CHECK(secrets.Save(ctx, id, kSelfUnbindPendingPurpose, encoding::AsBytes(key)));
  return key;
}

// ---- the runtime in its role

namespace {

// Presents the control role and its runtime as the narrow interface the requests use: identity,
// installed pair, client and local reset.
class runtimeForeignBinding final : public ForeignBindingRuntime {
 public:
  // Keeps the node for as long as the role lives.
  explicit runtimeForeignBinding(std::shared_ptr<LocalGameHostControlRole> node)
      : owned_(std::move(node)), node_(*owned_), runtime_(node_.Core()) {}
  gamehost::NodeIdentity Identity() override { return runtime_.Identity(); }
  Result<gamehost::InstalledCredentialPair> InstalledPair(const Context& ctx) override {
    return gamehost::LoadInstalledCredentialPair(runtime_.Journal(), ctx);
  }
  Result<std::unique_ptr<LocalGameHostHTTPClient>> NodeClient(const Context& ctx,
                                                              const gamehost::InstalledCredentialPair& pair) override {
    return foreignNodeClient(ctx, pair, runtime_.Secrets(), runtime_.clock());
  }
  Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx, const ResetLocalBindingRequest& request) override {
    return node_.ResetLocalBinding(ctx, request);
  }

 private:
  // Declared first because members are initialised in this order: node_ refers into the object
  // held here, and runtime_ is obtained from node_.
  std::shared_ptr<LocalGameHostControlRole> owned_;
  LocalGameHostControlRole& node_;
  LocalGameHostRuntime& runtime_;
};

}  // namespace

// Builds the requests over a running node. The options carry the role only as a raw pointer, so
// the returned pointer also has to keep the role alive.
Result<std::shared_ptr<GameHostForeignBinding>> NewLocalGameHostForeignBinding(
    std::shared_ptr<StateActor> state, std::shared_ptr<IPCIdentities> identities,
    std::shared_ptr<LocalGameHostControlRole> node, std::shared_ptr<SecretStore> secrets, log::Logger logger) {
  if (!node) return Fail(Error::New("local game host runtime is required"));
  // Taken before node is moved into the role below, after which node is null. The reference stays
  // good because the role keeps the node.
  const Clock& clock = node->Core().clock();
  // The role holds the node; the requests end before both.
  std::shared_ptr<ForeignBindingRuntime> role = std::make_shared<runtimeForeignBinding>(std::move(node));
  std::unique_ptr<GameHostForeignBinding> foreign =
      QB_TRY(NewGameHostForeignBinding({.state = std::move(state),
                                        .identities = std::move(identities),
                                        .runtime = role.get(),
                                        .secrets = std::move(secrets),
                                        .clock = &clock,
                                        .logger = std::move(logger)}));
  // Ties the role to the returned object. Without this the role would end with this function and
  // leave the raw pointer in the options dangling.
  return OwnedWith(std::move(role), std::move(foreign));
}

// ---- the requests

GameHostForeignBinding::GameHostForeignBinding(GameHostForeignBindingOptions options)
    : options_(std::move(options)),
      random_(options_.random ? *options_.random : crypto::SystemRandom()),
      clock_(RequiredClock(options_.clock, "local game host foreign binding")) {}

// Refuses a missing state actor or clock with an error, so the constructor's own clock requirement
// is not reached with a null one. The other parts are not checked here; the handlers ask
// attached() before they use them.
Result<std::unique_ptr<GameHostForeignBinding>> NewGameHostForeignBinding(GameHostForeignBindingOptions options) {
  if (!options.state) return Fail(Error::New("state actor is required"));
  if (options.clock == nullptr) return Fail(Error::New("local game host foreign binding clock is required"));
  return std::make_unique<GameHostForeignBinding>(std::move(options));
}

// Checks the caller and tells whether the node is bound to someone else. The first value is true
// for a foreign binding; the second is a snapshot of the identity, on which the rest of the
// request works.
Result<std::pair<bool, gamehost::NodeIdentity>> GameHostForeignBinding::foreignBlockedIdentity(
    const Context& ctx, const std::string& callerSID) {
  std::string foreground, profileID;
  {
    // Both values are copied under one lock, so the session and the profile belong together. The
    // lock ends with this block and is not held during the profile lookup.
    StateActorReadLock lock(*options_.state);
    foreground = lock.ForegroundSID();
    profileID = lock.ControlProfileID();
  }
  // The empty session is tested first, since an empty caller would otherwise equal it. SIDs are
  // compared without regard to ASCII case.
  if (foreground.empty() || !encoding::EqualFoldASCII(callerSID, foreground) ||
      profileID.empty()) {
    return Fail(ErrIdentityAuthorization);
  }
  DeviceIdentity profile = QB_TRY(options_.identities->OwnedProfile(ctx, callerSID, profileID));
  gamehost::NodeIdentity identity = options_.runtime->Identity();
  // Either difference is enough: a node bound to prof-1 of acct-1 is foreign to prof-2 of acct-1,
  // and also to prof-1 of another account. An unbound node is never foreign, whatever owner fields
  // it still carries.
  const bool foreign = identity.BindingState == gamehost::NodeBound &&
                       (identity.OwnerProfileID != profile.ProfileID || identity.OwnerAccountID != profile.AccountID);
  return std::pair{foreign, std::move(identity)};
}

// Answers with the owner's summary when the binding is foreign. When it is not, the service is not
// contacted and the answer is a successful one with an empty summary, so the caller has to look at
// the content and not only at the status.
ipc::Envelope GameHostForeignBinding::HandleGetForeignBindingSummary(const Context& ctx, const std::string& callerSID,
                                                                     const ipc::Envelope& request) {
  if (Error err = ipc::UnmarshalGetForeignBindingSummaryRequest(request.Payload)) {
    return requestInvalid("GAME_HOST_FOREIGN_SUMMARY_INVALID");
  }
  if (!attached()) return operationNotReady();
  auto blocked = foreignBlockedIdentity(ctx, callerSID);
  if (!blocked) return ipcForeignBindingError(blocked.error());
  ipc::ForeignBindingSummary summary;
  if (blocked->first) {
    // The steps run in a lambda so that QB_TRY leaves only the lambda, and a failure in one of
    // them still reaches the log line and the mapping below.
    Result<ipc::ForeignBindingSummary> read = [&]() -> Result<ipc::ForeignBindingSummary> {
      gamehost::InstalledCredentialPair pair = QB_TRY(options_.runtime->InstalledPair(ctx));
      std::unique_ptr<LocalGameHostHTTPClient> client = QB_TRY(options_.runtime->NodeClient(ctx, pair));
      return foreignBindingSummary(ctx, client->Client, pair, blocked->second);
    }();
    if (!read) {
      options_.logger.Warn("本机跨账号绑定摘要读取失败", {{"event_name", "local_host_foreign_summary"},
                                                         {"error", "unavailable"},
                                                         {"correlation_id", correlationOf(request)}});
      return ipcForeignBindingError(read.error());
    }
    summary = std::move(*read);
  }
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::responsePayloadField(ipc::OperationGetForeignBindingSummary);
  response.Payload = ipc::MarshalForeignBindingSummary(summary);
  return response;
}

// Releases the node from its foreign owner, first at the service and then locally. In the other
// order the node could lose its local binding while the service still held it as bound.
ipc::Envelope GameHostForeignBinding::HandleUnbindForeignLocalGameHost(const Context& ctx,
                                                                       const std::string& callerSID,
                                                                       const ipc::Envelope& request) {
  // Two different questions: the Result tells whether the payload could be read, and the value
  // inside tells whether the user confirmed a forced reset.
  Result<bool> confirmed = ipc::UnmarshalUnbindForeignLocalGameHostRequest(request.Payload);
  if (!confirmed) return requestInvalid("GAME_HOST_FOREIGN_UNBIND_INVALID");
  if (!attached()) return operationNotReady();
  const std::string correlation = correlationOf(request);
  auto blocked = foreignBlockedIdentity(ctx, callerSID);
  if (!blocked) return ipcForeignBindingError(blocked.error());
  // Also the answer to a repeat after a finished unbind, since an unbound node is not foreign.
  if (!blocked->first) return ipcForeignBindingError(ErrForeignBindingNotApplicable);
  const gamehost::NodeIdentity& identity = blocked->second;

  // Held to the end, from the key to its deletion. Two requests at once could otherwise make two
  // keys, or one could delete the key that the other is still using.
  sync::MutexLock lock(foreignUnbind_);
  Result<std::string> key =
      ensureSelfUnbindKey(ctx, *options_.secrets, identity.InstallationID, clock_, random_);
  if (!key) return ipcForeignBindingError(key.error());
  Error unbind = [&]() -> Error {
    gamehost::InstalledCredentialPair pair = QB_TRY(options_.runtime->InstalledPair(ctx));
    std::unique_ptr<LocalGameHostHTTPClient> client = QB_TRY(options_.runtime->NodeClient(ctx, pair));
    return requestForeignSelfUnbind(ctx, client->Client, pair, *key);
  }();
  if (unbind) {
    // The confirmation overrides only the indeterminate answer. A timeout or a status 500 ends the
    // request even when confirmed, and the stored key remains for the next attempt.
    if (Is(unbind, ErrForeignBindingIndeterminate) && *confirmed) {
      options_.logger.Warn("跨账号解绑经用户确认强制复位本机", {{"event_name", "local_host_foreign_unbind"},
                                                             {"stage", "control_unbind"},
                                                             {"forced", true},
                                                             {"correlation_id", correlation}});
    } else {
      options_.logger.Warn("本机跨账号解绑服务端撤权失败", {{"event_name", "local_host_foreign_unbind"},
                                                           {"stage", "control_unbind"},
                                                           {"forced", *confirmed},
                                                           {"correlation_id", correlation}});
      return ipcForeignBindingError(unbind);
    }
  }

  // Names the owner and host from the snapshot that was checked above. The expected revision is
  // one past the snapshot's credential epoch: epoch 4 gives 5.
  Result<gamehost::NodeIdentity> reset = options_.runtime->ResetLocalBinding(
      ctx, ResetLocalBindingRequest{.AccountID = identity.OwnerAccountID,
                                    .ProfileID = identity.OwnerProfileID,
                                    .HostID = identity.HostID,
                                    .ExpectedBoundRevision = identity.CredentialEpoch + 1});
  // By now the service has released the node or the user has forced the reset. The key is not
  // deleted on this path, so a repeated request goes out under the same one.
  if (!reset) {
    std::string stage = localBindingResetStage(reset.error());
    // Null when the error carries no runtime failure; the log then gets an empty operation.
    const auto* failure = As<gamehost::runtime::Failure>(reset.error());
    options_.logger.Warn("本机跨账号解绑复位失败", {{"event_name", "local_host_foreign_unbind"},
                                                   {"stage", stage.empty() ? std::string("unknown") : stage},
                                                   {"runtime_operation", failure ? failure->Operation : std::string()},
                                                   {"correlation_id", correlation}});
    return ipcForeignBindingError(reset.error());
  }
  // The binding is already reset at this point, so a key that cannot be deleted is only logged and
  // the request still succeeds.
  if (Error err = options_.secrets->Delete(ctx, secretReference(identity.InstallationID, kSelfUnbindPendingPurpose))) {
    options_.logger.Warn("跨账号解绑暂存键清除失败", {{"event_name", "local_host_foreign_unbind"},
                                                     {"stage", "cleanup"},
                                                     {"correlation_id", correlation}});
  }
  options_.logger.Info("本机跨账号解绑完成", {{"event_name", "local_host_foreign_unbind"},
                                             {"stage", "completed"},
                                             {"correlation_id", correlation}});
  // Success carries no payload; the status is the whole answer.
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  return response;
}

}  // namespace qb::desktop::service
