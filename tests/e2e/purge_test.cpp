// The package's purge (packaging/debian/postrm, run with "purge" as dpkg runs
// it) on this host, in a mount namespace of its own whose /var/lib is a
// tmpfs (the folder a removal keeps, and the record a purge keeps beside
// it) and whose /etc is a copy (the accounts), with real accounts and real
// mounts, and a stand-in for the kept copy
// of the executable: it names the accounts of its data root's journal and
// takes back what it is asked to. What is judged is the script's own work:
// which accounts go, which stay and are named, what it removes, and what it
// remembers across purges and installs.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/executables.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;

// An instance account's name unique to the run: "qbgh" and 12 hexadecimal
// digits, as the service names them.
std::string accountName() {
  std::random_device seed;
  std::mt19937_64 bits(seed());
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(bits() & 0xffffffffffffULL));
  return "qbgh" + std::string(text);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stand-in for the executable's copy a removal keeps: its version, the
// accounts its data root's journal names (QB_OURS), and a take-back that
// reaches everything.
constexpr const char* kKeptCopy = R"sh(#!/bin/sh
case $1 in
--version) echo "quillbrook-service 0-stand-in" ;;
--internal-purge-accounts) printf '%s\n' "$QB_OURS" ;;
--internal-purge-take-back) exit 0 ;;
*) exit 64 ;;
esac
)sh";

// The whole life, in one namespace (its /var/lib lasts as long as it):
// each purge's output and status in $T/purge-N.out, what is left after it
// in $T/left-N.
constexpr const char* kLife = R"sh(
set -u
mount -t tmpfs -o mode=0755 qb-purge-test /var/lib
# The accounts of this namespace only: a copy of /etc bound over it, so that
# the purge meets no other run's instance accounts, and changes none.
cp -a /etc "$T/etc" && mount --bind "$T/etc" /etc
for a in $QB_OURS $QB_OTHER; do
	useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent \
		--shell /usr/sbin/nologin "$a" || exit 1
done
# Every other instance account of the copy is another data root's here too.
keep=/var/lib/quillbrook-service
# No unit here to purge the enablement of.
mkdir -p "$T/bin" && printf '#!/bin/sh\nexit 0\n' >"$T/bin/deb-systemd-helper" && chmod 0755 "$T/bin/deb-systemd-helper"
PATH=$T/bin:$PATH
# A removal's kept folder: the data root's parent as the drop-in wrote it,
# with a trailing slash, and the copy of the executable.
removed() {
	install -d -m 0700 "$keep"
	printf '%s\n' "$T/srv//qb/" >"$keep/programdata"
	install -m 0700 "$T/kept-copy" "$keep/quillbrook-service"
}
# A data root with the logs kept elsewhere by a bind of a folder of the
# same disk, as the service's refusal of a link advises.
data_root() {
	root=$T/srv/qb/QuillBrook
	mkdir -p "$root/gamehost/state" "$root/logs" "$T/logs-elsewhere"
	echo journal >"$root/gamehost/state/gamehost.db"
	echo log >"$T/logs-elsewhere/service.log"
	mountpoint -q "$root/logs" || mount --bind "$T/logs-elsewhere" "$root/logs"
}
purge() {
	rc=0
	sh "$SCRIPTS/postrm" purge >"$T/purge-$1.out" 2>&1 || rc=$?
	echo "exit $rc" >>"$T/purge-$1.out"
	{
		ls -A "$T/srv/qb/QuillBrook" 2>/dev/null | sed 's/^/root: /'
		ls -A /var/lib | sed 's/^/var-lib: /'
		cat "$T/logs-elsewhere/service.log" 2>/dev/null | sed 's/^/elsewhere: /'
		for a in $QB_OURS $QB_OTHER; do
			getent shadow "$a" | awk -F: '{ print "account: " $1 " " substr($2, 1, 1) " " $8 }'
		done
	} >"$T/left-$1"
}

# 1: a file system mounted inside the data root (beside the logs' bind):
# the purge cannot finish and remembers it.
removed
data_root
mkdir -p "$root/gamehost/inner"
mount -t tmpfs -o size=1m qb-purge-inner "$root/gamehost/inner"
purge 1
umount "$root/gamehost/inner"
# 2: mended, the purge finishes, the logs' bind and what it holds left.
purge 2
umount "$T/srv/qb/QuillBrook/logs"
rm -rf "$T/srv/qb/QuillBrook"
# 3: installed again (whose postinst drops the kept folder), removed and
# purged: the accounts the first purges kept stay.
rm -rf "$keep"
removed
data_root
purge 3
umount "$T/srv/qb/QuillBrook/logs"
# 4: those accounts removed by hand as the purge says: the next purge has
# nothing to remember.
userdel "$QB_OURS" >/dev/null 2>&1
groupdel "$QB_OURS" >/dev/null 2>&1 || true
removed
data_root
purge 4
umount "$T/srv/qb/QuillBrook/logs"
)sh";

class PackagePurge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the purge removes accounts and mounts file systems: root";
  }
  const std::string ours_ = accountName(), other_ = accountName();
  test::TempDir dir_;
};

// Over two installs and four purges, with the data root's parent written with
// a trailing slash and a doubled one, and the logs kept elsewhere by a bind
// of the same disk on the data root's logs folder:
// - no file outside the data root is deleted, and the bind is named with the
//   folder it leaves;
// - another data root's account (not in this journal) is kept, locked and
//   named as such by every purge;
// - a file system seen mounted inside the data root keeps this data root's
//   accounts, locked, at every later purge, after an install too, each time
//   named, until they are removed by hand; then the record of it goes.
TEST_F(PackagePurge, ActsOnItsOwnAccountsAndRemembersWhatKeepsThem) {
  ::chmod(dir_.path().c_str(), 0755);
  const std::string t = dir_.path().string();
  const std::string script = t + "/life.sh";
  std::ofstream(script) << kLife;
  std::ofstream(t + "/kept-copy") << kKeptCopy;
  auto [rc, out] = test::RunCommand("env T='" + t + "' SCRIPTS='" + PackageScripts() + "' QB_OURS=" + ours_ +
                                    " QB_OTHER=" + other_ + " /usr/bin/unshare -m --propagation private /bin/sh '" +
                                    script + "' 2>&1");
  ASSERT_EQ(rc, 0) << out;
  const std::string root = t + "/srv/qb/QuillBrook";
  struct purgeRun {
    int n;
    int exit;
    bool oursLeft;                 // this data root's account is still there
    std::vector<std::string> says;  // in the output
    std::vector<std::string> left;  // lines of what is left
  };
  const std::string notOfThis = "the instance account '" + other_ + "' is not of this data root ('" + root + "'";
  const std::string keptFor = "the instance accounts stay, locked, so that no later account gets their uids (" + ours_ +
                              "): a file system was mounted inside a folder they were given";
  const std::string logsLeft = "'" + root + "/logs' is a mount point (the logs kept elsewhere";
  const std::vector<purgeRun> runs = {
      {1, 1, true,
       {notOfThis, root + "/gamehost/inner'), which the purge neither enters nor removes", keptFor},
       {"root: gamehost", "var-lib: quillbrook-service", "var-lib: quillbrook-service.held", "elsewhere: log"}},
      {2, 0, true,
       {notOfThis, keptFor, "quillbrook-service:   '" + root + "/gamehost/inner'", logsLeft},
       {"root: logs", "var-lib: quillbrook-service.held", "elsewhere: log"}},
      {3, 0, true, {notOfThis, keptFor, logsLeft}, {"root: logs", "var-lib: quillbrook-service.held", "elsewhere: log"}},
      {4, 0, false, {notOfThis, logsLeft}, {"root: logs", "elsewhere: log"}},
  };
  for (const purgeRun& r : runs) {
    SCOPED_TRACE("purge " + std::to_string(r.n));
    const std::string said = readFile(t + "/purge-" + std::to_string(r.n) + ".out");
    const std::string left = readFile(t + "/left-" + std::to_string(r.n));
    EXPECT_NE(said.find("exit " + std::to_string(r.exit) + "\n"), std::string::npos) << said;
    for (const std::string& s : r.says) EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
    EXPECT_EQ(said.find("//"), std::string::npos) << "a path as the service reads it:\n" << said;
    for (const std::string& l : r.left) EXPECT_NE(left.find(l + "\n"), std::string::npos) << l << "\n" << left;
    // Locked and expired whenever kept: no later account gets their uids.
    EXPECT_NE(left.find("account: " + other_ + " ! 1\n"), std::string::npos) << left;
    EXPECT_EQ(left.find("account: " + ours_ + " ! 1\n") != std::string::npos, r.oursLeft) << left;
  }
  const std::string last = readFile(t + "/left-4");
  EXPECT_EQ(last.find("var-lib: quillbrook-service.held"), std::string::npos) << last;
  EXPECT_EQ(readFile(t + "/purge-4.out").find("a file system was mounted inside"), std::string::npos);
}

}  // namespace
}  // namespace qb::e2e
