// A file port that stops inside its writes: crash tests of commits wrap the
// real port in it to end a process exactly while a file step is under way
// (a before-image saved, part of the new content staged, all of it staged
// and the target not yet replaced), where no journal record marks the
// moment. The stepping is a test's; nothing opens it without a kill point
// or a test's own callback.
//
//   auto stepped = std::make_shared<SteppedFiles>(files, [](FileStepPoint p, std::uint64_t write) {...});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "modmanager/ports/ports.h"

namespace qb::modmanager::executor {

// What a write through SteppedFiles is doing when its callback runs.
enum class FileStepPoint : std::int64_t {
  BeforeImageSaved = 1,  // a write under MOD_JOURNAL (a before-image) completed
  MidWrite,              // part of the new content has reached the staging file
  BeforeRename,          // all of it has; the target is not yet replaced
};

// Passes every call to files; writes under any root but MOD_JOURNAL feed
// their content a few bytes at a time and call at with MidWrite once some
// of it was read and with BeforeRename when the content ended, together
// with the ordinal of the write among this port's stepped writes (1, 2, ...).
// A write under MOD_JOURNAL calls at with BeforeImageSaved (and ordinal 0)
// once it succeeded.
class SteppedFiles final : public ports::RecoveryFiles {
 public:
  using Callback = std::function<void(FileStepPoint, std::uint64_t write)>;
  SteppedFiles(std::shared_ptr<ports::RecoveryFiles> files, Callback at);

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum) override;
  Error Replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) override;
  Error Remove(const Context& ctx, const ports::ManagedPath& path, const domain::Digest& expected) override;
  Error SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) override;
  // The inner port's staged replacements, stepped the same way: MidWrite
  // while a file is staged, BeforeRename when it is published.
  std::unique_ptr<ports::StagedReplacements> Staged() override;

 private:
  friend class steppedStaged;
  std::shared_ptr<ports::RecoveryFiles> files_;
  Callback at_;
  std::uint64_t writes_ = 0;
};

// The point at which a crash test's service kills its mod commit: the
// text "write:<n>" (the n-th stepped write, once part of its content is
// staged) or "rename:<n>" (before the n-th stepped write renames its
// staging file onto its target), n from 1.
struct CommitKillPoint {
  FileStepPoint At = FileStepPoint::MidWrite;
  std::uint64_t Write = 0;
  friend bool operator==(const CommitKillPoint&, const CommitKillPoint&) = default;
};
// MOD_INVALID_INPUT for any other text.
Result<CommitKillPoint> ParseCommitKillPoint(std::string_view text);

}  // namespace qb::modmanager::executor
