// What the execution assembly composes for signed game distribution: the
// catalog facts, the activation guards, the activator, the failure
// conclusion, the SteamCMD toolchain with its tools manager, and the
// deployment pipeline over them. Owned by the assembly, destroyed first.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/sync/mutex.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/download/observation.h"
#include "gamehost/deploy/download/resources.h"
#include "gamehost/execution/deploy/deployment_facts.h"
#include "gamehost/execution/deploy/deployment_failure.h"
#include "gamehost/execution/deploy/deployment_guards.h"
#include "gamehost/execution/deploy/deployment_mods.h"
#include "gamehost/execution/deploy/deployment_pipeline.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/deploy/steamtoolchain/toolchain.h"
#include "gamehost/deploy/toolworkspace/workshop_tool.h"

namespace qb::gamehost::execution::deploy {

struct gameDeploymentComposition {
  explicit gameDeploymentComposition(const Clock& clock) : downloads(clock) {}
  std::unique_ptr<DistributionGameFacts> facts;
  std::unique_ptr<deploymentActivationGuards> guards;
  std::unique_ptr<deployment::GameDeploymentActivator> activator;
  std::unique_ptr<DeploymentFailureConclusion> failure;
  std::unique_ptr<steamcmd::SteamToolchain> steam;
  // The Workshop SteamCMD tool over the same tools manager, made with the
  // assembly when its options name trusted tools; the unsettled marks every
  // Workshop workspace of this service shares.
  std::shared_ptr<toolworkspace::WorkshopUnsettledMarks> workshopUnsettled;
  std::unique_ptr<toolworkspace::WorkshopTool> workshop;
  // The instances' own Workshop workspaces (given with the assembly) and
  // the tools made over them as instances ask, kept for the life of the
  // assembly because their users hold plain pointers.
  sync::Mutex workshopInstanceMu;
  toolworkspace::WorkshopInstanceWorkspace workshopInstance GUARDED_BY(workshopInstanceMu);
  std::map<std::string, std::unique_ptr<toolworkspace::WorkshopTool>> workshopInstanceTools GUARDED_BY(workshopInstanceMu);
  std::unique_ptr<deployment::DeploymentTools> tools;
  std::unique_ptr<InstallAdapterLoader> loader;
  // Thread-safe of its own; the downloads share it through a pointer.
  download::HTTPDownloadResources downloads;
  // The download progress the control session reads; both channels'
  // progress monitors publish into it.
  download::DeploymentDownloadObservations observations;
  // The mods game updates carry; without a mod journal none are.
  std::unique_ptr<GameDeploymentMods> mods;
  // Declared last: its runs are stopped and joined before the rest goes.
  std::unique_ptr<GameDeployments> pipeline;
};

}  // namespace qb::gamehost::execution::deploy
