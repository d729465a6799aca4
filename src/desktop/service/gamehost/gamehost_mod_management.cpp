// Local mod management of the game host: the mod journal and the handler.
#include "desktop/service/gamehost/gamehost_mod_management.h"

#include <filesystem>

#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "base/fs/fs.h"
#include "gamehost/execution/mod_instance_storage.h"
#include "modmanager/domain/errors.h"
#include "modmanager/signing/trust_snapshot.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

namespace {

namespace mdomain = modmanager::domain;

constexpr std::uint64_t kMaxRuntimeSettingsBytes = 4194304;

// A host without runtime settings has no trust snapshot: every key lookup
// is refused, so no mod plan signature verifies.
class unavailableModTrust final : public modmanager::ports::ModTrust {
 public:
  Result<modmanager::ports::ModTrustRecord> LookupModTrust(const Context&,
                                                           const modmanager::ports::ModTrustQuery&) const override {
    return Fail(mdomain::CodeCapabilityUnavailable.AsError());
  }
};

// The mod journal's trust floors under the opening's context.
class journalTrustFloors final : public modmanager::signing::TrustFloors {
 public:
  journalTrustFloors(const Context& ctx, modmanager::journal::Journal& journal) : ctx_(ctx), journal_(journal) {}
  Result<mdomain::Decimal> TrustFloor(std::string_view scope) override {
    return journal_.TrustFloor(ctx_, std::string(scope));
  }
  Error RememberTrust(std::string_view scope, const modmanager::signing::Evidence& evidence) override {
    return journal_.RememberTrust(ctx_, std::string(scope), evidence);
  }

 private:
  const Context& ctx_;
  modmanager::journal::Journal& journal_;
};

}  // namespace

Result<std::optional<std::string>> readModRuntimeSettings(const std::string& stateDir) {
  auto dir = fs::Dir::Open(stateDir);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return std::optional<std::string>();
    return Fail(Wrap(dir.error(), "open mod state folder: %w"));
  }
  const fs::RelPath name = fs::RelPath::MustParse("runtime.json");
  auto info = dir->Lstat(name);
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return std::optional<std::string>();
    return Fail(Join(mdomain::CodeCapabilityUnavailable.AsError(), info.error()));
  }
  if (info->type != fs::FileType::Regular) return Fail(mdomain::CodeCapabilityUnavailable.AsError());
  auto text = dir->ReadFile(name, kMaxRuntimeSettingsBytes);
  if (!text) {
    if (Is(text.error(), fs::ErrTooLarge)) return Fail(mdomain::ErrInvalidValue);
    return Fail(Wrap(text.error(), "read mod runtime settings: %w"));
  }
  return std::optional<std::string>(std::move(*text));
}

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
  out->journal_ = std::make_unique<modmanager::journal::Journal>(std::move(*opened));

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
  // The runtime settings give the trust scope, the host trust snapshot
  // (never older than what the journal already relied on) and the mod
  // sources; a document that breaks their rules stops the opening.
  const std::string modState =
      (std::filesystem::path(runtime.ServiceLayout().RootIdentity().first) / "state" / "modmanager").string();
  std::optional<std::string> settings = QB_TRY(readModRuntimeSettings(modState));
  if (settings) {
    auto decoded = modmanager::releases::DecodeMappingConfig(*settings);
    if (!decoded) return Fail(Wrap(decoded.error(), "decode mod runtime settings: %w"));
    out->settings_ = std::move(decoded->first);
    out->sources_ = std::move(decoded->second);
    authority.Scope = out->settings_->Scope;
    handler.RecoveryEvidence = out->settings_->RecoveryEvidence;
    journalTrustFloors floors(ctx, *out->journal_);
    handler.Trust = QB_TRY(modmanager::signing::OpenHostTrust(out->settings_->Trust.text, authority.Scope, floors));
  }
  handler.Files = gamehost::execution::OpenModManagementFiles;
  // A game update carries the committed mods through the same files, staged
  // in the instance's private game-update directory.
  handler.StartupFiles = gamehost::execution::OpenModManagementFiles;
  handler.GameUpdatePlatform.StageParent = [&assembly](const Context& c,
                                                       const std::string& instance) -> Result<std::string> {
    gamehost::execution::HostEnvironment* env = assembly.environment();
    if (env == nullptr) return Fail(mdomain::CodeCapabilityUnavailable.AsError());
    auto paths = QB_TRY(gamehost::execution::ModInstancePrivatePathsFor(c, *env, instance));
    QB_CHECK(paths.layout->VerifyManagedPath(c, paths.GameUpdates));
    std::error_code ec;
    std::filesystem::create_directories(paths.GameUpdates, ec);
    if (ec) return Fail(Error::New("create mod game-update folder: " + ec.message()));
    if (Error err = platform::ProtectPath(paths.GameUpdates); err) {
      return Fail(Wrap(err, "protect mod game-update folder: %w"));
    }
    return paths.GameUpdates;
  };
  // A commit reserves its bytes on the volume of the instance's root.
  out->volume_ = std::make_unique<localModVolume>(modState);
  handler.Reserve = [volume = out->volume_.get(), &assembly](
                        const Context& c, const mdomain::ID& instance,
                        std::uint64_t bytes) -> Result<std::function<void()>> {
    gamehost::execution::HostEnvironment* env = assembly.environment();
    if (env == nullptr) return Fail(mdomain::CodeCapabilityUnavailable.AsError());
    auto paths = QB_TRY(gamehost::execution::ModInstancePrivatePathsFor(c, *env, instance.String()));
    return volume->ReservePath(c, paths.Root, bytes);
  };
  out->mods_ = QB_TRY(gamehost::modexecution::NewHandler(ctx, &assembly, &runtime.Journal(), authority,
                                                         std::move(handler)));
  return out;
}

}  // namespace qb::desktop::service
