// What an account leaves outside its folders goes with it: the next account
// given its uid reaches none of it. Real accounts (useradd), each made by a
// child of the test that runs as the account.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_account.h"
#include "support/account_child.h"
#include "support/child_report.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

const std::string kSecret = "the game's secret";

std::string uniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
}

// One kind of IPC object a game can make. make runs as the game's account
// and makes the object (mode 0600) holding kSecret, answering its id (or
// an error's words); reach runs as an account given the same uid later and
// answers what of it that account read by its key, its name or the id the
// game's object had: "" when nothing.
struct ipcKind {
  const char* what;
  std::function<std::string(key_t key, const std::string& name)> make;
  std::function<std::string(key_t key, const std::string& name, int id)> reach;
};

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

const std::vector<ipcKind>& ipcKinds() {
  static const std::vector<ipcKind> kinds = {
      {"SysV shared memory segment",
       [](key_t key, const std::string&) {
         const int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
         if (id < 0) return failed("shmget");
         void* at = ::shmat(id, nullptr, 0);
         if (at == reinterpret_cast<void*>(-1)) return failed("shmat");
         std::memcpy(at, kSecret.c_str(), kSecret.size() + 1);
         ::shmdt(at);
         return std::to_string(id);
       },
       [](key_t key, const std::string&, int id) {
         std::string found;
         for (int candidate : {::shmget(key, 0, 0), id}) {
           if (candidate < 0) continue;
           void* at = ::shmat(candidate, nullptr, SHM_RDONLY);
           if (at == reinterpret_cast<void*>(-1)) continue;
           found += std::string(static_cast<const char*>(at)) + ";";
           ::shmdt(at);
         }
         return found;
       }},
      {"SysV message queue",
       [](key_t key, const std::string&) {
         const int id = ::msgget(key, IPC_CREAT | IPC_EXCL | 0600);
         if (id < 0) return failed("msgget");
         struct {
           long type = 1;
           char text[64] = {};
         } message;
         std::memcpy(message.text, kSecret.c_str(), kSecret.size());
         // Twice: a read takes one.
         for (int i = 0; i < 2; ++i) {
           if (::msgsnd(id, &message, kSecret.size(), IPC_NOWAIT) != 0) return failed("msgsnd");
         }
         return std::to_string(id);
       },
       [](key_t key, const std::string&, int id) {
         std::string found;
         for (int candidate : {::msgget(key, 0), id}) {
           if (candidate < 0) continue;
           struct {
             long type = 0;
             char text[64] = {};
           } message;
           if (::msgrcv(candidate, &message, sizeof message.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
             found += std::string(message.text) + ";";
           } else if (errno == ENOMSG) {
             found += "an empty queue of its own;";
           }
         }
         return found;
       }},
      {"SysV semaphore set",
       [](key_t key, const std::string&) {
         const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
         if (id < 0) return failed("semget");
         // What a semaphore holds is its value.
         if (::semctl(id, 0, SETVAL, 4242) != 0) return failed("semctl");
         return std::to_string(id);
       },
       [](key_t key, const std::string&, int id) {
         std::string found;
         for (int candidate : {::semget(key, 0, 0), id}) {
           if (candidate < 0) continue;
           const int value = ::semctl(candidate, 0, GETVAL);
           if (value >= 0) found += "value " + std::to_string(value) + ";";
         }
         return found;
       }},
      {"POSIX message queue",
       [](key_t, const std::string& name) {
         struct mq_attr attr {};
         attr.mq_maxmsg = 2;
         attr.mq_msgsize = 64;
         const mqd_t q = ::mq_open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600, &attr);
         if (q == static_cast<mqd_t>(-1)) return failed("mq_open");
         // Twice: a read takes one.
         int sent = 0;
         for (int i = 0; i < 2 && sent == 0; ++i) sent = ::mq_send(q, kSecret.c_str(), kSecret.size(), 0);
         ::mq_close(q);
         return sent == 0 ? std::string("0") : failed("mq_send");
       },
       [](key_t, const std::string& name, int) {
         const mqd_t q = ::mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
         if (q == static_cast<mqd_t>(-1)) return std::string();
         char text[64] = {};
         const ssize_t n = ::mq_receive(q, text, sizeof text, nullptr);
         ::mq_close(q);
         return n >= 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("a queue of its own");
       }},
      {"POSIX shared memory object",
       [](key_t, const std::string& name) {
         const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         if (fd < 0) return failed("shm_open");
         const bool written = ::write(fd, kSecret.data(), kSecret.size()) == static_cast<ssize_t>(kSecret.size());
         ::close(fd);
         return written ? std::string("0") : failed("write");
       },
       [](key_t, const std::string& name, int) {
         const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
         if (fd < 0) return std::string();
         char text[64] = {};
         const ssize_t n = ::read(fd, text, sizeof text);
         ::close(fd);
         return n >= 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("an object of its own");
       }},
  };
  return kinds;
}

// body in a child that runs as the account alone.
test::ChildReport runAs(const SystemAccount& account, const std::function<std::string()>& body) {
  return test::RunAsAccount(account.UID, account.GID, body);
}

// What the next account given the removed game's uid reaches of the IPC
// objects the game made: a line for each, "" when nothing; "skip: ..." when
// the uid was taken by another run before the next account could get it.
std::string reachedAfterRemoval() {
  const std::string game = uniqueName("qbt-ipc"), next = uniqueName("qbt-ipc");
  const std::vector<ipcKind>& kinds = ipcKinds();
  // Keys and names of this run alone: other test runs make theirs beside.
  std::vector<key_t> keys;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    keys.push_back(static_cast<key_t>(0x40000000 | (::getpid() << 4) | static_cast<int>(i)));
    names.push_back("/" + uniqueName("qbt-ipc"));
  }
  const test::AccountLeftovers cleanup{{game, next}, keys, names};

  auto made = EnsureSystemAccount(Background(), game, "/nonexistent");
  if (!made) return "make the game's account: " + made.error().Message();
  std::vector<int> ids;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const test::ChildReport child = runAs(*made, [&] { return kinds[i].make(keys[i], names[i]); });
    int id = -1;
    if (!child.Ended() || child.text.empty() || (id = std::stoi(child.text)) < 0) {
      return std::string(kinds[i].what) + " not made: " + child.text;
    }
    ids.push_back(id);
    // The reach reads what the game made, as the game.
    if (runAs(*made, [&] { return kinds[i].reach(keys[i], names[i], id); }).text.empty()) {
      return std::string(kinds[i].what) + ": the game itself reaches nothing of it";
    }
  }

  if (Error removed = RemoveSystemAccount(Background(), game, NoRecordedFolders)) return removed.Message();
  if (!Is(LookupSystemAccount(game).error(), ErrAccountAbsent)) return "the account is still there";

  // The next account of that uid, made as useradd makes any: by the uid.
  auto [rc, out] = test::RunCommand("useradd --system --user-group --no-create-home --shell /usr/sbin/nologin -u " +
                                    std::to_string(made->UID) + " -- " + next + " 2>&1");
  if (rc != 0 && test::RunCommand("getent passwd " + std::to_string(made->UID)).first == 0) {
    return "skip: another run took uid " + std::to_string(made->UID) + " meanwhile";
  }
  auto heir = LookupSystemAccount(next);
  if (rc != 0 || !heir || heir->UID != made->UID) return "make the next account: " + out;
  std::string reached;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const test::ChildReport child = runAs(*heir, [&] { return kinds[i].reach(keys[i], names[i], ids[i]); });
    if (!child.Ended() || !child.text.empty()) reached += std::string(kinds[i].what) + ": " + child.text + "\n";
  }
  return reached;
}

// /dev as a game's machine has it, in the child's own mount namespace: the
// machine's device nodes and /dev/shm, and the POSIX message queues
// mounted at /dev/mqueue (as systemd mounts them) or no mount there (a
// container's), whatever this machine has. An overlay on /dev whose upper
// layer is a tmpfs of the child's, so that nothing of the machine's /dev
// changes; save is a folder outside /dev.
std::string devWithQueues(bool mounted, const std::string& save) {
  const std::string up = save + "/up", shm = save + "/shm";
  if (::mkdir(up.c_str(), 0700) != 0 || ::mkdir(shm.c_str(), 0700) != 0) return failed("mkdir");
  if (::mount("tmpfs", up.c_str(), "tmpfs", 0, "size=1m") != 0) return failed("mount tmpfs");
  if (::mkdir((up + "/u").c_str(), 0755) != 0 || ::mkdir((up + "/w").c_str(), 0755) != 0) return failed("mkdir");
  if (::mount("/dev/shm", shm.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind /dev/shm");
  const std::string layers = "lowerdir=/dev,upperdir=" + up + "/u,workdir=" + up + "/w";
  if (::mount("overlay", "/dev", "overlay", 0, layers.c_str()) != 0) return failed("mount an overlay on /dev");
  if (::mount(shm.c_str(), "/dev/shm", nullptr, MS_BIND, nullptr) != 0) return failed("bind /dev/shm back");
  // The overlay shows the folder below a mount of the machine's, if any.
  if (!mounted) return ::rmdir("/dev/mqueue") != 0 && errno != ENOENT ? failed("rmdir /dev/mqueue") : "";
  if (::mkdir("/dev/mqueue", 01777) != 0 && errno != EEXIST) return failed("mkdir /dev/mqueue");
  if (::mount("mqueue", "/dev/mqueue", "mqueue", 0, nullptr) != 0) return failed("mount mqueue");
  return "";
}

TEST(SystemAccountRemains, TheNextAccountGivenTheUidReachesNoIpcObjectOfTheRemovedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made as root";
  // The removal starts a thread of its own for the objects, in a child
  // forked into a mount namespace: ThreadSanitizer ends such a child of a
  // multi-threaded program, so the test build's AddressSanitizer run holds
  // this one.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
#endif
#endif
  struct row {
    const char* what;
    bool mounted;
  };
  for (const row& r : {row{"the queues mounted at /dev/mqueue", true}, row{"no /dev/mqueue", false}}) {
    SCOPED_TRACE(r.what);
    test::TempDir save(std::filesystem::path("/tmp"));
    const test::ChildReport child = test::RunInMountNamespace([&](const test::EndChild& report) {
      if (std::string why = devWithQueues(r.mounted, save.path().string()); !why.empty()) report(why, 11);
      report(reachedAfterRemoval(), 0);
    });
    ASSERT_TRUE(child.Ended()) << child.text;
    if (child.text.starts_with("skip: ")) GTEST_SKIP() << child.text;
    EXPECT_EQ(child.text, "") << "of the removed account, reached by the next of its uid";
  }
}

// A shared memory segment another process still has attached outlives its
// removal (the kernel keeps it, by its id, until the last detach): the
// account stays, named with the segment, until the holder lets go.
TEST(SystemAccountRemains, ASegmentStillAttachedElsewhereKeepsTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made as root";
  const std::string game = uniqueName("qbt-ipc");
  const key_t key = static_cast<key_t>(0x40000000 | (::getpid() << 4) | 15);
  const test::AccountLeftovers cleanup{{game}, {key}, {}};
  auto made = EnsureSystemAccount(Background(), game, "/nonexistent");
  ASSERT_TRUE(made) << made.error().Message();
  const test::ChildReport child = runAs(*made, [&] { return ipcKinds()[0].make(key, ""); });
  ASSERT_TRUE(child.Ended()) << child.text;
  const int id = std::stoi(child.text);

  auto holder = test::SegmentHolder::Attach(id);
  ASSERT_TRUE(holder) << holder.error().Message();

  Error kept = RemoveSystemAccount(Background(), game, NoRecordedFolders);
  EXPECT_NE(kept.Message().find("SysV shared memory segments: shared memory segment " + std::to_string(id)),
            std::string::npos)
      << kept.Message();
  EXPECT_TRUE(LookupSystemAccount(game)) << "the account went with its segment still attached";

  holder->Release();
  Error removed = RemoveSystemAccount(Background(), game, NoRecordedFolders);
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_TRUE(Is(LookupSystemAccount(game).error(), ErrAccountAbsent));
}

}  // namespace
}  // namespace qb::platform
