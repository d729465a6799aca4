// Whether a game update may deploy a new release into an instance that has
// mods of the mod manager: the instance's committed set goes to the control
// server, whose signed proof must be for this host, epochs, scope and build,
// and whose integration must still serve every installed package on the
// new build through sources that are authorised and allow downloads. Only
// then is the scope's trust watermark raised; nothing is written before.
//
//   ModGameUpdateParts parts{
//       .Authorization = [&](const Context& c, const Command& cmd, const GameReleaseV1& r, const ModSet& s) {
//         return authorizeGameUpdate(c, authority, journal, verifier, cmd, r, s);
//       },
//       .Files = files, .Platform = platform};  // among mod management's parts
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/modexecution/host_authority.h"
#include "modmanager/integration/integration.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::modexecution {

// The target of the new release: its game on the dedicated runtime, the
// operating system of its platform, amd64 and its build (the upstream
// build ID, else its version ID). MOD_CAPABILITY_UNAVAILABLE for a platform
// other than windows-amd64, linux-amd64 and ubuntu-amd64.
Result<mm::integration::Target> gameUpdateTarget(const distribution::GameReleaseV1& release);

Error authorizeGameUpdate(const Context& ctx, const ModHostAuthority& authority, mm::journal::Journal& store,
                          const mm::signing::Verifier& verifier, const Command& command,
                          const distribution::GameReleaseV1& release, const mm::journal::ActualSet& set);

}  // namespace qb::gamehost::modexecution
