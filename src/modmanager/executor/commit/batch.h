// The commit batch: what the release runtime prepares for one run, family
// by family, as prepared files (target, digest, size, owners and a way to
// open the content), each checked against what the frozen plan allows. The
// batch owns every staged manifest folded into it and removes them all when
// the run ends. It has no lock: the runtime calls it from inside the
// Prepare callback on the transaction's thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/families/activation/activation.h"
#include "modmanager/executor/families/directory/directory.h"
#include "modmanager/executor/families/file_reader.h"
#include "modmanager/executor/families/loader/plugin.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/executor/families/runtimecontent/runtimecontent.h"
#include "modmanager/executor/staging/staging.h"

namespace qb::modmanager::commit {

inline constexpr std::size_t kMaxPreparedFiles = 100000;
inline constexpr std::int64_t kMaxArtifactBytes = std::int64_t{2} << 30;

// Staged content as a family preparer hands it over.
class manifest {
 public:
  virtual ~manifest() = default;
  virtual std::vector<executor::staging::File> Files() const = 0;
  virtual Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t index) const = 0;
  virtual Error Close() = 0;
};

// A staging manifest held by the batch until it closes.
class stagedManifest final : public manifest {
 public:
  explicit stagedManifest(executor::staging::Manifest m) : m_(std::move(m)) {}
  std::vector<executor::staging::File> Files() const override { return m_.Files(); }
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t index) const override { return m_.Open(index); }
  Error Close() override { return m_.Close(); }

 private:
  executor::staging::Manifest m_;
};

// A loader configuration file the plan leaves as it is: it must stay owned
// by owner alone with exactly this content.
struct loaderConfigState {
  ID owner;
  Digest digest;
};

// Lets one activation family read exactly one target file, at most 1 MiB,
// and remembers the SHA-256 of what it read: the digest the edit was made
// against.
class activationReader final : public executor::families::FileReader {
 public:
  activationReader(const readOnlyFiles* files, ManagedPath target) : files_(files), target_(std::move(target)) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                  const Decimal& limit) override;
  // Empty until a read succeeded; each successful read replaces it.
  const Digest& observed() const { return observed_; }

 private:
  const readOnlyFiles* files_;
  ManagedPath target_;
  Digest observed_;
};

class Batch {
 public:
  // files is the run's read-only view of the instance; without it every
  // operation that must read the instance refuses. The preparations stage on
  // clock, which must outlive the batch.
  Batch(const frozenSet& plan, const readOnlyFiles* files, journal::ActualSet before,
        domain::InstanceContext instance, const qb::Clock& clock)
      : plan_(plan), reader_(files), before_(std::move(before)), instance_(std::move(instance)), clock_(clock) {}
  Batch(const frozenSet& plan, journal::ActualSet before, domain::InstanceContext instance, const qb::Clock& clock)
      : Batch(plan, nullptr, std::move(before), std::move(instance), clock) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { (void)close(); }

  // ---- preparing operations of the release runtime; each failure is also
  // remembered for complete.
  // Directory packages (batch_directory.cpp): every package's material and
  // artifact checked against the plan, then staged together.
  Error PrepareDirectory(const Context& ctx, executor::families::directory::Request request);
  // Activation files and the loader (batch_activation.cpp). owners are the
  // packages that need the rendered file after the plan.
  Error PrepareActivation(const Context& ctx, executor::families::activation::Request request,
                          const std::vector<ID>& owners);
  Error PrepareRuntime(const Context& ctx, executor::families::runtimecontent::Request request,
                       const std::vector<ID>& owners);
  // At most once per batch, even when the first call failed.
  Error PrepareLoader(const Context& ctx, executor::families::loader::Request request);

  // Keeps the stage directory the preparations stage below open until the
  // batch closes, after everything staged in it; the pointer stays valid
  // that long.
  const fs::Dir* HoldPreparationRoot(fs::Dir root);

  // The files an uninstall leaves on the instance; once, for UNINSTALL only.
  Error ReportUninstallInventory(const std::vector<ManagedPath>& paths);

  // ---- shared checks of the preparing operations
  // The artifact is the plan's content of ref, at most 2 GiB, and reads
  // back as exactly its digest and size.
  Error checkArtifact(const Context& ctx, const ID& ref, const Digest& digest, ports::ReaderAt* input,
                      std::int64_t size);
  // Whether a content rule of ref has family and exactly this material in
  // canonical form.
  bool matchesFamily(const ID& ref, std::string_view family, std::string_view material) const;
  // Folds every staged file in, each under a content rule of its owner of
  // one of families; the manifest is the batch's to close whatever happens.
  Error addManifest(std::unique_ptr<manifest> staged, const std::vector<std::string>& families);
  Error addFile(preparedFile file);
  // A reader for the request's one target, once its values fit the plan's
  // fields for that target exactly.
  Result<std::unique_ptr<activationReader>> newActivationReader(
      const executor::families::activation::Request& request) const;
  // Records target as rendered with the digest observed before the plan,
  // and the rendered file, when there is one to write, as a prepared file
  // owned by owners.
  Error addActivation(const ManagedPath& target, const std::optional<executor::families::activation::FileIntent>& file,
                      const std::vector<ID>& owners, const Digest& observed);
  // The most bytes a family may still stage.
  std::uint64_t remainingBytes() const { return plan_.stagedBytes - std::min(bytes_, plan_.stagedBytes); }
  // The first failure of any preparing operation is kept for complete.
  Error rememberFailure(Error err);

  // ---- Workshop and native operations (batch_workshop.cpp, batch_native.cpp);
  // each failure is also remembered for complete.
  // The checks native plans need; without them those operations refuse.
  void useNative(const NativeChecks* checks) { native_ = checks; }
  // One Workshop item downloaded and staged by the Workshop sync family.
  Error PrepareNative(const Context& ctx, executor::families::nativesync::Tool* tool,
                      executor::families::nativesync::Request request);
  // The sealed Workshop item of a native plan, staged as a directory package
  // and checked file by file against the plan's native target.
  Error PrepareWorkshopSources(const Context& ctx, const integration::Document& material,
                               executor::staging::Request request, executor::staging::Tree tree);
  // The native packages' archives staged below their directories, each file
  // checked against the plan's native target.
  Error PrepareNativeSources(const Context& ctx, const integration::Document& material,
                             executor::staging::Request request);
  // The game's mod enablement file rendered for the native packages the
  // plan leaves active (batch_native_config.cpp); the caller fills the
  // request's Owners, ResolveDirectory and StartupArguments.
  Error PrepareNativeConfiguration(const Context& ctx, const integration::Document& material,
                                   executor::families::activation::Request request);
  // The material is the signed native integration document the plan names;
  // it is recorded in the plan's native preparation.
  Error nativeMaterial(const integration::Document& material);

  // ---- used by the transaction
  // Refuses a batch that lacks anything the plan requires.
  Error complete() const;
  // Runs every closer once, last added first; all their errors joined.
  Error close();

  const std::vector<preparedFile>& files() const { return files_; }
  const domain::InstanceContext& instance() const { return instance_; }
  const std::optional<std::vector<ManagedPath>>& inventory() const { return inventory_; }
  std::map<ManagedPath, Digest>& configs() { return configs_; }
  const std::map<ManagedPath, Digest>& configsView() const { return configs_; }
  const std::optional<journal::LoaderState>& loaderView() const { return loader_; }
  std::optional<journal::LoaderState>& loader() { return loader_; }
  bool& loaderPrepared() { return loaderPrepared_; }
  const std::map<ManagedPath, loaderConfigState>& loaderConfigView() const { return loaderConfig_; }

 private:
  Error validateActionDriver() const;

  const frozenSet& plan_;
  const readOnlyFiles* reader_;
  journal::ActualSet before_;
  std::vector<preparedFile> files_;
  std::map<ManagedPath, Digest> configs_;
  std::map<ManagedPath, loaderConfigState> loaderConfig_;
  std::optional<journal::LoaderState> loader_;
  bool loaderPrepared_ = false;
  std::optional<std::vector<ManagedPath>> inventory_;
  domain::InstanceContext instance_;  // the grant's facts, for the family preparers
  const qb::Clock& clock_;
  std::set<std::pair<std::string, std::string>> covered_;  // (owner, family)
  std::vector<std::function<Error()>> closers_;
  std::uint64_t bytes_ = 0;
  Error failure_;
  const NativeChecks* native_ = nullptr;
  // The material nativeMaterial accepted, for the run's native preparation.
  std::optional<json::RawJSON> material_;

 public:
  // The accepted native material, for the preparation the run records.
  const std::optional<json::RawJSON>& acceptedMaterial() const { return material_; }
  // The enablement file's digest the native configuration leaves behind;
  // absent until it was prepared.
  const std::optional<Digest>& nativeActivationDigest() const { return nativeActivation_; }

 private:
  std::optional<Digest> nativeActivation_;
};

}  // namespace qb::modmanager::commit
