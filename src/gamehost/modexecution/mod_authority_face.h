// What the desktop's Workshop work reaches the node's mod authority with,
// apart from what mod management is built from (mod_management_face.h,
// which includes this): the host's client of the control server's mod
// authority and the command a context carries, and the verification of
// signed materials against the trust floor. It stands with the rest of
// modexecution, a floor above the execution: nothing inside the execution
// includes it.
//
//   auto [session, close] = modexecution::withModExecutionClientSession(modexecution::withFreshModAuthority(ctx));
//   auto authority = QB_TRY(hostAuthority.Current(session, false));
//   close();
#pragma once

#include "gamehost/modexecution/host_authority.h"
#include "gamehost/modexecution/release_materials.h"
