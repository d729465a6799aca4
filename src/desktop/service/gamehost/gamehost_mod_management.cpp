// Local mod management of the game host: the mod journal and the handler.
#include "desktop/service/gamehost/gamehost_mod_management.h"

#include <filesystem>

#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "modmanager/domain/errors.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

namespace {

// The node has no signed mod trust documents yet: every key lookup is
// refused, so no mod plan signature verifies.
class unavailableModTrust final : public modmanager::ports::ModTrust {
 public:
  Result<modmanager::ports::ModTrustRecord> LookupModTrust(const Context&,
                                                           const modmanager::ports::ModTrustQuery&) const override {
    return Fail(modmanager::domain::CodeCapabilityUnavailable.AsError());
  }
};

}  // namespace

localModManagement::~localModManagement() {
  mods_.reset();
  if (journal_) (void)journal_->Close();
}

Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx,
                                                                       LocalGameHostRuntime& runtime,
                                                                       gamehost::execution::Assembly& assembly,
                                                                       LocalModManagementOptions options) {
  const std::string journalPath = QB_TRY(runtime.ServiceLayout().JournalLocation(ctx));
  const std::string dir = (std::filesystem::path(journalPath).parent_path() / "mods").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::New("create mod journal folder: " + ec.message()));
  if (Error err = platform::ProtectPath(dir); err) return Fail(Wrap(err, "protect mod journal folder: %w"));
  auto out = std::unique_ptr<localModManagement>(new localModManagement());
  auto opened = modmanager::journal::Journal::Open(ctx, dir);
  if (!opened) return Fail(Wrap(opened.error(), "open mod journal: %w"));
  out->journal_ = std::make_shared<modmanager::journal::Journal>(std::move(*opened));

  gamehost::modexecution::ModHostAuthority authority;
  authority.Client = options.AuthenticatedClient;
  if (!authority.Client) {
    authority.Client = [&runtime](const Context& c) { return localAuthenticatedClient(runtime, c); };
  }
  authority.Scope = options.Scope;
  authority.Clock = &runtime.clock();

  gamehost::modexecution::HandlerOptions handler;
  handler.Journal = out->journal_.get();
  handler.Logger = options.Logger;
  handler.Trust = std::make_shared<unavailableModTrust>();
  // Disk space for a commit is not reserved by this node yet: a commit that
  // reaches its reservation is refused.
  handler.Reserve = [](const Context&, const modmanager::domain::ID&,
                       std::uint64_t) -> Result<std::function<void()>> {
    return Fail(modmanager::domain::CodeCapabilityUnavailable.AsError());
  };
  out->mods_ = QB_TRY(gamehost::modexecution::NewHandler(ctx, &assembly, &runtime.Journal(), authority,
                                                         std::move(handler)));
  // Only after the recovery: from here on every instance operation asks the
  // mod journal whether mod work holds the instance.
  assembly.SetModLifecycleJournal(gamehost::execution::NewModLifecycleJournal(out->journal_));
  return out;
}

}  // namespace qb::desktop::service
