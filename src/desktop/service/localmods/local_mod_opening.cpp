// The opening of the mod manager's state below the game host root.
#include <memory>

#include "desktop/service/localmods/local_mod_management.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

namespace {

// This node holds no signed mod trust documents: every key lookup is
// refused, so no mod plan signature verifies.
class unavailableModTrust final : public mm::ports::ModTrust {
 public:
  Result<mm::ports::ModTrustRecord> LookupModTrust(const Context&, const mm::ports::ModTrustQuery&) const override {
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  }
};

}  // namespace

Result<OpenedLocalModManagement> OpenLocalModManagement(const Context& ctx,
                                                        const gamehost::DirectoryLayout& serviceLayout) {
  const std::string gameHostRoot = serviceLayout.RootIdentity().first;
  const std::string base = gameHostRoot + "/state";
  // The mod state is set up only inside the game host's own, checked tree.
  if (Error err = serviceLayout.VerifyManagedPath(ctx, base); err) {
    return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), err));
  }
  const std::string root = QB_TRY(mm::executor::ensureModPrivateDirectory(ctx, base, "modmanager", false));
  const std::string db = QB_TRY(mm::executor::ensureModPrivateDirectory(ctx, root, "db", true));
  auto opened = mm::journal::Journal::Open(ctx, db);
  if (!opened) return Fail(Wrap(opened.error(), "open mod journal: %w"));
  auto journal = std::make_shared<mm::journal::Journal>(std::move(*opened));

  LocalModManagementOptions options;
  options.Scope = "PRODUCTION";
  options.Features.Management = true;
  options.Journal = journal.get();
  options.Trust = std::make_shared<unavailableModTrust>();
  // Disk space for a commit is not reserved by this node: a commit that
  // reaches its reservation is refused.
  options.Reserve = [](const Context&, const mm::domain::ID&, std::uint64_t) -> Result<std::function<void()>> {
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  };
  OpenedLocalModManagement out;
  out.Options.push_back(std::move(options));
  out.Close = [journal] { return journal->Close(); };
  return out;
}

}  // namespace qb::desktop::service
