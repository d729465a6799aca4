// The opening of the mod manager's state below the game host root.
#include <memory>

#include "desktop/service/localmods/local_mod_management.h"
#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/signing/trust_snapshot.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

namespace {

constexpr std::uint64_t kMaxRuntimeSettingsBytes = 4194304;

// A host without runtime settings has no trust snapshot: every key lookup
// is refused, so no mod plan signature verifies.
class unavailableModTrust final : public mm::ports::ModTrust {
 public:
  Result<mm::ports::ModTrustRecord> LookupModTrust(const Context&, const mm::ports::ModTrustQuery&) const override {
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  }
};

// The mod journal's trust floors under the opening's context.
class journalTrustFloors final : public mm::signing::TrustFloors {
 public:
  journalTrustFloors(const Context& ctx, mm::journal::Journal& journal) : ctx_(ctx), journal_(journal) {}
  Result<mm::domain::Decimal> TrustFloor(std::string_view scope) override {
    return journal_.TrustFloor(ctx_, std::string(scope));
  }
  Error RememberTrust(std::string_view scope, const mm::signing::Evidence& evidence) override {
    return journal_.RememberTrust(ctx_, std::string(scope), evidence);
  }

 private:
  const Context& ctx_;
  mm::journal::Journal& journal_;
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
    return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), info.error()));
  }
  if (info->type != fs::FileType::Regular) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  auto text = dir->ReadFile(name, kMaxRuntimeSettingsBytes);
  if (!text) {
    if (Is(text.error(), fs::ErrTooLarge)) return Fail(mm::domain::ErrInvalidValue);
    return Fail(Wrap(text.error(), "read mod runtime settings: %w"));
  }
  return std::optional<std::string>(std::move(*text));
}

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
  // The runtime settings give the trust scope, the host trust snapshot
  // (never older than what the journal already relied on) and the mod
  // sources; a document that breaks their rules stops the opening.
  std::optional<std::string> settings = QB_TRY(readModRuntimeSettings(root));
  if (settings) {
    auto decoded = mm::releases::DecodeMappingConfig(*settings);
    if (!decoded) return Fail(Wrap(decoded.error(), "decode mod runtime settings: %w"));
    auto config = std::make_shared<const mm::releases::MappingConfig>(std::move(decoded->first));
    options.Scope = config->Scope;
    options.RecoveryEvidence = config->RecoveryEvidence;
    journalTrustFloors floors(ctx, *journal);
    options.Trust = QB_TRY(mm::signing::OpenHostTrust(config->Trust.text, options.Scope, floors));
    options.Settings = std::move(config);
    options.Sources = std::make_shared<const mm::releases::SourceTable>(std::move(decoded->second));
  }
  // Commits reserve their bytes per volume, against the free space less
  // what other writers of this process hold.
  options.Volume = std::make_shared<localModVolume>(root);
  options.NativeFactory = localNativeRuntimeFactoryFor;
  OpenedLocalModManagement out;
  out.Options.push_back(std::move(options));
  out.Close = [journal] { return journal->Close(); };
  return out;
}

}  // namespace qb::desktop::service
