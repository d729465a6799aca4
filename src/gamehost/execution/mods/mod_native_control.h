// The control server's side of native mod applications (the mods applied
// around one game run): registering an application before a start,
// delivering its events, and the authority of a native recovery command.
// Every call takes its own authenticated client and releases it before it
// returns; answers bound to another host or credential epoch are refused.
//
//   ModNativeControl control{std::move(client_factory), &clock};
//   QB_CHECK(control.Begin(ctx, request, response));
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/execution/core/adapter_source.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/native.h"

namespace qb::gamehost::execution::mods {

class ModNativeControl {
 public:
  AuthenticatedClientFactory Client;
  // Required: the exchanges are bounded on it; without it every call refuses
  // with "mod native control clock is required". Must outlive the control.
  const qb::Clock* Clock = nullptr;

  // MOD_PLAN_STALE (and no authority) for an authority of another host or
  // credential epoch.
  Result<modmanager::hostcontrol::NativeRecoveryAuthority> Recovery(const Context& ctx,
                                                                    const modmanager::domain::ID& command) const;
  // MOD_OPERATION_CONFLICT, with the answer kept in response, for an answer
  // bound to another host or credential epoch.
  Error Begin(const Context& ctx, const modmanager::hostcontrol::NativeBeginRequest& request,
              modmanager::hostcontrol::NativeBeginResponse& response) const;
  // MOD_NOT_FOUND, and nothing sent, for an event bound to another host.
  Error Publish(const Context& ctx, const modmanager::hostcontrol::NativeApplicationEvent& event,
                modmanager::hostcontrol::NativeEventAck& ack) const;
};

}  // namespace qb::gamehost::execution::mods
