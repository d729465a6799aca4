// The handoff inboxes on this platform: private directories of the service
// in which one POSIX ACL entry lets the claiming desktop user write.
#include <map>

#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_tools.h"
#include "platform/sid.h"
#include "platform/tool_access.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

constexpr std::string_view inboxDirectory = "workshop-handoff";

class linuxWorkshopInbox final : public workshopInbox {
 public:
  linuxWorkshopInbox(std::string parent, fs::Dir held, const Clock& clock)
      : parent_(std::move(parent)), held_(std::move(held)), clock_(clock) {}

  Result<std::string> create(const Context& ctx, const domain::Digest& hash, const std::string& sid) override {
    if (hash.Validate()) return Fail(domain::CodeInvalidInput.AsError());
    // Only the one spelling of the user's SID: no other case, no leading zeros.
    const std::optional<unsigned> uid = platform::UIDForSID(sid);
    if (!uid || platform::SIDForUID(*uid) != sid) return Fail(ErrIdentityAuthorization);
    const std::string path = parent_ + "/" + hash.String();
    // Made beneath the held inboxes' folder and held from its creation: the
    // user's rights are set on it, never on what its path leads to.
    fs::Dir inbox = QB_TRY(mm::executor::CreateModToolDirectoryAt(ctx, held_, hash.String()));
    platform::Passage passage = QB_TRY(platform::GrantInboxWriterAt(ctx, inbox.fd(), path, *uid));
    sync::MutexLock lock(mu_);
    passages_.insert_or_assign(hash.String(), std::move(passage));
    return path;
  }

  Result<fs::Dir> open(const Context& ctx, const domain::Digest& hash) override {
    if (Error err = ctx.Err()) return Fail(err);
    if (hash.Validate()) return Fail(domain::CodeInvalidInput.AsError());
    return held_.OpenDir(fs::RelPath::MustParse(hash.String()));
  }

  Error remove(const Context& ctx, const domain::Digest& hash) override {
    if (Error err = ctx.Err()) return err;
    if (hash.Validate()) return domain::CodeInvalidInput.AsError();
    // The user's passage through the service's folders ends with the
    // ticket, before the inbox goes: the data root is owner-only again
    // once no inbox of that user is left.
    Error closed;
    {
      sync::MutexLock lock(mu_);
      if (auto it = passages_.find(hash.String()); it != passages_.end()) {
        closed = it->second.Close();
        passages_.erase(it);
      }
    }
    Error removed = mm::executor::RemoveModInboxDirectoryAt(ctx, held_, hash.String(), clock_);
    return closed ? Join(removed, closed) : removed;
  }

 private:
  std::string parent_;
  fs::Dir held_;  // the inboxes' folder, held from the mod state folder's anchor
  const Clock& clock_;  // paces the retries of a removal a busy tool holds up
  sync::Mutex mu_;
  // The passage of each live inbox, by ticket hash.
  std::map<std::string, platform::Passage> passages_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<workshopInbox>> newLinuxWorkshopInbox(const Context& ctx, const fs::Dir& parent,
                                                             const Clock& clock) {
  fs::Dir held = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, parent, inboxDirectory, false));
  std::string path = parent.name() + "/" + std::string(inboxDirectory);
  // No inbox lives yet: a passage through the inboxes' folder is what a
  // run that ended without removing its inboxes left, and is closed.
  QB_CHECK(platform::ClosePassagesAt(held.fd(), path));
  return std::unique_ptr<workshopInbox>(new linuxWorkshopInbox(std::move(path), std::move(held), clock));
}

}  // namespace qb::desktop::service
