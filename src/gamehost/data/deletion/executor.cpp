/*
 * Checks an instance deletion command and hands it, with its intent, to the path its scope names;
 * no file is removed here. The layout is shared state: it is swapped and read under one mutex, and
 * readers get their own shared pointer. The path check at the end works on text first and opens
 * the parent folder through the layout after that.
 */
#include "gamehost/data/deletion/executor.h"

#include <limits>

#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost::deletion {

Result<std::unique_ptr<DeletionExecutor>> DeletionExecutor::New(Journal* journal,
                                                                std::shared_ptr<const DirectoryLayout> layout,
                                                                std::shared_ptr<DeletionController> controller) {
  if (journal == nullptr || layout == nullptr) {
    return Fail(Errorf("%w: deletion executor needs a journal and a layout", ErrInvalidCommand));
  }
  // The controller may be null here; the staged path, for one, refuses when it finds none. The
  // journal is held as a raw pointer and must outlive the executor.
  return std::unique_ptr<DeletionExecutor>(new DeletionExecutor(journal, std::move(layout), std::move(controller)));
}

Error DeletionExecutor::SwitchLayout(std::shared_ptr<const DirectoryLayout> layout) {
  if (layout == nullptr) return Errorf("%w: deletion executor needs a layout", ErrInvalidCommand);
  sync::MutexLock lock(mu_);
  layout_ = std::move(layout);
  return {};
}

std::shared_ptr<const DirectoryLayout> DeletionExecutor::layout() const {
  sync::MutexLock lock(mu_);
  // The copy keeps a layout alive for a caller that is still using it when SwitchLayout installs
  // another.
  return layout_;
}

Result<CommandResult> DeletionExecutor::Execute(const Context& ctx, Execution* execution, const Command& command) {
  if (Error err = command.Validate(); err) return Fail(err);
  // At the largest signed 64-bit revision there is no higher one left to move to.
  if (command.Type != CommandType::DeleteInstance ||
      command.ExpectedActualRevision == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(Errorf("%w: not an executable instance deletion", ErrInvalidCommand));
  }
  const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || !payload->InstanceDeletionIntent) {
    return Fail(Errorf("%w: instance deletion carries no intent", ErrInvalidCommand));
  }
  const InstanceDeletionIntent& intent = *payload->InstanceDeletionIntent;
  if (intent.DeletionScope == deletionwire::DirectScope) {
    return executeDirectDirectory(ctx, execution, command, intent);
  }
  if (intent.DeletionScope == deletionwire::DirectoryScope) return executeDirectory(ctx, execution, command, intent);
  // Whatever scope matches neither constant above ends here, so a new scope needs its own branch
  // before this line.
  return executeStaged(ctx, execution, command, intent);
}

}  // namespace qb::gamehost::deletion

#include <filesystem>

#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deletion {

Error verifyLocalDeletionPath(const Context& ctx, const DirectoryLayout& layout, const std::string& path,
                              const std::string& root) {
  if (path.empty() || root.empty() || !runtime::CanonicalAbsolute(path)) {
    return Errorf("%w: deletion path %s is not absolute and clean", ErrUnsafeStorageRoot, path);
  }
  if (runtime::ValidateManagedPath(root, path)) {
    return Errorf("%w: deletion path %s is outside %s", ErrUnsafeStorageRoot, path, root);
  }
  const std::filesystem::path p(path);
  // A file-system root is its own parent ("/" gives "/"), so it has no name to look up in a parent
  // folder.
  if (p.parent_path() == p) return Errorf("%w: deletion path %s is the file system root", ErrUnsafeStorageRoot, path);
  fs::Dir parent = QB_TRY(layout.OpenManagedDirectory(ctx, p.parent_path().string()));
  // Lstat reports a link as a link instead of what it points to, which lets the type check below
  // refuse it.
  fs::FileInfo info = QB_TRY(parent.Lstat(QB_TRY(fs::RelPath::Parse(p.filename().string()))));
  if (info.type != fs::FileType::Directory && info.type != fs::FileType::Regular) {
    return Errorf("%w: deletion path %s is a link or a special file", ErrUnsafeStorageRoot, path);
  }
  return {};
}

}  // namespace qb::gamehost::deletion
