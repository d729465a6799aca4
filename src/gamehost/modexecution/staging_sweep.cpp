// The staging sweep, run at start-up after the mod operations an earlier
// run left open were settled.
#include "gamehost/modexecution/staging_sweep.h"

#include "base/fs/dir_batches.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/staging/staging.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

namespace {

// The parent is read this many names at a time, so a host with very many
// instances never holds the whole listing.
constexpr std::size_t kSweepBatch = 64;

Error writeFailed() { return mm::domain::CodeWriteFailed.AsError(); }

}  // namespace

Error SweepStaging(const Context& ctx, mm::journal::Journal& journal, const std::string& path,
                   const OpenInstanceStage& openStage) {
  if (!openStage) return writeFailed();
  auto parent = fs::Dir::Open(path);
  if (!parent) return writeFailed();
  auto listing = fs::DirBatches::Open(*parent);
  if (!listing) return writeFailed();
  // Per-instance failures are remembered as one MOD_WRITE_FAILED; a failure
  // that ends the sweep is that same code, a cancellation its cause joined
  // to what failed before.
  bool failed = false;
  for (;;) {
    auto batch = listing->Next(kSweepBatch);
    if (!batch) return writeFailed();
    if (batch->empty()) return failed ? writeFailed() : Error();
    for (const fs::DirEntry& entry : *batch) {
      if (ctx.Err()) return failed ? Join(writeFailed(), Cause(ctx)) : Cause(ctx);
      // A link is never followed: only a real folder named by an instance
      // ID is an instance's stage.
      if (entry.type != fs::FileType::Directory) continue;
      const mm::domain::ID instance{entry.name};
      if (instance.Validate()) continue;
      Result<bool> allowed = journal.TerminalStagingAllowed(ctx, instance);
      if (!allowed) return writeFailed();
      if (!*allowed) continue;
      Result<fs::Dir> stage = openStage(ctx, instance);
      if (!stage) {
        failed = true;
        continue;
      }
      if (mm::executor::staging::SweepTerminal(ctx, *stage).Err) failed = true;
    }
  }
}

}  // namespace qb::gamehost::modexecution
