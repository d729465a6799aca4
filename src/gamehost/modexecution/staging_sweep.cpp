// The staging sweep, run at start-up after the mod operations an earlier
// run left open were settled.
#include "gamehost/modexecution/staging_sweep.h"

#include "base/fs/dir_batches.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/persistence/journal/terminal_staging.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

namespace {

Error writeFailed() { return mm::domain::CodeWriteFailed.AsError(); }

}  // namespace

Error SweepStaging(const Context& ctx, mm::journal::Journal& journal, const fs::Dir& parent,
                   const OpenInstanceStage& openStage) {
  if (!openStage || !parent.valid()) return writeFailed();
  // Per-instance failures are remembered as one MOD_WRITE_FAILED; a failure
  // that ends the sweep is that same code, a cancellation its cause joined
  // to what failed before. The parent is read in the terminal sweep's
  // batches, so a host with very many instances never holds the whole
  // listing.
  bool failed = false;
  Error ended;
  const Error listed = fs::ForEachEntry(parent, mm::executor::staging::kSweepBatch, [&](const fs::DirEntry& entry) {
    if (ctx.Err()) {
      ended = failed ? Join(writeFailed(), Cause(ctx)) : Cause(ctx);
      return false;
    }
    // A link is never followed: only a real folder named by an instance
    // ID is an instance's stage.
    if (entry.type != fs::FileType::Directory) return true;
    const mm::domain::ID instance{entry.name};
    if (instance.Validate()) return true;
    Result<bool> allowed = mm::journal::TerminalStagingAllowed(journal, ctx, instance);
    if (!allowed) {
      ended = writeFailed();
      return false;
    }
    if (!*allowed) return true;
    Result<fs::Dir> stage = openStage(ctx, parent, instance);
    if (!stage || mm::executor::staging::SweepTerminal(ctx, *stage).Err) failed = true;
    return true;
  });
  if (ended) return ended;
  if (listed || failed) return writeFailed();
  return {};
}

}  // namespace qb::gamehost::modexecution
