#include <grp.h>
#include <pwd.h>

#include <mutex>

#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "platform/process_fd.h"
#include "platform/system_account.h"
#include "platform/tool_access.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 30s;
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kNoLogin = "/usr/sbin/nologin";

// The account tools lock the database themselves, but two runs at once in one
// process would only make one of them wait and retry; one at a time is enough.
// It serializes the look-up and run of the tools and guards no data.
sync::Mutex& toolMutex() {
  static sync::Mutex mu;
  return mu;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool SystemAccount::Privileged() const {
  if (UID == 0 || GID == 0) return true;
  for (gid_t g : Groups) {
    if (g == 0) return true;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(g, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      std::string n = found->gr_name;
      if (n == "sudo" || n == "wheel" || n == "adm" || n == "admin" || n == "root") return true;
    }
  }
  return false;
}

Result<SystemAccount> LookupSystemAccount(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(SysError("read account " + name, rc));
  if (found == nullptr) return Fail(Errorf("account %s: %w", name, ErrAccountAbsent));
  SystemAccount account;
  account.Name = pw.pw_name;
  account.UID = pw.pw_uid;
  account.GID = pw.pw_gid;
  account.Home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  account.Shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account.Name.c_str(), account.GID, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.Name.c_str(), account.GID, groups.data(), &count) < 0) {
      return Fail(Errorf("read groups of account %s", name));
    }
  }
  groups.resize(static_cast<std::size_t>(count));
  account.Groups = std::move(groups);
  return account;
}

Result<SystemAccount> LookupSystemAccountByUID(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(SysError("read account of uid " + std::to_string(uid), rc));
  if (found == nullptr) return Fail(Errorf("uid %d: %w", static_cast<long long>(uid), ErrAccountAbsent));
  return LookupSystemAccount(pw.pw_name);
}

Result<SystemAccount> EnsureSystemAccount(const Context& ctx, const std::string& name, const std::string& home) {
  if (!validName(name)) return Fail(Errorf("account name %q is invalid", name));
  if (home.empty() || home[0] != '/' || home.find(':') != std::string::npos || home.find('\n') != std::string::npos) {
    return Fail(Errorf("account home %q is invalid", home));
  }
  sync::MutexLock lock(toolMutex());
  auto existing = LookupSystemAccount(name);
  if (existing) return existing;
  if (!Is(existing.error(), ErrAccountAbsent)) return Fail(existing.error());
  Error made = RunSystemToolChecked(ctx, kUseradd,
                                    {"--system", "--user-group", "--no-create-home", "--no-log-init", "--home-dir",
                                     home, "--shell", kNoLogin, "--", name},
                                    kToolTimeout);
  if (made) {
    // The lock keeps this process's callers apart, not another process
    // making the same account meanwhile (useradd then exits 9, the name in
    // use): the account asked for is there, which is what was to be ensured.
    if (auto meanwhile = LookupSystemAccount(name)) return meanwhile;
    return Fail(Errorf("create account %s: %w: %w", name, made, ErrAccountTool));
  }
  return LookupSystemAccount(name);
}

Error RemoveAccountSharedFiles(const Context& ctx, const SystemAccount& account) {
  std::vector<Error> errs;
  for (std::string_view folder : kSharedFolders) {
    auto dir = fs::Dir::Open(std::string(folder));
    if (!dir && Is(dir.error(), fs::ErrNotFound)) continue;
    Error err = dir ? RemoveAccountsFromTreeAt(ctx, *dir, {account.UID}, {account.GID}) : dir.error();
    if (err) errs.push_back(Errorf("remove what account %s left in %s: %w", account.Name, folder, err));
  }
  return Join(errs);
}

Error RemoveSystemAccount(const Context& ctx, const std::string& name, const RecordedFoldersWalk& recorded) {
  if (!validName(name)) return Errorf("account name %q is invalid", name);
  if (!recorded) return Errorf("remove account %s: no walk of the folders recorded for it", name);
  sync::MutexLock lock(toolMutex());
  auto existing = LookupSystemAccount(name);
  if (!existing && Is(existing.error(), ErrAccountAbsent)) return recorded(ctx);
  if (!existing) return existing.error();
  // While the account is there a failure is met again by the next removal.
  if (Error err = ClearAccountRemains(ctx, *existing, recorded)) {
    return Errorf("account %s keeps its uid %d: %w", name, static_cast<long long>(existing->UID), err);
  }
  Error removed = RunSystemToolChecked(ctx, kUserdel, {"--", name}, kToolTimeout);
  if (removed) return Errorf("remove account %s: %w: %w", name, removed, ErrAccountTool);
  return {};
}

}  // namespace qb::platform
