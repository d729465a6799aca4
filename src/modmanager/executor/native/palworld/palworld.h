// The Palworld deployment model of native packages. The game's own
// deployment writes a native package's files under game/ when the server
// starts, so the mod manager must know beforehand exactly what one package
// version may and must produce: its Description, built for catalogue
// packages (Describe), mirrored packages (DescribeDynamic) and Workshop
// packages (DescribeWorkshop, DescribePreparedWorkshop). The install record
// the deployment leaves is checked against it (VerifyRecord), and what a run
// left under the install is judged against the run's descriptions
// (CheckDeployment). Pure computations over values: nothing here reads a
// file, keeps state or takes a lock, so any thread may call it.
//
//   Description d = QB_TRY(palworld::Describe(request));
//   QB_CHECK(palworld::CheckDeployment({d}, {}, {}, observed));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/integration/integration.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::executor::native::palworld {

// One file of a package tree or of the expected output: a path relative to
// the package's source root or to the INSTALL root, the size, and the
// lower-case SHA-256 (empty for an output whose content is not fixed).
using File = nativeformat::SourceFile;

// Output classes.
inline constexpr std::string_view kClassCode = "CODE";
inline constexpr std::string_view kClassGeneratedControl = "GENERATED_CONTROL";
inline constexpr std::string_view kClassMutableData = "MUTABLE_DATA";

// Kinds of generated controls.
inline constexpr std::string_view kControlManagedInfo = "MANAGED_INFO_EXACT";
inline constexpr std::string_view kControlInstallManifest = "INSTALL_MANIFEST_SIX_FIELDS";
inline constexpr std::string_view kControlModsTxt = "UE4SS_MODS_TXT_V1";
inline constexpr std::string_view kControlModsJSON = "UE4SS_MODS_JSON_V1";

// The two roots every Palworld native description writes under.
inline constexpr std::string_view kNativeRoot = "game/Mods/NativeMods/UE4SS";
inline constexpr std::string_view kManagedRoot = "game/Mods/ManagedMods";

// The only native deployment driver described here.
inline constexpr std::string_view kDriver = "PALWORLD_WORKSHOP_V1";

// One expected output of a package.
struct Output {
  std::string Owner;  // the package name
  nativeformat::SourceFile File;
  std::string Class;
  std::string Source;   // CODE: the path of the source file in the package
  std::string Control;  // GENERATED_CONTROL: the control kind
  friend bool operator==(const Output&, const Output&) = default;
};

// The exact version of a package.
struct packagePin {
  std::string source;
  std::string packageRef;
  std::string version;
  std::string revision;
  std::string sha256;
  friend bool operator==(const packagePin&, const packagePin&) = default;
};

// What a describer is given.
struct Request {
  const integration::Document* Material = nullptr;  // required, already validated
  integration::Reference Source;
  domain::PackageIdentity Identity;
  domain::InstalledVersion Version;
  std::string ContentRevision;
  std::string InfoBytes;    // the package's Info.json as it lies in the package
  std::vector<File> Files;  // the package's source files
};

// What the deployment of one package version is allowed and expected to
// produce. Built once, never changed; the accessors hand out copies. The
// zero description (no outputs) stands for no description.
class Description {
 public:
  nativeformat::Info Info() const { return f_.info; }
  std::vector<Output> Outputs() const { return f_.outputs; }
  // Empty when there are none; each scope a copy of its own.
  std::vector<workshoprules::MutableScope> MutableScopes() const { return f_.mutableScopes; }
  std::uint64_t MaxMutableBytes() const { return f_.maxMutable; }
  std::uint64_t MaxMutableFiles() const { return f_.maxMutableFiles; }
  domain::ID PackageRef() const { return domain::ID(f_.pin.packageRef); }
  const std::string& SharedName() const { return f_.sharedName; }
  bool DynamicCOS() const { return f_.dynamicCOS; }
  // At least one output and the pin is exactly this package version.
  bool Matches(const domain::PackageIdentity& identity, const domain::InstalledVersion& version) const;
  // The two fixed native roots, then the description's own output roots.
  std::vector<std::string> OutputRoots() const;
  // Whether a Workshop describer made it (it has output roots of its own).
  bool TaskScoped() const { return !f_.outputRoots.empty(); }
  // The install record the deployment left: the copied Info.json must be
  // the package's bytes and InstallManifest.json must record exactly the
  // allowed deployment. MOD_FILE_CONFLICT for every refusal.
  Error VerifyRecord(std::string_view observedInfo, std::string_view manifest) const;

 private:
  friend struct descriptionFields;
  struct fields {
    nativeformat::Info info;
    std::string infoBytes;
    std::uint64_t directory = 0;
    std::vector<Output> outputs;
    std::uint64_t maxBytes = 0;
    std::uint64_t maxFiles = 0;
    std::uint64_t maxMutable = 0;
    std::uint64_t maxMutableFiles = 0;
    std::vector<workshoprules::MutableScope> mutableScopes;
    std::string sharedName;
    packagePin pin;
    std::map<std::string, packagePin> dependencies;
    std::vector<std::string> outputRoots;
    std::string materialSHA256;
    bool dynamicCOS = false;
  };
  fields f_;
};

// The catalogue describer: the package qualified by the integration
// document, its declared rules, tree digest and root Info.json. Every
// refusal is ErrInvalidValue; an output tree that cannot exist is the path
// tree's MOD_INVALID_INPUT or MOD_FILE_CONFLICT.
Result<Description> Describe(const Request& r);

// A package mirrored at run time: its declaration (content scope
// "COS_MIRROR") and frozen output profile come from the grant. Refusals as
// Describe's.
Result<Description> DescribeDynamic(const Request& r, std::string_view declaration, std::string_view frozenProfile);

// ---- Workshop packages

// A problem of a Workshop package a user can act on, and what it concerns.
// Its text is "<Code>: <Object>"; it matches MOD_CAPABILITY_UNAVAILABLE.
struct WorkshopOutputError {
  std::string Code;
  std::string Object;
  std::optional<nativeformat::Rule> Rule;
};
Error NewWorkshopOutputError(std::string code, std::string object,
                             std::optional<nativeformat::Rule> rule = std::nullopt);

struct WorkshopRequest {
  integration::Published Integration;
  integration::Published Source;
  integration::WorkshopCheckTarget Target;
  const integration::Document* Ruleset = nullptr;  // required
  domain::PackageIdentity Identity;
  domain::InstalledVersion Version;
  std::string ContentRevision;
  std::uint64_t SourceDirectory = 0;  // the Workshop item number
  std::string InfoBytes;
  std::vector<File> Files;  // the sealed file list
  std::vector<Description> Dependencies;
  // The game runs under an account without privileges; required.
  bool LowPrivilege = false;
};

// A Workshop package as the preflight sees it: its own rules resolved by
// the game's Workshop rules under the integration's policy and ruleset,
// its dependencies bound to already described packages.
Result<Description> DescribeWorkshop(const WorkshopRequest& r);

// A Workshop package of a committed plan, rebuilt at launch from its
// frozen declaration ("WORKSHOP_TASK") and output profile ("ws-..."),
// proving both still hold over the sealed file list.
Result<Description> DescribePreparedWorkshop(const Request& r, std::string_view declaration,
                                             std::string_view frozenProfile,
                                             const std::vector<Description>& dependencies);

// ---- the install record

// InstallManifest.json as the deployment writes it.
struct Manifest {
  std::vector<std::string> Files;        // "game/" + entry, ascending
  std::vector<std::string> Directories;  // the same
  std::uint64_t SourceDirectory = 0;     // WorkshopId
  Time InstalledAt;
  Time WorkshopUpdatedAt;
};

// ErrInvalidValue for every refusal.
Result<Manifest> ParseManifest(std::string_view raw);

// ---- the deployment check

// What was found under the output roots: every file, and the bytes of
// every generated control file by the same INSTALL-relative path.
struct Observation {
  std::vector<File> Files;
  std::map<std::string, std::string> Controls;
};

// Whether what the game's deployment left is exactly what the active,
// preserved and retired descriptions allow. MOD_FILE_CONFLICT for every
// refusal; a refused game-written file also carries its reason
// (MUTABLE_PATH_CONFLICT, MUTABLE_DEPTH_EXCEEDED, MUTABLE_EXTENSION_DENIED,
// MUTABLE_QUOTA_FILES_EXCEEDED, MUTABLE_QUOTA_BYTES_EXCEEDED).
Error CheckDeployment(const std::vector<Description>& active, const std::vector<Description>& preserved,
                      const std::vector<Description>& retired, const Observation& observed);

// How an active Workshop package version came to be deployed in a run.
using DeployIntent = std::string;
inline constexpr std::string_view kIntentFresh = "FRESH";
inline constexpr std::string_view kIntentUpgrade = "UPGRADE";
inline constexpr std::string_view kIntentReuse = "REUSE";

// Whether each active Workshop package's install records are present and,
// unless reused, rewritten by the run: before holds the digest of every
// object that existed before it, by INSTALL-relative path.
Error CheckDeploymentRecords(const std::vector<Description>& active,
                             const std::map<domain::ID, DeployIntent>& intents, const Observation& observed,
                             const std::map<std::string, domain::Digest>& before);

}  // namespace qb::modmanager::executor::native::palworld
