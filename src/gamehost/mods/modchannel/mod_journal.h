// The journal side of the game host's own mod channel beyond single items:
// the JSON form of a mod action (the one encoding its fingerprints hash),
// the load order of an instance's mods (ENABLE, DISABLE, REORDER, replayed
// by command) and its projection into configuration values, and the row of
// one mod update batch that every later step proves its phase against.
//
//   auto results = QB_TRY(MutateModLoad(journal, ctx, command, action));
//   QB_CHECK(ApplyModLoadValues(manifest, states, &known));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"

namespace qb::gamehost::modchannel {

using Digest32 = std::array<std::uint8_t, 32>;

// The compact JSON of a mod action: "ID", "Operation", "Profile" (the
// manifest's keys), "ModIDs", in that order; decoding and encoding again
// gives the same bytes.
Result<std::string> encodeModAction(const adapter::ModAction& action);
Result<adapter::ModAction> decodeModAction(std::string_view text);

// ---- load order

// Applies an ENABLE, DISABLE or REORDER action to the instance's states of
// the action's profile in one transaction, and stores the results so that
// the same command gets them again.
Result<std::vector<ItemResult>> MutateModLoad(Journal& journal, const Context& ctx, const Command& command,
                                              const adapter::ModAction& action);

// Sets the configuration field of every load-bound profile to the enabled
// mods of that profile in load order, joined by ",".
Error ApplyModLoadValues(const adapter::Manifest& manifest, const std::vector<ModState>& states,
                         std::map<std::string, json::Value>* known);

// The lower-case hex SHA-256 of a state's stored JSON.
Result<std::string> modStateDigest(const ModState& state);

// ---- update batch journal

inline constexpr std::string_view kBatchApplying = "APPLYING";
inline constexpr std::string_view kBatchRollingBack = "ROLLING_BACK";
inline constexpr std::string_view kBatchSucceeded = "SUCCEEDED";
inline constexpr std::string_view kBatchRolledBack = "ROLLED_BACK";

struct ModUpdateBatch {
  std::string CommandID;
  std::string InstanceID;
  std::string Phase;
  adapter::ModAction Action;
  std::vector<ItemResult> Items;
  std::string Binding;  // the lifecycle binding bytes (base64 in the JSON)
};

Result<std::string> encodeModUpdateBatch(const ModUpdateBatch& batch);
Result<Digest32> modUpdateFingerprint(const ModUpdateBatch& batch);

struct FoundModUpdateBatch {
  ModUpdateBatch Batch;
  bool Found = false;
};
Result<FoundModUpdateBatch> modUpdateBatch(Journal& journal, const Context& ctx, std::string_view commandID,
                                           const Digest32& expected);
// Inserts the batch or moves its pending row to the record's phase; a final
// row or one of another fingerprint is never overwritten (ErrJournalCorrupt).
Error putModUpdateBatch(Journal& journal, const Context& ctx, const ModUpdateBatch& batch,
                        const Digest32& fingerprint);
// A pending batch of the instance owned by another command is
// ErrJournalCorrupt.
Error checkModBatchOwner(Journal& journal, const Context& ctx, std::string_view instanceID,
                         std::string_view commandID);
// Whether the command owns a batch row of any phase.
Result<bool> modBatchRetainsFiles(Journal& journal, const Context& ctx, std::string_view commandID);

// What a command that runs again is told of its stored update batch.
struct ModUpdateRecovery {
  adapter::ModAction Action;
  std::string Binding;
  std::string Phase;
};
struct FoundModUpdateRecovery {
  ModUpdateRecovery Recovery;
  bool Found = false;
};
Result<FoundModUpdateRecovery> ModUpdateRecoveryFor(Journal& journal, const Context& ctx, std::string_view commandID,
                                                    std::string_view instanceID);
// Inside a running batch: it is APPLYING with a binding, owned by the
// command, and every item is COMMITTED for the instance.
Error CheckModUpdateValidation(Journal& journal, const Context& ctx, std::string_view commandID,
                               std::string_view instanceID);

}  // namespace qb::gamehost::modchannel
