// What the desktop builds the node's mod management from and drives it
// with, in one place: the handler's assembly over the assembly's
// ModManagementFace (desktop_faces.h), the host's client of the control
// server's mod authority and the verification of signed materials
// (mod_authority_face.h, which is all the Workshop work needs), the release
// runtime, the sweep of leftover stages, the mods road's control of native
// applications and an instance's mod storage with its start-up files. It
// stands with the rest of modexecution, a floor above the execution:
// nothing inside the execution includes it.
//
//   auto mods = QB_TRY(modexecution::NewHandler(ctx, assembly.DesktopModManagement(), &journal, authority, options));
#pragma once

#include "gamehost/execution/desktop_faces.h"
#include "gamehost/modexecution/mod_authority_face.h"
#include "gamehost/modexecution/handler_assembly.h"
#include "gamehost/modexecution/release_runtime.h"
#include "gamehost/modexecution/staging_sweep.h"
#include "gamehost/execution/mods/mod_native_control.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/execution/modstorage/mod_startup.h"
