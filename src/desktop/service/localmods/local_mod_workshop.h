// The Workshop acquisition of local mod management, assembled over the mod
// command handler: the verified acquisition over the sealed content store,
// the desktop handoff over the inbox, and, when the handoff and the
// Workshop tool are both there, the job runtime that takes the mod
// commands first. The game host starts the handoff's sweep with its run,
// binds the event replay into each control session and stops the runtime
// and then the handoff when it drains.
//
//   auto workshop = QB_TRY(assembleLocalModWorkshop(ctx, host, assembly, mods, parts));
//   if (workshop->offered()) capabilities.push_back("MOD_WORKSHOP_ACQUISITION_V1");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "desktop/service/workshop/workshop_commit.h"
#include "desktop/service/workshop/workshop_contents.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "desktop/service/workshop/workshop_journal.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "desktop/service/workshop/workshop_preflight_submit.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/modexecution/mod_management_face.h"

namespace qb::desktop::service {

// What the opening hands the Workshop assembly; without a store and an
// inbox the node carries no Workshop acquisition.
struct LocalModWorkshopParts {
  std::shared_ptr<workshopJournalStores> Stores;
  std::shared_ptr<localWorkshopContents> Contents;
  std::shared_ptr<workshopInbox> Inbox;
  // The native runtime factory's read-only files of an instance, which the
  // assembly fills from the factory; without them the preflight refuses.
  localWorkshopPreflight::FilesFunc Files;
  // The consumers of sealed downloads by game ID, which the assembly copies
  // from the options; a game without one needs only the local check.
  std::map<std::string, WorkshopContentConsumer> Consumers;
};

// The instance lookup of a Workshop commit: the execution assembly's facts
// of an instance for the commit of operation.
workshopCommitLookup localWorkshopCommitLookup(const gamehost::execution::ModsFace& mods,
                                               const mm::domain::ID& operation);

// The release runtime's Workshop commit instance check: the commit's
// instance lookup above and the instance's inspection files from files.
using localWorkshopInstanceCheck =
    std::function<Error(const Context&, const mm::domain::ID& operation, const mm::domain::InstanceContext& grant,
                        const mm::integration::Document& material)>;
localWorkshopInstanceCheck localWorkshopCommitCheck(const gamehost::execution::ModsFace& mods,
                                                    workshopInstanceFiles files);

// What the assembly of local mod management reads of the local game host
// (local_mod_management.h).
struct LocalModHost;

class localModWorkshop {
 public:
  ~localModWorkshop();
  localWorkshopAcquisition& acquisition() { return *acquisition_; }
  // Null when the inbox could not back a handoff.
  localWorkshopHandoff* handoff() const { return handoff_.get(); }
  // Null unless the handoff and the Workshop tool are both present.
  localWorkshopRuntime* runtime() const { return runtime_.get(); }
  // The local check of a sealed content and its submission to the control
  // server, which the runtime's retry worker runs; null without the runtime.
  localWorkshopPreflight* preflight() const { return preflight_.get(); }
  workshopPreflightSubmitter* submitter() const { return submitter_.get(); }
  // The mod command entry: the runtime in front of the mod command handler.
  std::shared_ptr<gamehost::CommandHandler> entry() const { return entry_; }
  // The events the control session replays; null without the runtime.
  std::shared_ptr<gamehost::WorkshopEventSource> events() const { return events_; }
  // Whether the node may offer Workshop acquisition to the control server.
  bool offered() const { return runtime_ != nullptr; }

  // Starts the handoff's sweep under the game host's run context.
  void start(const Context& run);
  // Stops the runtime (its jobs and preflight worker cancelled and waited
  // for under ctx), then the handoff; both errors are joined.
  Error stop(const Context& ctx);

 private:
  friend Result<std::unique_ptr<localModWorkshop>> assembleLocalModWorkshop(
      const Context&, const LocalModHost&, const gamehost::execution::ModManagementFace&, gamehost::modexecution::ModManagement&,
      mm::journal::Journal&, const std::string&, LocalModWorkshopParts);
  localModWorkshop() = default;
  LocalModWorkshopParts parts_;
  std::unique_ptr<localWorkshopAcquisition> acquisition_;
  std::unique_ptr<localWorkshopHandoff> handoff_;
  std::unique_ptr<workshopEventJournal> eventJournal_;
  std::unique_ptr<workshopPreflightJournal> preflightJournal_;
  std::unique_ptr<localWorkshopPreflight> preflight_;
  std::unique_ptr<workshopPreflightSubmitter> submitter_;
  std::unique_ptr<localWorkshopRuntime> runtime_;
  std::shared_ptr<gamehost::CommandHandler> entry_;
  std::shared_ptr<gamehost::WorkshopEventSource> events_;
};

// Builds the Workshop acquisition over the mod management's authority and
// verifier; the handoff's construction error fails it, and so does a
// missing store or inbox (MOD_CAPABILITY_UNAVAILABLE). The runtime comes
// only with the Workshop tool and the host's run context, error channel and
// host ID.
Result<std::unique_ptr<localModWorkshop>> assembleLocalModWorkshop(const Context& ctx, const LocalModHost& host,
                                                                   const gamehost::execution::ModManagementFace& assembly,
                                                                   gamehost::modexecution::ModManagement& mods,
                                                                   mm::journal::Journal& journal,
                                                                   const std::string& scope,
                                                                   LocalModWorkshopParts parts);

}  // namespace qb::desktop::service
