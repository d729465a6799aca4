// Game-written objects inside mutable scopes: their facts, taking the
// game's write access away after a run, and deleting what the game created.
// Such objects need not be registered targets; registration only changes
// what a deletion allows.
#include <cerrno>

#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

// Recognises the error for a path component that exists but is no directory.
bool notADirectory(const Error& err) {
  const fs::PathError* p = As<fs::PathError>(err);
  return p != nullptr && p->code == ENOTDIR;
}

}  // namespace

// Reports absence as an empty fact, not as an error, in three cases: an ancestor is missing, an
// ancestor is a file, or the last name is missing. The target has to be one the game writes. Scope
// quotas are not applied; only the general size limit holds.
Result<managedpaths::NativeFact> NativeFiles::FactsUnregisteredMutable(const Context& ctx, const ManagedPath& target) {
  sync::MutexLock lock(mu_);
  if (!gameWritten(target)) return Fail(conflict());
  auto chain = mutableParent(ctx, target);
  if (!chain) {
    // A file where a directory of the path would be: nothing can lie below.
    if (notADirectory(chain.error())) return managedpaths::NativeFact{};
    return Fail(mapped(chain.error()));
  }
  opened object;
  object.chain = std::move(*chain);
  auto run = [&]() -> Result<managedpaths::NativeFact> {
    if (!object.chain.present || object.chain.missingAncestor) {
      // Absence is reported only if the chain still passes its check, since a path that was
      // changed meanwhile proves nothing about the target.
      QB_CHECK(object.chain.check(ctx));
      return managedpaths::NativeFact{};
    }
    // No kind is demanded, because the game may have put a file or a directory here; the handle's
    // status decides below whether a digest is taken.
    auto file = openChild(object.chain.directory(), object.chain.leaf, std::nullopt, false);
    if (!file) {
      if (!modFileNotFound(file.error())) return Fail(file.error());
      QB_CHECK(object.chain.check(ctx));
      return managedpaths::NativeFact{};
    }
    object.file = std::move(*file);
    platform::HandleStatus st = QB_TRY(platform::StatHandle(object.file.fd()));
    const bool directory = st.kind == platform::HandleKind::Directory;
    managedpaths::NativeFact fact =
        QB_TRY(factWithCap(ctx, object.file.fd(), directory, !directory, false, options_.MaxBytes, false));
    if (fact.VolumeSerial != object.chain.root.device) return Fail(conflict());
    QB_CHECK(object.chain.check(ctx));
    return fact;
  };
  auto fact = run();
  Error closed = object.close();
  if (!fact) return Fail(Join(mapped(fact.error()), closed));
  // A failed close discards a fact that was otherwise good.
  if (closed) return Fail(closed);
  return fact;
}

// An object that is already gone counts as success. The given kind is passed to the opening, so
// callers take it from the fact they listed.
Error NativeFiles::RevokeDynamicObject(const Context& ctx, const ManagedPath& target, bool directory) {
  sync::MutexLock lock(mu_);
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  opened object = QB_TRY(openUnregisteredMutable(ctx, target, directory, false, false));
  auto run = [&]() -> Error {
    if (!object.present()) return mapped(object.chain.check(ctx));
    // The descriptor is derived from the fact of the object just opened, with write access off.
    platform::SecurityDescriptor built = QB_TRY(writableSecurity(object.fact, false));
    QB_CHECK(mapped(object.chain.check(ctx)));
    QB_CHECK(mapped(platform::WriteDescriptor(object.file.fd(), built, {.owner = true, .lists = true})));
    auto back = inspectSecurity(object.file.fd(), directory);
    if (!back) return mapped(back.error());
    // The write is trusted only after the descriptor, read back through the same handle, has the
    // same text as the one built.
    if (back->SDDL != platform::DescriptorText(built)) return writeFailed();
    return Join(mapped(object.chain.check(ctx)), sync(ctx, ports::RootInstall));
  };
  Error err = run();
  return Join(err, object.close());
}

// Takes a chain and file the caller has opened, and closes the file itself once it is removed. The
// caller still closes the rest.
Error NativeFiles::deleteOpened(const Context& ctx, managedParent& chain, managedFile& file, bool directory) {
  QB_CHECK(mapped(chain.check(ctx)));
  // Linux removes by name within the held directory; there is no read-only
  // attribute standing in the way.
  QB_CHECK(mapped(removeOpened(chain.directory(), chain.leaf, file.fd(), directory)));
  QB_CHECK(mapped(file.close()));
  return Join(mapped(chain.check(ctx)), sync(ctx, ports::RootInstall));
}

Error NativeFiles::DeleteMutableObject(const Context& ctx, const ManagedPath& target, bool directory,
                                       bool allowRegistered) {
  sync::MutexLock lock(mu_);
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  // Outside a mutable scope nothing is deleted, whatever the flag says; allowRegistered only lifts
  // the refusal for registered targets.
  if (matchingMutableScope(target) == nullptr || (!allowRegistered && paths_.contains(target))) return conflict();
  opened object = QB_TRY(openUnregisteredMutable(ctx, target, directory, false, false));
  Error err = object.present() ? deleteOpened(ctx, object.chain, object.file, directory)
                               : mapped(object.chain.check(ctx));
  return Join(err, object.close());
}

}  // namespace qb::modmanager::executor
