#include "cmd/service/purge_take_back.h"

#include <algorithm>
#include <vector>

#include "base/context/context.h"
#include "base/strings/shell_word.h"
#include "base/time/clock.h"
#include "cmd/service/exit_status.h"
#include "desktop/service/gamehost/gamehost_purge.h"
#include "desktop/storage/data_root.h"
#include "gamehost/running/platform/adapter.h"
#include "platform/system_account.h"

namespace qb::cmd::service {
namespace {

// The name the game host gives an instance's account.
bool instanceAccountName(std::string_view name) {
  constexpr std::string_view prefix = "qbgh";
  return name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The data root QUILLBROOK_PROGRAMDATA places, as the service finds it.
Result<std::string> dataRoot() {
  auto database = desktop::storage::DefaultServicePath();
  if (!database) return Fail(database.error());
  return desktop::storage::DataRootOf(*database);
}

// The system clock, picked in one place for both purge processes, which hand
// it to the journal they read.
const Clock& purgeClock() {
  const Clock& clock = SystemClockInstance();
  return clock;
}

// The names of the accounts of the instances the data root's journal records.
Result<std::vector<std::string>> accountsOf(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& instance :
       QB_TRY(desktop::service::RecordedInstancesForPurge(Background(), purgeClock(), root))) {
    std::string name = gamehost::hostplatform::InstanceAccountName(instance);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

int runPurgeAccounts(const std::function<void(std::string_view)>& out,
                     const std::function<void(std::string_view)>& print) {
  const std::string who = "quillbrook-service " + std::string(kPurgeAccountsArgument);
  auto root = dataRoot();
  auto names = root ? accountsOf(*root) : Result<std::vector<std::string>>(Fail(root.error()));
  if (!names) {
    print(who + ": " + names.error().Message());
    return 1;
  }
  for (const std::string& name : *names) out(name);
  return 0;
}

int runPurgeRecords(const std::function<void(std::string_view)>& out,
                    const std::function<void(std::string_view)>& print) {
  const std::string who = "quillbrook-service " + std::string(kPurgeRecordsArgument);
  auto root = dataRoot();
  auto folders = root ? desktop::service::RecordedFoldersForPurge(Background(), purgeClock(), *root)
                      : Result<std::vector<std::string>>(Fail(root.error()));
  if (!folders) {
    print(who + ": " + folders.error().Message());
    return 1;
  }
  for (const std::string& folder : *folders) {
    // One path a line: a name with a line break in it is not written.
    if (folder.find('\n') == std::string::npos) out(folder);
  }
  return 0;
}

int runPurgeTakeBack(std::span<const std::string> args, const std::function<void(std::string_view)>& print) {
  const std::string who = "quillbrook-service " + std::string(kPurgeTakeBackArgument);
  std::vector<platform::SystemAccount> accounts;
  for (const std::string& name : args) {
    if (!instanceAccountName(name)) {
      print(who + ": \"" + strings::EscapedName(name) + "\" is not the name of an instance account");
      return kExitUsage;
    }
    auto account = platform::LookupSystemAccount(name);
    if (!account && Is(account.error(), platform::ErrAccountAbsent)) continue;
    if (!account) {
      print(who + ": " + account.error().Message());
      return 1;
    }
    accounts.push_back(std::move(*account));
  }
  auto root = dataRoot();
  if (!root) {
    print(who + ": " + root.error().Message());
    return 1;
  }
  // Without a journal to read, the take-back below says so (not reached).
  auto ours = accounts.empty() ? Result<std::vector<std::string>>() : accountsOf(*root);
  for (const platform::SystemAccount& account : accounts) {
    if (!ours) break;
    if (std::find(ours->begin(), ours->end(), account.Name) == ours->end()) {
      print(who + ": the account " + account.Name + " is not an instance account of the data root " + strings::EscapedName(*root) +
            " (its game host journal names no instance of it): it is another data root's, and nothing of it is "
            "taken back here");
      return 1;
    }
  }
  auto done = desktop::service::TakeBackAccountsForPurge(Background(), purgeClock(), *root, accounts);
  if (!done) {
    print(who + ": " + done.error().Message());
    return 1;
  }
  for (const std::string& folder : done->Released) {
    print("quillbrook-service: " + strings::EscapedName(folder) +
          " stays with its files, now the service's, with no access list entry of an instance account");
  }
  for (const std::string& why : done->Unreached) print("quillbrook-service: not reached: " + why);
  // The folders the records name were walked above, for every account at
  // once; each account's uid is given back (by the package's userdel) only
  // once nothing else of it is left either.
  const platform::RecordedFoldersWalk recorded = [&](const Context&) -> Error {
    if (done->Unreached.empty()) return {};
    return Errorf("%d of them not reached (above)", static_cast<long long>(done->Unreached.size()));
  };
  int status = done->Unreached.empty() ? 0 : 1;
  for (const platform::SystemAccount& account : accounts) {
    if (Error err = platform::ClearAccountRemains(Background(), account, recorded)) {
      print("quillbrook-service: the instance account " + account.Name + " keeps its uid " +
            std::to_string(account.UID) + ": " + err.Message());
      status = 1;
    }
  }
  return status;
}

}  // namespace qb::cmd::service
