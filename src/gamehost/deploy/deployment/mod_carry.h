// Carrying an instance's committed mods across a game update, at the level
// of files: which paths of the new release the mods may not touch, the
// checks of a candidate path, the streamed copy of one mod file from the
// live install into the candidate (digest computed while it is written),
// the verification of a file left in place, the journal payloads that bind
// a preserve and a seal to one deployment, and the private SteamCMD tool
// stage a protected update installs into before its candidate is moved into
// the mod stage.
//
// Every file of the candidate is reached through the candidate's root
// handle (fs::Dir, opened beneath), so nothing here can write outside the
// staging directory whatever links the new release carries.
//
//   QB_CHECK(protectModTargets(protectedPaths, set));
//   fs::Dir candidate = QB_TRY(fs::Dir::Open(staging));
//   std::uint64_t n = QB_TRY(copyCandidateModFile(ctx, candidate, files, set.Files[0], budget));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/mod_roots.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::deployment {

using ModSet = modmanager::journal::ActualSet;
using ModOwnedFile = modmanager::journal::OwnedFile;

// The largest mod file a preserve reads or verifies: 8 GiB.
inline constexpr std::uint64_t kMaxCarriedModFileBytes = 8589934592ULL;

inline constexpr std::string_view kModPreserveMarkerPrefix = "game-mod-preserve-";
inline constexpr std::string_view kModRootSealPrefix = "game-mod-root-";
inline constexpr std::string_view kModStagePrefix = "game-update-";
inline constexpr std::string_view kModToolStagePrefix = "mod-tool-";
// The component of the game host journal's checkpoints both rows live in.
inline constexpr std::string_view kModCarryComponent = "MAINTENANCE";

// The coded refusals of the mod carry (HasCode matches them).
Error modFileConflict();
Error modPlanStale();
Error modCapabilityUnavailable();

// SHA-256 of the set's JSON encoding, 64 lower-case hex digits; the same
// encoding the mod journal stores and the authorisation signs.
Result<std::string> modSetDigest(const ModSet& set);

// The compact JSON array [instance, release, set digest, staging identity]
// of the preserve marker.
Result<std::string> modPreservePayload(std::string_view instance_id, std::string_view release_id,
                                       std::string_view set_digest, std::string_view staging_identity);
// The compact JSON array [previous roots digest, new roots digest] of the
// seal record, and its strict reading (exactly two valid digests).
Result<std::string> modSealPayload(std::string_view previous, std::string_view sealed);
Result<std::pair<std::string, std::string>> decodeModSealPayload(std::string_view payload);

// MOD_FILE_CONFLICT when a file of the set is, lies below or above one of
// the protected paths (letter case ignored), or is a mutable install file;
// the set's targets checked together as one path tree (MOD_INVALID_INPUT for
// more than 100000 or an invalid path, MOD_FILE_CONFLICT for a clash).
Error protectModTargets(const std::vector<std::string>& protected_paths, const ModSet& set);

// Walks relative ("/" separated) below root one step at a time without
// following links: MOD_FILE_CONFLICT for a link, a non-directory before the
// last step, a last step that is not a regular file, or a step that cannot
// be inspected; a missing step ends the walk successfully.
Error validateCandidateModPath(const fs::Dir& root, std::string_view relative);

// Copies the install-root file from the live install into the candidate
// (parents 0700, the file created exclusively 0700, flushed), within
// available bytes. A file already present (copied before an interruption)
// is verified instead and counts 0 bytes. A failure removes the new file:
// RESOURCE_EXHAUSTED "preserve_mod_files" when the file does not fit the
// budget, MOD_FILE_CONFLICT for any other mismatch or read failure.
Result<std::uint64_t> copyCandidateModFile(const Context& ctx, const fs::Dir& candidate,
                                           modmanager::ports::InstanceFiles& source, const ModOwnedFile& file,
                                           std::uint64_t available);

// Reads at most 8 GiB plus one byte, closes the reader; MOD_FILE_CONFLICT
// (joined with the read, close and context errors) unless the content is at
// most 8 GiB and has the expected digest.
Error verifyCandidateModBytes(const Context& ctx, std::unique_ptr<modmanager::ports::ReadCloser> reader,
                              std::string_view expected_sha256);

// The private SteamCMD stage of an operation: "game-deploy/mod-tool-<op>"
// below the instance's temporary directory.
std::string modSteamStageRelative(std::string_view operation_id);
// The stage lies below the instance's temporary directory, which the
// instance's account writes: each of these works beneath root, the held root
// of the instance's storage, and a link on the way refuses the step.
//
// Removes the tool stage; a missing temporary directory or stage is fine.
Error clearModSteamStage(const fs::Dir& root, const std::string& temporary_dir, std::string_view operation_id);
// Creates the tool stage and its parents (0700) in the temporary directory,
// which must exist, and answers the object identity of the stage made.
Result<std::string> createModSteamStage(const fs::Dir& root, const std::string& temporary_dir,
                                        std::string_view operation_id);
// Moves the filled tool stage into the mod stage, checking that the
// directory object recorded before the run is the one that leaves and the
// one that arrives. A held directory is retried after pauses on clock.
Error secureModSteamCandidate(const Context& ctx, const fs::Dir& root, const std::string& source,
                              const std::string& target, std::string_view expected_identity, const Clock& clock);

}  // namespace qb::gamehost::deployment
