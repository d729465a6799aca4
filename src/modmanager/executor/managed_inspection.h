// The inspection port: the read-only view of one instance's install and
// configuration that mod checks use when they must look at files without
// the right to change them (ports::InspectionFiles). Single files go through
// the managed file port, opened over INSTALL and CONFIG only; inventories
// through its inventory.
#pragma once

#include <memory>
#include <vector>

#include "modmanager/executor/managed_files.h"
#include "modmanager/ports/ports.h"

namespace qb::modmanager::executor {

class ManagedInspectionFiles final : public ports::InspectionFiles {
 public:
  // Opens the INSTALL and CONFIG roots of options (other roots are ignored;
  // a missing one fails the opening) and keeps only their identities.
  static Result<std::shared_ptr<ManagedInspectionFiles>> Open(const Context& ctx, const ManagedFileOptions& options);

  Result<std::vector<ports::ManagedPath>> Inventory(const Context& ctx, const ports::ManagedPath& target,
                                                    std::size_t limit) override;
  Result<domain::Digest> Digest(const Context& ctx, const ports::ManagedPath& target,
                                const ports::Decimal& maximum) override;
  // The digest and size, asking lookup first for an unchanged file.
  Result<std::pair<domain::Digest, std::int64_t>> DigestWithCache(const Context& ctx, const ports::ManagedPath& target,
                                                                  const ports::Decimal& maximum,
                                                                  const managedDigestLookup& lookup,
                                                                  const managedDigestRemember& remember);
  // Registers the targets, controls and output roots and lists every file
  // under the roots through a read-only native output files port (its
  // strict walk: an unregistered file is MOD_FILE_CONFLICT), with the bytes
  // of each control read back and proved; at most 256 MiB in all.
  Result<std::vector<ports::InspectedFile>> NativeOutputs(const Context& ctx,
                                                          const std::vector<ports::ManagedPath>& targets,
                                                          const std::vector<ports::ManagedPath>& controls,
                                                          const std::vector<ports::ManagedPath>& roots) override;
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& target,
                                                  const ports::Decimal& maximum) override;

 private:
  explicit ManagedInspectionFiles(std::shared_ptr<ManagedFiles> files) : files_(std::move(files)) {}
  std::shared_ptr<ManagedFiles> files_;
};

// The registry of native output targets: every target a file under
// INSTALL, every ancestor of a target and every output root with its
// ancestors a directory. Limits: 4096 targets, 256 controls, 100000 roots
// (else MOD_INVALID_INPUT), 10000 registered paths and a consistent tree
// (else MOD_FILE_CONFLICT); every control must be a target
// (MOD_INVALID_INPUT). The value maps each path to whether it is a
// directory.
Result<std::map<ports::ManagedPath, bool>> registerNativeTargets(const std::vector<ports::ManagedPath>& targets,
                                                                 const std::vector<ports::ManagedPath>& controls,
                                                                 const std::vector<ports::ManagedPath>& roots);

}  // namespace qb::modmanager::executor
