/*
 * Checks managedACL's verdicts on real files and directories in a temporary folder, so it needs a
 * file system with POSIX lists and the setfacl command. The two table tests give an object a list,
 * open it and hand the descriptor to inspect or inspectReadOnly, comparing the result with the
 * row's expectation and the error with CodeFileConflict. A third test takes one directory and one
 * file through secure, inspect, takeoverRights and protect, where each step builds on the state
 * the last one left. The rest pins which user IDs gameAccount accepts, first with fixed numbers
 * and then with an account created on the host.
 */
#include "modmanager/executor/managed_acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "platform/managed_security.h"
#include "platform/system_account.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

// The tables spell this number out as u:60001, so both must change together. 60002 stands for a
// user who is neither the game nor the service.
constexpr std::uint32_t kGame = 60001;

// A new file or directory at p with the lists written by setfacl, an
// independent writer of POSIX lists (defaults: none when empty).
void aclObject(const stdfs::path& p, bool directory, const std::string& acl, const std::string& defaults) {
  if (directory) {
    stdfs::create_directory(p);
  } else {
    std::ofstream(p) << "x";
  }
  // A failed ASSERT returns from this helper only, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. --set replaces the whole list, so each acl string has to carry the
  // u::, g:: and o:: entries itself.
  ASSERT_EQ(test::RunCommand("setfacl --set '" + acl + "' " + p.string()).first, 0);
  // Only directories can hold a default list, so a row with defaults must also set directory.
  if (!defaults.empty()) ASSERT_EQ(test::RunCommand("setfacl -d --set '" + defaults + "' " + p.string()).first, 0);
}

// Each object's list is written by setfacl and then inspected.
TEST(ManagedACL, InspectionTable) {
  test::TempDir tmp;
  // The same group as g:100 in the rows; with another number here those entries would belong to an
  // unknown group.
  const auto users = 100u;
  struct row {
    const char* name;
    bool directory;
    const char* root;
    const char* acl;  // for setfacl --set
    bool localRead;
    bool passes;
  };
  // Most rows differ from a passing one in a single respect, so a wrong verdict points at one
  // rule. An entry counts only as far as the mask lets it: u:60001:r-x under m::r-- leaves r--,
  // which an INSTALL file refuses just as it refuses a plain r-- entry.
  const row rows[] = {
      {"install file", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,m::r-x,o::---", false, true},
      {"install file, game reads only", false, "INSTALL", "u::rw-,u:60001:r--,g::---,m::r--,o::---", false, false},
      {"install file, no game entry", false, "INSTALL", "u::rw-,g::---,o::---", false, false},
      {"config file", false, "CONFIG", "u::rw-,u:60001:r--,g::---,m::r--,o::---", false, true},
      {"config file, game may execute", false, "CONFIG", "u::rw-,u:60001:r-x,g::---,m::r-x,o::---", false, false},
      {"config directory", true, "CONFIG", "u::rwx,u:60001:r-x,g::---,m::r-x,o::---", false, true},
      {"game right cut by the mask", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,m::r--,o::---", false, false},
      {"journal file", false, "MOD_JOURNAL", "u::rw-,g::---,o::---", false, true},
      {"journal file with a game entry", false, "MOD_JOURNAL", "u::rw-,u:60001:r--,g::---,m::r--,o::---", false, false},
      {"owner cannot write", false, "MOD_JOURNAL", "u::r--,g::---,o::---", false, false},
      {"group reads", false, "MOD_JOURNAL", "u::rw-,g::r--,o::---", false, false},
      {"others read", false, "MOD_JOURNAL", "u::rw-,g::---,o::r--", false, false},
      {"another user", false, "MOD_JOURNAL", "u::rw-,u:60002:r--,g::---,m::r--,o::---", false, false},
      {"root's entry", false, "MOD_JOURNAL", "u::rw-,u:0:rwx,g::---,m::rwx,o::---", false, true},
      {"users read, local read on", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---", true, true},
      {"users read, local read off", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---", false,
       false},
      {"users write", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,g:100:rwx,m::rwx,o::---", true, false},
      {"users under the journal", false, "MOD_JOURNAL", "u::rw-,g::---,g:100:r--,m::r--,o::---", true, false},
  };
  int i = 0;
  for (const row& c : rows) {
    // Numbered names keep spaces and quotes out of the path, which aclObject puts unquoted into a
    // shell command.
    const stdfs::path p = tmp.path() / std::to_string(i++);
    ASSERT_NO_FATAL_FAILURE(aclObject(p, c.directory, c.acl, "")) << c.name;
    int fd = ::open(p.c_str(), O_RDONLY);
    // The test process created the object and so owns it; its effective user therefore has to play
    // the service.
    managedACL acl{::geteuid(), kGame, c.localRead, users};
    auto r = acl.inspect(fd, c.root, c.directory);
    ::close(fd);
    EXPECT_EQ(static_cast<bool>(r), c.passes) << c.name;
    // The code is checked too, so that a refusal for some other reason, such as a failed system
    // call, does not count as the expected one.
    if (!r) EXPECT_TRUE(domain::HasCode(r.error(), domain::CodeFileConflict)) << c.name;
  }
}

// The read-only inspection of an install not yet taken over: the strict
// rules first, then, only where allowed and with local read, the looser
// ones of an install the service did not secure itself.
TEST(ManagedACL, ReadOnlyInspectionFallsBackToThePreTakeoverRules) {
  test::TempDir tmp;
  struct row {
    const char* name;
    bool directory;
    const char* root;
    const char* acl;       // for setfacl --set
    const char* defaults;  // for setfacl -d --set; empty: none
    bool passes;           // with the fallback allowed
  };
  // The CONFIG file with r-x for the game shows the fallback at work: the strict table above
  // refuses that right on a config file, while here it passes. Write access for the users is
  // refused even when only a default list grants it, since new children would inherit it.
  const row rows[] = {
      {"strict install file", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---", "", true},
      {"users and game read more than strictly", false, "CONFIG", "u::rw-,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---",
       "", true},
      {"inherited lists", true, "INSTALL", "u::rwx,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---",
       "u::rwx,u:60001:r-x,g::---,g:100:r-x,m::r-x,o::---", true},
      {"a default entry lets the users write", true, "INSTALL", "u::rwx,u:60001:r-x,g::---,m::r-x,o::---",
       "u::rwx,u:60001:r-x,g::---,g:100:rwx,m::rwx,o::---", false},
      {"root's group", false, "INSTALL", "u::rw-,u:60001:r-x,g::r-x,m::r-x,o::---", "", true},
      {"users write", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,g:100:rwx,m::rwx,o::---", "", false},
      {"game writes", false, "INSTALL", "u::rw-,u:60001:rwx,g::---,m::rwx,o::---", "", false},
      {"game reads only", false, "INSTALL", "u::rw-,u:60001:r--,g::---,m::r--,o::---", "", false},
      {"others read", false, "INSTALL", "u::rw-,u:60001:r-x,g::---,m::r-x,o::r--", "", false},
      {"another user", false, "INSTALL", "u::rw-,u:60001:r-x,u:60002:r--,g::---,m::r-x,o::---", "", false},
      {"not an install root", false, "MOD_JOURNAL", "u::rw-,g::---,g:100:r--,m::r--,o::---", "", false},
  };
  int i = 0;
  for (const row& c : rows) {
    const stdfs::path p = tmp.path() / std::to_string(i++);
    ASSERT_NO_FATAL_FAILURE(aclObject(p, c.directory, c.acl, c.defaults)) << c.name;
    int fd = ::open(p.c_str(), O_RDONLY);
    managedACL acl{::geteuid(), kGame, true, 100u};
    // The order matters: the strict verdict is taken before preTakeover is switched on, and the
    // last call keeps preTakeover but drops localRead. All three look at the same descriptor, so
    // only the flags can change the answer.
    auto strictly = acl.inspectReadOnly(fd, c.root, c.directory);
    acl.preTakeover = true;
    auto allowed = acl.inspectReadOnly(fd, c.root, c.directory);
    acl.localRead = false;
    auto withoutLocalRead = acl.inspectReadOnly(fd, c.root, c.directory);
    ::close(fd);
    EXPECT_EQ(static_cast<bool>(allowed), c.passes) << c.name;
    if (!allowed) EXPECT_TRUE(domain::HasCode(allowed.error(), domain::CodeFileConflict)) << c.name;
    // The fallback may only widen what passes. Where the strict rules refuse, the object can pass
    // through the fallback alone, so taking local read away must refuse it again.
    if (strictly) {
      EXPECT_TRUE(allowed) << c.name << ": what passes the strict rules passes";
    } else {
      EXPECT_FALSE(withoutLocalRead) << c.name << ": the fallback needs local read";
    }
  }
}

TEST(ManagedACL, RefusesInheritanceSetIDAndForeignOwners) {
  test::TempDir tmp;
  managedACL acl{::geteuid(), kGame, false, std::nullopt};
  const stdfs::path dir = tmp.path() / "d";
  stdfs::create_directory(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // secure returns an Error, which is true on failure, whereas inspect returns a Result, which is
  // true on success; hence ASSERT_FALSE here and EXPECT_TRUE below.
  ASSERT_FALSE(acl.secure(fd, "INSTALL", true));
  EXPECT_TRUE(acl.inspect(fd, "INSTALL", true));
  // Only the default list is added. The directory's own access list stays as secure left it, so
  // the refusal that follows comes from inheritance.
  ASSERT_EQ(test::RunCommand("setfacl -d -m u:60001:r-x " + dir.string()).first, 0);
  EXPECT_FALSE(acl.inspect(fd, "INSTALL", true)) << "a default list is inheritance";
  EXPECT_FALSE(acl.inspect(fd, "INSTALL", false)) << "the kind must match";
  ::close(fd);

  const stdfs::path file = tmp.path() / "f";
  std::ofstream(file) << "x";
  fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_FALSE(acl.secure(fd, "INSTALL", false));
  EXPECT_TRUE(acl.inspect(fd, "INSTALL", false));
  // On a file with named entries the group digit of the mode sets the mask. The 5 keeps r-x
  // effective for the game, leaving the set-user-ID bit as the reason for the refusal.
  ASSERT_EQ(::fchmod(fd, 04750), 0);
  EXPECT_FALSE(acl.inspect(fd, "INSTALL", false)) << "set-user-ID";
  // Clears the set-user-ID bit first, so that the next refusal is due to the owner. A group of -1
  // in fchown leaves the group as it is; giving a file away needs root or the matching capability.
  ASSERT_EQ(::fchmod(fd, 0750), 0);
  ASSERT_EQ(::fchown(fd, 60002, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(acl.inspect(fd, "INSTALL", false)) << "another owner";
  // The takeover trusts the finished tool as an owner, nobody else.
  EXPECT_EQ(diagnosticTag(acl.takeoverRights(fd, false).error()), "acl_owner_untrusted");
  acl.finishedTool = 60002;
  EXPECT_TRUE(acl.takeoverRights(fd, false));
  ASSERT_FALSE(acl.protect(fd, "INSTALL", false));
  EXPECT_TRUE(acl.inspect(fd, "INSTALL", false));
  ::close(fd);

  // The second argument is the service's own account. UINT32_MAX equals the user ID -1, which
  // chown reads as "leave unchanged", so it can never name an owner.
  EXPECT_FALSE(gameAccount(0, 0));
  EXPECT_FALSE(gameAccount(1, 0)) << "daemon, a fixed account";
  EXPECT_FALSE(gameAccount(99, 0));
  EXPECT_FALSE(gameAccount(65534, 0));
  EXPECT_FALSE(gameAccount(UINT32_MAX, 0));
  // 1000 is refused here and accepted on the next line; the only difference is that here it is
  // also the service's account.
  EXPECT_FALSE(gameAccount(1000, 1000));
  EXPECT_TRUE(gameAccount(1000, 0));
  // An instance account as useradd --system makes it: the dynamic system
  // range, from 999 down.
  EXPECT_TRUE(gameAccount(999, 0));
  // The lower edge of the accepted range: 99 is refused above, 100 passes.
  EXPECT_TRUE(gameAccount(100, 0));
}

// The platform makes each instance's account with the system's own account
// tool as a system account; such an account must be one whose files the mod
// manager may manage, or no instance of this host could take a mod.
TEST(ManagedACL, AnInstanceAccountThePlatformMakesIsAGameAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account needs root";
  // The remainder keeps at most five digits, so a process ID of 1234567 gives qbt-mod34567, short
  // enough for a Linux account name, while parallel runs rarely collide.
  const std::string name = "qbt-mod" + std::to_string(::getpid() % 100000);
  // Set up before the account is made, so the destructor also runs when the ASSERT below leaves
  // the test early. userdel's complaint about an account that was never created is dropped.
  struct cleanup {
    std::string name;
    ~cleanup() { test::RunCommand("userdel " + name + " 2>/dev/null"); }
  } removed{name};
  auto made = platform::EnsureSystemAccount(Background(), name, "/nonexistent");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(gameAccount(made->UID, platform::ProcessAccount())) << "uid " << made->UID;
}

}  // namespace
}  // namespace qb::modmanager::executor
