// The options the assembly builds the host from: its collaborators, the
// caches and sources it opens, and the settings of the executable. Only the
// assembly, the host and those who configure them include this; a road reads
// what it needs through Host (host.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/execution/core/host_ports.h"

namespace qb::gamehost {
class ArtifactSourceResolver;
}  // namespace qb::gamehost

namespace qb::gamehost::execution {

namespace data {
class StorageRootVolumeSource;
}  // namespace data

struct ModManagementFace;
struct ModManagementParts;
struct WorkshopToolSettings;

// Makes the node's mod management over the face the assembly lends it once
// its roads are built (desktop_faces.h), which stays as long as the
// assembly; its failure fails New.
using ModManagementFactory = std::function<Result<ModManagementParts>(const ModManagementFace&)>;

// Tests only: the roots loopback fakes of outside services are trusted
// under and, per host name, the loopback port its port 443 goes to; any
// other name does not resolve.
struct TestModChannelNetwork {
  std::string RootCAPEM;
  std::map<std::string, std::uint16_t> Hosts;
};

// Settings of the executable that only its end-to-end tests give: the
// real service under test runs with them (a build with test overrides reads
// them from its environment, cmd/service/bootstrap.cpp), so they travel in
// its options rather than in a test's fixture. Never set by a production
// build, which then trusts the system's roots and public addresses only.
struct TestSettings {
  // The roots a loopback artifact mirror of signed releases is trusted
  // under, which also admits loopback addresses to the release and SteamCMD
  // package downloads, and to the downloads of install and update recipes
  // (their artifact client, unless ArtifactClient gives one).
  std::optional<std::string> DeploymentArtifactRootCAPEM;
  // Told of every committed deployment point (kind "phase" or "step", name
  // "VERIFYING", "PLACE_PAYLOAD" ...), where a crash test's service kills
  // itself at the one the test names.
  std::function<void(std::string_view kind, std::string_view name)> DeploymentObserver;
  // Loopback fakes of the mod channel's outside services (mod APIs and
  // download hosts); absent: the mod channel resolves names itself and
  // trusts the system's roots.
  std::optional<TestModChannelNetwork> ModChannel;
};

struct Options {
  HostEnvironment* Environment = nullptr;             // required
  NetworkRevoker* Network = nullptr;                  // required
  StorageRootPlatform* StorageRoot = nullptr;         // required
  AuthenticatedClientFactory NewAuthenticatedClient;  // required
  OccurrenceGate Gate;                                // optional
  NodeDescriptor Node;                                // NodeVersion required
  // The adapter content caches and fetchers; without them New opens the
  // caches under the service root (else the managed root) and fetches
  // through NewAuthenticatedClient.
  std::optional<AdapterSourceParts> Adapters;
  // The source descriptor cache, its verification and fetcher; without them
  // New opens the cache beside the adapter caches.
  std::optional<DistributionSourceParts> Distribution;
  // Present when signed game distribution is configured.
  bool GameDistribution = false;
  // The client factory of the game distribution facts, the catalog reads of
  // a deployment; required with GameDistribution.
  AuthenticatedClientFactory GameDistributionClient;
  // The signed release facts of the environment query; none: the node
  // makes no environment query function.
  std::shared_ptr<EnvironmentReleaseResolver> EnvironmentRelease;
  // The verified mirror endpoints and publisher keys of official sources,
  // for the downloads of install recipes; without it New takes them from
  // the distribution source resolver.
  std::shared_ptr<ArtifactSourceResolver> ArtifactSources;
  // The client of artifact downloads; absent: the default artifact client.
  std::shared_ptr<const http::Client> ArtifactClient;
  // Set only by the executable of a build with test overrides
  // (cmd/service/bootstrap.cpp); a production build leaves it empty.
  TestSettings ForTests;
  // The Workshop SteamCMD tool lent to mod management, made with signed game
  // distribution (core/workshop_values.h); absent: none, and
  // Workshop preparation refuses.
  std::shared_ptr<const WorkshopToolSettings> WorkshopTool;
  // The service executable, whose helper mode runs SteamCMD on a
  // pseudo-terminal; empty: SteamCMD runs on plain pipes.
  std::string HelperExecutable;
  // The SteamCMD archive mirror base tried before a package's official URL;
  // absent: the build's own setting; empty: no mirror.
  std::optional<std::string> SteamCMDArchiveMirrorBaseURL;
  // The volumes the storage-root candidate query examines; without one the
  // query is not offered.
  data::StorageRootVolumeSource* StorageRootVolumes = nullptr;
  // The time source of results and checkpoints; required.
  const ::qb::Clock* Clock = nullptr;
  // The handler log; the discarding one writes nothing.
  log::Logger Logger;
  // Mod management, made by New with this factory once the roads are built;
  // required unless WithoutModManagement.
  ModManagementFactory ModManagement;
  // The node runs without mod management, said so instead of a factory:
  // the mod plan commands and the signed native recovery answer
  // "CAPABILITY_UNAVAILABLE", a start that would prepare native mods and the
  // native roots are refused, and no exit reaches a native lifecycle.
  bool WithoutModManagement = false;
};

}  // namespace qb::gamehost::execution
