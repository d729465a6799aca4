// The Workshop acquisition of local mod management.
#include "desktop/service/localmods/local_mod_workshop.h"

#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_native_descriptions.h"
#include "desktop/service/workshop/workshop_inputs.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

namespace {

// The runtime takes every mod command first: Workshop acquisitions start
// their jobs, everything else goes on to the mod command handler.
class workshopCommandEntry final : public gamehost::CommandHandler {
 public:
  workshopCommandEntry(localWorkshopRuntime& runtime, gamehost::CommandHandler& mods)
      : runtime_(runtime), mods_(mods) {}
  qb::Result<gamehost::CommandResult> Execute(const Context& ctx, gamehost::Execution& execution,
                                              const gamehost::Command& command) override {
    return runtime_.Execute(ctx, execution, command);
  }
  std::optional<qb::Result<bool>> ProveModCommandNotExecuted(const Context& ctx,
                                                             const gamehost::Command& command) override {
    // The mod handler's "cannot tell" stays what it is for its own commands.
    if (command.Type != gamehost::CommandType::AcquireWorkshopContentV1) {
      return mods_.ProveModCommandNotExecuted(ctx, command);
    }
    return runtime_.ProveModCommandNotExecuted(ctx, command);
  }

 private:
  localWorkshopRuntime& runtime_;
  gamehost::CommandHandler& mods_;
};

class workshopEvents final : public gamehost::WorkshopEventSource {
 public:
  explicit workshopEvents(localWorkshopRuntime& runtime) : runtime_(runtime) {}
  Error Replay(const Context& ctx, const gamehost::WorkshopEventTransport& deliver) override {
    return runtime_.replay(ctx, deliver);
  }
  gamehost::ModReplayNotify EventsNotify() override { return runtime_.eventsNotify(); }

 private:
  localWorkshopRuntime& runtime_;
};

}  // namespace

workshopCommitLookup localWorkshopCommitLookup(const gamehost::execution::ModsFace& mods,
                                               const mm::domain::ID& operation) {
  return [commit = mods.WorkshopCommitInstance, operation](const Context& ctx, const mm::domain::ID& instance) {
    return commit(ctx, instance, operation);
  };
}

localWorkshopInstanceCheck localWorkshopCommitCheck(const gamehost::execution::ModsFace& mods,
                                                    workshopInstanceFiles files) {
  return [mods, files = std::move(files)](const Context& ctx, const mm::domain::ID& operation,
                                               const mm::domain::InstanceContext& grant,
                                               const mm::integration::Document& material) {
    return checkWorkshopCommitInstance(ctx, grant, material, localWorkshopCommitLookup(mods, operation), files);
  };
}

localModWorkshop::~localModWorkshop() {
  // The jobs and the sweep use the acquisition and the store: both stop
  // before anything they use goes, and the store no longer wakes the
  // runtime.
  if (parts_.Contents) parts_.Contents->onSealed = nullptr;
  if (runtime_) runtime_->Stop();
  if (handoff_) (void)handoff_->stop(Background());
}

void localModWorkshop::start(const Context& run) {
  if (handoff_) handoff_->start(run);
}

Error localModWorkshop::stop(const Context& ctx) {
  // The runtime goes first: a cancel or job still running may revoke a
  // ticket of the handoff.
  Error runtime = runtime_ ? runtime_->stop(ctx) : Error();
  Error handoff = handoff_ ? handoff_->stop(ctx) : Error();
  return Join({runtime, handoff});
}

Result<std::unique_ptr<localModWorkshop>> assembleLocalModWorkshop(const Context& ctx, const LocalModHost& host,
                                                                   const gamehost::execution::ModManagementFace& assembly,
                                                                   gamehost::modexecution::ModManagement& mods,
                                                                   mm::journal::Journal& journal,
                                                                   const std::string& scope,
                                                                   LocalModWorkshopParts parts) {
  if (!parts.Stores || !parts.Contents || !parts.Inbox) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  auto out = std::unique_ptr<localModWorkshop>(new localModWorkshop());
  out->parts_ = std::move(parts);
  const gamehost::modexecution::ModHostAuthority& authority = mods.Authority();
  const mm::signing::Verifier& verifier = mods.Verifier();

  auto acquisition = std::make_unique<localWorkshopAcquisition>();
  acquisition->contents = out->parts_.Contents.get();
  acquisition->lookup = [&authority](const Context& c, const gamehost::Command& command) {
    return authority.Workshop(c, command);
  };
  acquisition->verifier = &verifier;
  acquisition->journal = out->parts_.Stores.get();
  const gamehost::execution::WorkshopToolFace tools = assembly.WorkshopTool;
  acquisition->tool = [forPolicy = tools.ForPolicy](const Context&, const mm::integration::WorkshopCheckPolicy& policy)
      -> mm::executor::families::nativesync::Tool* { return forPolicy(policy); };
  acquisition->toolForInstance = [forInstance = tools.ForInstancePolicy](
                                     const Context&, const mm::domain::ID& instance,
                                     const mm::integration::WorkshopCheckPolicy& policy)
      -> mm::executor::families::nativesync::Tool* { return forInstance(instance.String(), policy); };
  acquisition->scope = scope;
  acquisition->clock = host.Clock;
  out->acquisition_ = std::move(acquisition);

  out->handoff_ = QB_TRY(newLocalWorkshopHandoff(
      ctx, *out->acquisition_, journal, *out->parts_.Inbox,
      [&authority](const Context& c, const gamehost::Command& command, const workshopNegotiation& n) {
        return authority.WorkshopHandoff(c, command, gamehost::ModControlNegotiation{n.Minor, n.Features});
      }));
  out->acquisition_->handoff = out->handoff_->registrar();
  out->handoff_->attachContents(*out->parts_.Contents);
  // Prepare hands the desktop the signed SteamCMD package of the grant's
  // policy: only the one the lent Workshop tool trusts.
  out->handoff_->toolPackage = [package = tools.Package](const Context& c,
                                                         const mm::integration::WorkshopCheckPolicy& policy)
      -> Result<std::pair<json::RawJSON, encoding::Bytes>> {
    auto signed_package = QB_TRY(package(c, policy));
    return std::pair{json::RawJSON{std::move(signed_package.first)},
                     encoding::Bytes(signed_package.second.begin(), signed_package.second.end())};
  };
  out->handoff_->clock = host.Clock;
  out->handoff_->logger = host.Logger;
  // The owner check stays unset until the desktop requests are attached:
  // until then the handoff refuses every caller.

  // Without the Workshop tool nothing can be downloaded anonymously, and
  // without the game host's run context, error channel and host nothing
  // could run or be replayed: the node then neither runs Workshop jobs nor
  // offers the acquisition.
  if (!tools.Ready() || host.Journal == nullptr || !host.RunContext || !host.Fail ||
      !host.HostID) {
    return out;
  }

  auto runtime = std::make_unique<localWorkshopRuntime>();
  runtime->runContext = host.RunContext;
  runtime->fail = host.Fail;
  runtime->handler = mods.Handler().get();
  runtime->materials = [&authority](const Context& c, const gamehost::Command& command) {
    return authority.WorkshopMaterials(c, command);
  };
  runtime->acquisition = out->acquisition_.get();
  out->eventJournal_ = journalWorkshopEvents(journal);
  runtime->events = out->eventJournal_.get();
  runtime->inputs = [&verifier, &journal](const Context& c,
                                          const workshopAuthority& current) -> Result<mm::integration::WorkshopCheckPolicy> {
    workshopJobInputs derived = QB_TRY(deriveWorkshopInputs(c, verifier, journal, current));
    return std::move(derived.policy);
  };
  runtime->logger = host.Logger;
  runtime->clock = host.Clock;
  runtime->host = [hostID = host.HostID] { return mm::domain::ID(hostID()); };
  runtime->commands = host.Journal;
  runtime->authority = [&authority](const Context& c, const gamehost::Command& command) {
    return authority.WorkshopCommand(c, command);
  };
  // A cancel of a revoked acquisition revokes its claimed desktop tickets.
  runtime->handoff = out->handoff_.get();

  // The local check of each acknowledged sealed content, over the
  // execution assembly's instance facts and the native runtime factory's
  // inspection files; without a factory the check refuses with
  // MOD_CAPABILITY_UNAVAILABLE and the retry worker keeps the content
  // pending and logs why.
  auto checker = std::make_unique<localWorkshopPreflight>();
  checker->clock = host.Clock;
  checker->acquisition = out->acquisition_.get();
  checker->journal = &journal;
  checker->instance = assembly.Mods.WorkshopInstance;
  checker->files = out->parts_.Files;
  checker->descriptions = [](const std::vector<mm::journal::SetMember>& members,
                             const mm::journal::NativePreparation& preparation) {
    return nativeDescriptions(preparation, members);
  };

  // The submission of the check's verdict to the control server.
  auto submitter = std::make_unique<workshopPreflightSubmitter>();
  submitter->record = [commands = host.Journal](const Context& c,
                                                const std::string& commandID) -> Result<gamehost::Command> {
    gamehost::JournalRecord record = QB_TRY(gamehost::Record(*commands, c, commandID));
    return std::move(record.Command);
  };
  submitter->materials = [&authority](const Context& c, const gamehost::Command& command) {
    return authority.WorkshopMaterials(c, command);
  };
  submitter->inputs = [&verifier, &journal](const Context& c, const workshopAuthority& current)
      -> Result<std::pair<WorkshopPreflightInput, mm::integration::WorkshopCheckPolicy>> {
    workshopJobInputs derived = QB_TRY(deriveWorkshopInputs(c, verifier, journal, current));
    return std::pair{std::move(derived.input), std::move(derived.policy)};
  };
  submitter->acquisition = out->acquisition_.get();
  submitter->check = workshopPreflightSubmitter::checkOf(*checker);
  submitter->client = [&authority](const Context& c, const std::string& hostID, std::uint64_t credentialEpoch) {
    return authority.AcquireClient(c, hostID, credentialEpoch);
  };
  submitter->consumers = out->parts_.Consumers;
  submitter->logger = host.Logger;
  submitter->clock = host.Clock;

  out->preflightJournal_ = journalWorkshopPreflights(journal);
  runtime->preflights = out->preflightJournal_.get();
  workshopPreflightSubmitter* submit = submitter.get();
  runtime->preflight = [submit](const Context& c, const WorkshopContent& content) {
    return submit->preflight(c, content);
  };
  out->preflight_ = std::move(checker);
  out->submitter_ = std::move(submitter);

  localWorkshopRuntime* r = runtime.get();
  out->handoff_->onEvent = [r] { r->notifyEvents(); };
  auto sealed = [r] {
    r->notifyEvents();
    r->notifyPreflight();
  };
  out->handoff_->onSealed = sealed;
  out->parts_.Contents->onSealed = sealed;
  out->entry_ = std::make_shared<workshopCommandEntry>(*r, *mods.Handler());
  out->events_ = std::make_shared<workshopEvents>(*r);
  out->runtime_ = std::move(runtime);
  return out;
}

}  // namespace qb::desktop::service
