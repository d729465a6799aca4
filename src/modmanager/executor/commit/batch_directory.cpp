// Directory packages in a batch: each package's family material and artifact
// are held to the plan before the family stages anything, and every staged
// file must fall under a DIRECTORY_PACKAGE_V1 rule of its owner.
#include "modmanager/executor/commit/batch.h"

namespace qb::modmanager::commit {
namespace {

namespace directory = executor::families::directory;

// The directory family's result as the batch holds it until it closes.
class directoryManifest final : public manifest {
 public:
  explicit directoryManifest(directory::Prepared p) : p_(std::move(p)) {}
  std::vector<executor::staging::File> Files() const override { return p_.Files(); }
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t index) const override { return p_.Open(index); }
  Error Close() override { return p_.Close(); }

 private:
  directory::Prepared p_;
};

}  // namespace

Error Batch::PrepareDirectory(const Context& ctx, directory::Request request) {
  auto run = [&]() -> Error {
    for (const directory::Package& p : request.Packages) {
      const ID& ref = p.Owner.PackageRef;
      if (!matchesFamily(ref, "DIRECTORY_PACKAGE_V1", p.Family)) return domain::CodePlanStale.AsError();
      QB_CHECK(checkArtifact(ctx, ref, p.ArtifactDigest, p.Input.Reader, p.Input.Size));
    }
    request.MaxStagedBytes = std::min(request.MaxStagedBytes, remainingBytes());
    directory::Prepared prepared = QB_TRY(directory::Prepare(ctx, request, clock_));
    return addManifest(std::make_unique<directoryManifest>(std::move(prepared)), {"DIRECTORY_PACKAGE_V1"});
  };
  return rememberFailure(run());
}

}  // namespace qb::modmanager::commit
