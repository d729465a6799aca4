// The MUTATE_MODS command: the adapter-declared way of changing one
// instance's mods through the game host's own mod channel. The batch becomes
// one typed mod action of the instance's adapter, run through the primitive
// executor: INSTALL and UPDATE by the channel's install batches, ENABLE,
// DISABLE and REORDER by the journal's load order. The command ends with one
// result carrying an item result per mod and the host's next actual
// snapshot, whose revision advances when at least one item succeeded.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/mods/modchannel/install_batch.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::gamehost::execution {
struct TestModChannelNetwork;
}

namespace qb::gamehost::execution::mods {

// The instance's adapter must declare exactly one mod profile ("mod profile
// is ambiguous" otherwise); the action is the adapter's own for it.
Result<adapter::ModAction> resolveModInstallAction(const adapter::Loaded& loaded, std::string_view operation,
                                                   const std::vector<std::string>& itemIDs);

// The actual snapshot the completion stores: unchanged unless an item
// succeeded; then the stopped instance's entry and the snapshot move to the
// next revision.
Result<ActualSnapshot> nextActualWithModResults(const Context& ctx, Journal& journal,
                                                const std::vector<ItemResult>& items, const Command& command);

// The failed result of a mod command's error that no later run of the same
// command can cure: a next actual revision that does not exist any more
// ("STALE_REVISION", as the dispatch guard reports a revision mismatch) or
// a journal that refuses what it holds ("JOURNAL_CORRUPT"). Left as errors,
// they would end the control session on every delivery of the command.
std::optional<CommandResult> modCommandFailureResult(const Clock& clock, const Command& command, const Error& err);

// Builds the terminal result from the item results and completes the
// execution with it and the next actual snapshot.
Result<CommandResult> completeModMutation(const Context& ctx, Journal& journal, const Clock& clock,
                                          Execution& execution, const std::vector<ItemResult>& items,
                                          const Command& command);

using ModPrimitiveRun = std::function<Error(const Context&, const adapter::ModAction&)>;
// Runs the action through the primitive executor, which routes the MOD
// primitive to run; other operations are ErrPrimitiveUnavailable.
Error executeModPrimitive(const Context& ctx, const adapter::ModAction& action, ModPrimitiveRun run);

// Tests only: a client with the artifact download settings that reaches the
// network's loopback fakes, and no other host, and trusts only its roots.
Result<std::shared_ptr<const http::Client>> testModChannelClient(const TestModChannelNetwork& network);

// Resolves a mod source's signed descriptor through the service API with an
// authenticated client, after refreshing the mod_source trust manifest.
class SignedModSourceResolver final : public modchannel::ModSourceResolver {
 public:
  SignedModSourceResolver(AuthenticatedClientFactory factory, std::optional<trust::Verifier> verifier,
                          const Clock& clock)
      : factory_(std::move(factory)), verifier_(std::move(verifier)), clock_(clock) {}
  Result<trust::ModSource> ResolveModSource(const Context& ctx, std::string_view sourceID) override;

 private:
  AuthenticatedClientFactory factory_;
  std::optional<trust::Verifier> verifier_;
  const Clock& clock_;
};

}  // namespace qb::gamehost::execution::mods
