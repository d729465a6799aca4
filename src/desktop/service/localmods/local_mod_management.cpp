// The assembly of local mod management and its start guard.
#include "desktop/service/localmods/local_mod_management.h"

#include "gamehost/control/mod_tokens.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

localModManagement::~localModManagement() = default;

Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx, LocalModHost host,
                                                                      gamehost::execution::Assembly& assembly,
                                                                      LocalModManagementOptions options) {
  // No native runtime on this node: neither native application nor native
  // first installs are negotiated, whatever the options held.
  options.Features.NativeApplication = false;
  options.Features.NativeFirstInstall = false;
  auto tokens = gamehost::modwire::Tokens(options.Features);
  if (!tokens || !options.Features.Management || options.Journal == nullptr || host.Journal == nullptr) {
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  }
  if (options.DirectoryUninstall) tokens->emplace_back("MOD_DIRECTORY_UNINSTALL_V1");

  gamehost::modexecution::ModHostAuthority authority;
  authority.Client = options.AuthenticatedClient ? options.AuthenticatedClient : host.AuthenticatedClient;
  authority.Scope = options.Scope;
  authority.Clock = host.Clock;

  gamehost::modexecution::HandlerOptions handler;
  handler.Logger = host.Logger;
  handler.Journal = options.Journal;
  handler.Trust = options.Trust;
  handler.RecoveryEvidence = options.RecoveryEvidence;
  handler.Reserve = options.Reserve;

  auto out = std::unique_ptr<localModManagement>(new localModManagement());
  out->mods_ = QB_TRY(gamehost::modexecution::NewHandler(ctx, &assembly, host.Journal, authority, std::move(handler)));
  out->journal_ = options.Journal;
  out->capabilities_ = std::move(*tokens);
  out->logger_ = std::move(host.Logger);
  out->options_ = std::move(options);
  return out;
}

Error localModManagement::checkStart(const Context& ctx, std::string_view instance_id) const {
  const mm::domain::ID instance{std::string(instance_id)};
  if (instance.Validate()) return {};
  // A pending protection is the journal's MOD_RECOVERY_REQUIRED: a takeover
  // that stopped half way must be finished before the game runs again.
  if (auto required = journal_->LocalProtectionRequired(ctx, instance); !required) return required.error();
  auto owner = journal_->GateOwner(ctx, instance);
  if (!owner) return owner.error();
  if (!owner->empty()) return mm::domain::CodeRecoveryRequired.AsError();
  return {};
}

}  // namespace qb::desktop::service
