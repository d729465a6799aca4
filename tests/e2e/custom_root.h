// Custom instance storage in a folder of a real non-root account, for the
// roads that race that account against the service through the real
// executable: the desktop prepares the storage on its folder (operation 35)
// and the control server names the binding; the account then exchanges the
// instance's root with a folder of the same shape beside it, right after the
// service's n-th open of the root.
#pragma once

#include <grp.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "e2e/start_road.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "support/link_race.h"
#include "support/open_gate.h"

namespace qb::e2e {

// The racer runs in the local users' group, which the root's access lets
// read and write the root (and so watch its opens).
inline constexpr unsigned kCustomRootUsersGID = 100;

// The owner of the root's parent exchanging the root with a folder beside it
// (renameat2 RENAME_EXCHANGE, with that account's own rights) right after
// the service's n-th open of the root: the service is held at that open by
// an open gate until the exchange is done, so the exchange lands after that
// open and before whatever the service does next. The exchange stays until
// Stop, which puts the root back.
class ExchangeAtOpen {
 public:
  static Result<std::unique_ptr<ExchangeAtOpen>> Start(pid_t service, int n, unsigned uid, unsigned gid,
                                                       const std::string& root, const std::string& copy) {
    auto gate = test::OpenGate::Watch({root});
    if (!gate) return Fail(gate.error());
    auto e = std::unique_ptr<ExchangeAtOpen>(new ExchangeAtOpen(std::move(*gate), root, copy));
    e->wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (e->wake_ < 0) return Fail(Error::New("eventfd failed"));
    e->watch_ = std::thread([raw = e.get(), service, n, uid, gid] {
      int opens = 0;
      while (raw->gate_->Next(service, raw->wake_)) {
        if (++opens == n) {
          raw->exchanged_ = exchangeAs(uid, gid, raw->root_, raw->copy_);
          raw->refused_ = !raw->exchanged_;
        }
        raw->gate_->Allow();
      }
    });
    return e;
  }
  ~ExchangeAtOpen() { (void)Stop(); }

  // Whether the exchange was made: the service reached its n-th open.
  bool Stop() {
    if (watch_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      watch_.join();
      gate_.reset();  // lets a held open go and ends the watch
      ::close(wake_);
      if (exchanged_) {
        (void)::syscall(SYS_renameat2, AT_FDCWD, root_.c_str(), AT_FDCWD, copy_.c_str(), RENAME_EXCHANGE);
      }
    }
    return exchanged_;
  }
  // The account was refused the exchange (its rights on the parent).
  bool Refused() const { return refused_; }

 private:
  ExchangeAtOpen(test::OpenGate gate, std::string root, std::string copy)
      : gate_(std::move(gate)), root_(std::move(root)), copy_(std::move(copy)) {}

  // A child that drops to the account's ids first, so the kernel checks
  // that account's rights on the parent.
  static bool exchangeAs(unsigned uid, unsigned gid, const std::string& a, const std::string& b) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      ::_exit(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1);
    }
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::optional<test::OpenGate> gate_;
  std::string root_, copy_;
  int wake_ = -1;
  std::thread watch_;
  std::atomic<bool> exchanged_{false};
  std::atomic<bool> refused_{false};
};

// A road on custom storage prepared by the desktop in a folder of its
// user's; the storage proof names the owner account, a version-7
// identifier.
template <class Road>
class CustomRootRoad : public Road {
 protected:
  void SetUp() override {
    this->account = "0190f5a2-4c1d-7b3e-8a9f-0000000ac001";
    Road::SetUp();
  }

  ipc::Envelope Storage(test::IPCClient& client, const std::string& action, const std::string& parent) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1,
                            R"({"host_id":")" + std::string(ControlRoad::kHostID) + R"(","instance_id":")" +
                                this->instance + R"(","game_id":")" + this->GameID() + R"(","parent":")" + parent +
                                R"(","action":")" + action + R"(","host_key_version":1})");
    return this->Call(client, ipc::OperationInstanceStorage, payload);
  }
  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(no error)"); }

  // Prepares the desktop's custom storage on parent (operation 35) and
  // names its binding in the desired state; the instance's root there.
  std::string BindCustomRoot(test::IPCClient& client, const std::string& parent) {
    ipc::Envelope prepared = Storage(client, "PREPARE", "");
    EXPECT_EQ(prepared.Status, ipc::StatusOK) << code(prepared) << " " << this->ServiceLogLinesWith("instance_storage");
    ipc::Envelope selected = Storage(client, "SELECT", parent);
    if (selected.Status != ipc::StatusOK) {
      ADD_FAILURE() << code(selected) << " " << this->ServiceLogLinesWith("instance_storage");
      return "";
    }
    auto response = json::Parse(decodeFields(selected.Payload).texts[1]);
    if (!response) {
      ADD_FAILURE() << response.error().Message();
      return "";
    }
    const std::string root = response->Find("display_path")->string_value();
    EXPECT_EQ(root, parent + "/" + this->instance);
    auto proofBytes = encoding::StdEncoding.Decode(response->Find("proof")->string_value());
    auto decoded = proofBytes ? gamehost::instancestorage::decode(*proofBytes)
                              : Result<gamehost::instancestorage::DecodedProof>(Fail(Error::New("proof is not base64")));
    if (!decoded) {
      ADD_FAILURE() << decoded.error().Message();
      return "";
    }
    this->storageBinding = gamehost::instancestorage::MarshalBinding(decoded->proof.binding);
    return root;
  }

  // A folder of the account uid, which it may write (the desktop user's).
  std::string OwnedFolder(const std::string& name, unsigned uid) {
    const std::string path = this->dir.File(name);
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // The desktop user's folder for custom storage and the instance's root
  // prepared there; empty after a failure.
  std::string PrepareCustomRoot(test::IPCClient& client) {
    (void)OwnedFolder("home", desktopUID());
    customParent = OwnedFolder("home/games", desktopUID());
    return BindCustomRoot(client, customParent);
  }

  // The user's copy of the instance root beside it, theirs throughout, as
  // cp -a makes it; the profile folder left out.
  std::string CopyOfRoot(const std::string& root) {
    const std::string copy = customParent + "/copy-of-the-root";
    const std::string id = std::to_string(desktopUID());
    EXPECT_EQ(test::RunCommand("cp -a '" + root + "' '" + copy + "' && rm -rf '" + copy +
                               "/instance/tmp/profile' && chown -R " + id + ":" + id + " '" + copy + "'")
                  .first,
              0);
    return copy;
  }


  // What a raced RESTART is held to: the copy's state before the rounds,
  // the folder where a program of the copy leaves evidence, the game the
  // install placed in the root and the text of its processes' command
  // lines, and the stem of the commands' IDs.
  struct RacedRestart {
    std::string root, copy, evidence, placed, processes, commands;
    const test::TreeState* before = nullptr;
    // Called before each raced start, and right after it once the root is
    // back in its place, before anything of the test reads the copy; either
    // may be empty.
    std::function<void()> beforeStart, afterStart;
  };

  // RESTARTs of the stopped instance, the root exchanged with the copy by
  // the owner of its parent right after the service's n-th open of it, for
  // n = 1 until a start opened the root fewer than n times (every open was
  // raced), at most 200 rounds. Nothing of the copy runs or changes, a
  // start answered as succeeded runs the placed program, one that could not
  // go on is answered as failed; the instance is stopped again after each.
  void RestartRacedAtEachOpen(test::ScriptedControlServer& script, std::uint64_t& revision, const RacedRestart& r) {
    struct stat real {};
    ASSERT_EQ(::stat(r.placed.c_str(), &real), 0);
    std::string outcomes;
    int last = 0;
    for (int n = 1; n <= 200; ++n) {
      SCOPED_TRACE("after the service's open " + std::to_string(n) + " of the root");
      this->Want(script, revision++, "RUNNING");
      if (r.beforeStart) r.beforeStart();
      auto gate = ExchangeAtOpen::Start(this->service.pid, n, desktopUID(), kCustomRootUsersGID, r.root, r.copy);
      ASSERT_TRUE(gate) << gate.error().Message();
      test::CommandResultDocument result = this->RunToResult(
          script, test::LifecycleCommand(4, r.commands + "restart-" + std::to_string(n), this->instance, {}));
      const bool exchanged = (*gate)->Stop();
      ASSERT_FALSE((*gate)->Refused()) << "the owner of the parent could not exchange the root";
      if (r.afterStart) r.afterStart();
      EXPECT_FALSE(std::filesystem::exists(r.evidence + "/ran")) << readFile(r.evidence + "/ran");
      EXPECT_EQ(test::DiffTrees(*r.before, test::SnapshotTree(r.copy)), "");
      if (result.State == 1) {
        this->UntilActual(script, "RUNNING");
        // The game, not its console helper (the service's own executable).
        std::vector<pid_t> games = processesWith(r.processes);
        std::erase_if(games, [](pid_t pid) {
          return readFile("/proc/" + std::to_string(pid) + "/cmdline").find("--internal-game-console-v2") !=
                 std::string::npos;
        });
        ASSERT_EQ(games.size(), 1u) << "answered success without its one game running";
        struct stat exe {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(games.front()) + "/exe").c_str(), &exe), 0);
        EXPECT_EQ(exe.st_ino, real.st_ino) << "the game runs another program than the one placed";
        EXPECT_EQ(exe.st_dev, real.st_dev);
        outcomes += "DONE ";
      } else {
        EXPECT_TRUE(result.Failure && !result.Failure->Code.empty()) << "a failed start without its failure";
        outcomes += (result.Failure ? result.Failure->Code : std::string("?")) + " ";
      }
      this->Want(script, revision++, "STOPPED");
      this->Run(script, test::StopInstanceCommand(r.commands + "stop-" + std::to_string(n), this->instance, {}));
      last = n;
      if (!exchanged) break;
    }
    this->RecordProperty("outcomes", outcomes);
    this->RecordProperty("rounds", last);
    EXPECT_GT(last, 1) << "the start never opened the instance's root";
  }

  std::string customParent;
};

}  // namespace qb::e2e
