// What the desktop's Workshop work reaches the node's mod authority with,
// apart from what mod management is built from (mod_management_face.h,
// which includes this): the host's client of the control server's mod
// authority and the command a context carries, and the verification of
// signed materials against the trust floor. It stands with modmanagement/,
// above the assembly: nothing inside the execution includes it.
//
//   auto [session, close] = modexecution::withModExecutionClientSession(modexecution::withFreshModAuthority(ctx));
//   auto authority = QB_TRY(hostAuthority.Current(session, false));
//   close();
#pragma once

#include "gamehost/execution/modmanagement/host_authority.h"
#include "gamehost/execution/modmanagement/release_materials.h"
