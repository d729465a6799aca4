// Native mod applications with the control server, over the node's own
// authenticated client.
#include "gamehost/execution/mods/mod_native_control.h"

#include "modmanager/domain/errors.h"

namespace qb::gamehost::execution::mods {
namespace {

namespace mdomain = modmanager::domain;
namespace hostcontrol = modmanager::hostcontrol;

// The authenticated client of one call; without a factory, or a client
// that cannot be given back, there is no call.
Result<AuthenticatedClient> openClient(const Context& ctx, const AuthenticatedClientFactory& factory) {
  if (!factory) return Fail(mdomain::CodeCapabilityUnavailable.AsError());
  AuthenticatedClient client = QB_TRY(factory(ctx));
  // Checked once here so that callers can hand Release to ReleaseOnExit without testing it. An
  // error of the factory itself passes through unchanged.
  if (!client.Release) return Fail(mdomain::CodeCapabilityUnavailable.AsError());
  return client;
}

Error errNoClock() { return Error::New("mod native control clock is required"); }

// An epoch that does not convert to 64 bits counts as a mismatch, not as zero. A pair at epoch 2
// matches a binding of the same host at "2" and refuses one at "3".
bool samePair(const InstalledCredentialPair& pair, const mdomain::ID& host, const mdomain::Decimal& epoch) {
  Result<std::uint64_t> value = epoch.Uint64();
  return host.String() == pair.HostID && value && *value == pair.CredentialEpoch;
}

}  // namespace

Result<hostcontrol::NativeRecoveryAuthority> ModNativeControl::Recovery(const Context& ctx,
                                                                        const mdomain::ID& command) const {
  // Tested before a client is taken, so this refusal leaves nothing to release.
  if (Clock == nullptr) return Fail(errNoClock());
  AuthenticatedClient client = QB_TRY(openClient(ctx, Client));
  // Stands directly after the client is opened so that each return below gives it back, the early
  // ones included.
  ReleaseOnExit release(client.Release);
  Result<hostcontrol::NativeRecoveryAuthority> authority =
      hostcontrol::LookupNativeRecovery(ctx, *Clock, client.Client.get(), client.Pair.ControlEndpoint, command);
  // The comparison uses the pair that came with this client. A failed lookup skips it and returns
  // its own error below.
  if (authority && !samePair(client.Pair, authority->Binding.HostID, authority->Binding.CredentialEpoch)) {
    return Fail(mdomain::CodePlanStale.AsError());
  }
  return authority;
}

Error ModNativeControl::Begin(const Context& ctx, const hostcontrol::NativeBeginRequest& request,
                              hostcontrol::NativeBeginResponse& response) const {
  if (Clock == nullptr) return errNoClock();
  AuthenticatedClient client = QB_TRY(openClient(ctx, Client));
  ReleaseOnExit release(client.Release);
  QB_CHECK(hostcontrol::BeginNative(ctx, *Clock, client.Client.get(), client.Pair.ControlEndpoint, request, response));
  // Reached only when the exchange succeeded. By then response is filled, and it stays filled when
  // the binding is refused.
  if (!samePair(client.Pair, response.Binding.HostID, response.Binding.CredentialEpoch)) {
    return mdomain::CodeOperationConflict.AsError();
  }
  return {};
}

Error ModNativeControl::Publish(const Context& ctx, const hostcontrol::NativeApplicationEvent& event,
                                hostcontrol::NativeEventAck& ack) const {
  if (Clock == nullptr) return errNoClock();
  AuthenticatedClient client = QB_TRY(openClient(ctx, Client));
  ReleaseOnExit release(client.Release);
  // Only the host is compared: an event bound to an earlier credential epoch of this host is still
  // sent.
  if (event.Binding.HostID.String() != client.Pair.HostID) {
    // Cleared so that a caller reusing ack does not take an earlier acknowledgement for this
    // event's.
    ack = {};
    return mdomain::CodeNotFound.AsError();
  }
  return hostcontrol::PublishNative(ctx, *Clock, client.Client.get(), client.Pair.ControlEndpoint, event, ack);
}

}  // namespace qb::gamehost::execution::mods
