// qb_field_control: the control server's side of the field roads. It runs
// on this host beside tests/field/run for the whole of a run, with the start
// road's loopback servers (the device API, the game host control server
// behind mutual TLS, the mirror of the fake game's signed archive), and the
// machine's service reaches them on this host's loopback through qemu's user
// network (tests/field/run relays the ports in the machine). It prints
//
//   field-control: ready trust=<base64> api=<origin> roots=<file> ports=<p>,<p>,... mod-source=<p>
//
// (the game host trust configuration and the device API origin the packages
// are built with, the roots the machine's system store must hold, the ports
// to relay, and the port of the mod's GitHub-style release source), then reads one road step a line on
// its standard input and ends each with "field-control: end <step> PASS" or
// "... FAIL" after the failures' text. It acts in the machine through the
// script $QB_FIELD_GUEST_SH (a shell script as root in the machine); the
// desktop's requests go through quillbrook-ipc-client there, run as the
// console user.
//
// Steps:
//   bind      the desktop enrols the device and binds the node; the control
//             server installs the fake game and STARTs it; the game is checked
//             where it runs (its account, its leaf, its ceiling and weight, the
//             unit's sandbox)
//   detach    the control server lets the connection go (before the service
//             is stopped, killed or replaced)
//   attach <connection> <state>   the service's next connection, opened with
//             the desired state named ("current": the one last sent)
//   kill      systemctl kill -s KILL with the game running: systemd restarts
//             the service, the game ended with the unit's cgroup, and the new
//             run reports its end from its records, once
//   again     a restart of the service: the end is not reported a second
//             time; a second START runs the game again
//   drained   after systemctl stop and start: the game was stopped with the
//             service and is reported so
//   start     the control server STARTs the game again
//   running   the game runs and is reported RUNNING with its process
//   backup    a backup of the running game's world and its restore: the
//             world's bytes are back, as sha256sum in the machine reads them
//   mods      the mod runtime settings (the signed plans' trust and the
//             release source of the mod) written into the machine as an
//             operator does; every later connection is welcomed with mod
//             management and directory packages
//   cut [start|backup]   the control server sends a START (or a
//             CREATE_BACKUP of a world it writes) and waits for its receipt
//             alone: the power goes next
//   cut mod <receipt|committing>   the control server sends APPLY_MOD_PLAN
//             of the signed plan that installs the mod into the stopped
//             instance (or, once it is in, the plan that uninstalls it) and
//             waits for the command's receipt, or for the node's mod receipt
//             of its commit stage (or its result, if that comes first)
//   settled   after the power loss: the node settles that command by itself
//             (a backup's world unchanged, a READY backup's archive whole;
//             a mod operation parked for recovery is resumed with the
//             control server's signed recovery, and the instance's tree is
//             then the old one or the new one, with no staging file left)
//   reported  what the node reports of the instance is what runs in the
//             machine
//   stop      the control server stops the game
//   stop-if-running   the same, when a game runs
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "base/sync/mutex.h"
#include "e2e/mod_apply_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kUnit = "quillbrook.service";
constexpr std::string_view kUnitCgroup = "/sys/fs/cgroup/system.slice/quillbrook.service";
constexpr std::string_view kDesktopUser = "desk";
constexpr std::string_view kIPCClient = "/usr/local/bin/quillbrook-ipc-client";

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One answer of the service to the desktop, as the client in the machine
// printed it.
struct DesktopAnswer {
  unsigned status = 0;
  encoding::Bytes payload;
  std::string text;  // the client's whole output
};

constexpr std::string_view kBackupEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b73";
constexpr std::string_view kDataRoot = "/var/lib/QuillBrook";

class FieldControl : public ModApplyRoadOn<StartRoad> {
 protected:
  // The fake game's adapter backs its saves up, as the backup road's does.
  void AdjustManifest(json::Value& body) override {
    testutil::Put(body, "capabilities", testutil::Parse(R"(["backup"])"));
    AddBackupCapability(body, kBackupEvidenceID);
  }
  std::string CapabilityEvidence() const override { return EvidenceEntry("BACKUP", kBackupEvidenceID); }

  // The mod the power cuts into: enough files that its commit lasts
  // seconds of the emulated machine's time (each file staged, flushed and
  // renamed into place), so that a cut can land inside it. Their paths in
  // the install as the plan places them, with their SHA-256.
  static constexpr int kModFiles = 160;
  void WriteModSource(const std::string& src) override {
    for (int i = 0; i < kModFiles; ++i) {
      const std::string relative = "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".dll";
      const std::string text = std::string(2048, static_cast<char>('a' + i % 26)) + std::to_string(i);
      WriteTestFile(src + "/package/plugins/" + relative, text);
      modFiles["./mods/pkg-1/" + relative] = encoding::HexEncode(crypto::Sha256Sum(text));
    }
  }

  // The instance's account, group and game live in the machine, whose disk
  // goes with the run: nothing of them is on this host to clean up.
  void TearDown() override { StopWelcomer(); }

  // Runs the script as root in the machine; its exit status and output.
  std::pair<int, std::string> InMachine(const std::string& script) const {
    const char* sh = std::getenv("QB_FIELD_GUEST_SH");
    if (sh == nullptr) return {-1, "QB_FIELD_GUEST_SH is not set"};
    return test::RunCommand(std::string(sh) + " " + shellQuote(script));
  }
  // The same for a script that must succeed; its output.
  std::string MustInMachine(const std::string& script) {
    auto [rc, out] = InMachine(script);
    EXPECT_EQ(rc, 0) << "in the machine: " << script << "\n" << out;
    return out;
  }

  // One request of the desktop application, made by the console user.
  DesktopAnswer Desktop(ipc::Operation op, const encoding::Bytes& payload = {}) {
    std::string cmd = "runuser -u " + std::string(kDesktopUser) + " -- " + std::string(kIPCClient) +
                      " --raw yes --op " + std::to_string(op);
    if (!payload.empty()) cmd += " --payload " + encoding::HexEncode(encoding::ByteView(payload));
    auto [rc, out] = InMachine(cmd);
    DesktopAnswer answer{.text = out};
    const auto at = out.find("raw status=");
    // 3 is the client's word for a request the service refused: the caller
    // judges the answer's status.
    EXPECT_TRUE(rc == 0 || (rc == 3 && at != std::string::npos)) << "the desktop's request " << op << ":\n" << out;
    if (at == std::string::npos) {
      ADD_FAILURE() << "no answer to the desktop's request " << op << ":\n" << out;
      return answer;
    }
    std::istringstream line(out.substr(at + 11));
    std::string hex;
    line >> answer.status;
    line.ignore(9);  // " payload="
    line >> hex;
    if (auto bytes = encoding::HexDecode(hex)) answer.payload = std::move(*bytes);
    return answer;
  }

  // What the desktop application does to bind the local game host to the
  // control server: the device's identity, then the node's keys once it shows
  // them, then the binding with a credential bundle of the host CA.
  void Bind() {
    encoding::Bytes ensure;
    wire::AppendStringField(ensure, 1, account);
    wire::AppendStringField(ensure, 2, kGrant);
    wire::AppendStringField(ensure, 3, "Field PC");
    DesktopAnswer ensured = Desktop(ipc::OperationEnsureDeviceIdentity, ensure);
    ASSERT_EQ(ensured.status, ipc::StatusOK) << ensured.text;
    road.profileID = field(ensured.payload, 1);
    road.deviceID = field(ensured.payload, 2);
    wireFields unbound;
    for (const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;;) {
      DesktopAnswer state = Desktop(ipc::OperationGetLocalGameHostState);
      unbound = decodeFields(state.payload);
      if (unbound.texts[5] == "UNCLAIMED" && unbound.texts[10].size() == 32) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the local game host never showed its keys:\n"
                                                         << state.text << Journal();
      std::this_thread::sleep_for(1s);
    }
    const std::string installationID = unbound.texts[1];
    const encoding::Bytes nodeKey = encoding::ToBytes(unbound.texts[10]);
    road.hostKey = encoding::ToBytes(unbound.texts[11]);
    road.agreementKey = encoding::ToBytes(unbound.texts[12]);
    ASSERT_EQ(road.hostKey.size(), 32u);

    DesktopAnswer bound = Desktop(ipc::OperationBindLocalGameHost, BindRequest(installationID, nodeKey));
    ASSERT_EQ(bound.status, ipc::StatusOK) << bound.text;
  }

  std::string Journal() {
    return "\nthe service's journal:\n" +
           InMachine("journalctl -u " + std::string(kUnit) + " --no-pager -n 60 -o short-monotonic").second;
  }

  // A real control server welcomes each connection of the node as it comes:
  // the node gives up a connection whose welcome does not follow its hello
  // within seconds ("context deadline exceeded") and dials again after a
  // backoff. The welcomer does that for every connection while the roads
  // run, whatever step is under way; a step that attaches takes the newest
  // welcomed one.
  struct Welcomed {
    test::WebSocketSession* session = nullptr;
    std::unique_ptr<test::ScriptedControlServer> script;
  };
  void StartWelcomer() {
    welcomer = std::thread([this] {
      for (int n = 1;; ++n) {
        {
          sync::MutexLock lock(welcomedMu);
          if (stopping) return;
        }
        test::WebSocketSession* s = road.server->NextConnection(1s);
        if (s == nullptr) continue;
        // Stamped with the time of this connection: the fixture's time is
        // that of the program's start, before the packages were built.
        auto next = std::make_unique<test::ScriptedControlServer>(
            std::make_shared<test::WebSocketControlSocket>(*s),
            test::ScriptedControlServer::Options{
                .HostID = std::string(ControlRoad::kHostID),
                .CredentialEpoch = 1,
                .Now = std::chrono::time_point_cast<std::chrono::seconds>(Time(std::chrono::system_clock::now()))});
        test::WelcomeOptions welcome{.ConnectionID = "conn-" + std::to_string(n), .CumulativeACKInterval = 1s};
        {
          sync::MutexLock lock(welcomedMu);
          if (modsWelcome) {
            welcome.Minor = kMinor;
            welcome.EnabledCapabilities = {"MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_MANAGEMENT_V1"};
          }
        }
        auto hello = next->Next(5s);
        if (!hello || hello->Kind != gamehost::ControlFrameNodeHello || next->Welcome(welcome)) {
          road.server->Release(s);
          continue;
        }
        sync::MutexLock lock(welcomedMu);
        welcomed.push_back({s, std::move(next)});
        welcomedCv.NotifyAll();
      }
    });
  }
  void StopWelcomer() {
    {
      sync::MutexLock lock(welcomedMu);
      stopping = true;
    }
    if (welcomer.joinable()) welcomer.join();
    DropWelcomed();
  }
  // Lets go of the welcomed connections no step took; their number.
  int DropWelcomed() EXCLUDES(welcomedMu) {
    sync::MutexLock lock(welcomedMu);
    const int n = static_cast<int>(welcomed.size());
    for (Welcomed& w : welcomed) {
      (void)w.script->socket().Close();
      road.server->Release(w.session);
    }
    welcomed.clear();
    return n;
  }

  // The service's next control connection, scripted from here on: the
  // newest the welcomer welcomed, sent the desired state (the one named;
  // "current": the one last sent). One the node made before the service it
  // came from was stopped, killed or lost its power ends at once; any that
  // fails before it acknowledged the desired state is let go and the next
  // one taken, until the node has had its reconnection backoff a few times
  // over. The name is the step's, for what it prints.
  void Attach(const std::string& connection, std::string state) {
    if (state == "current") state = wanted;
    wanted = state;
    lastActual.clear();
    int dropped = 0;
    for (const auto until = std::chrono::steady_clock::now() + 5 * kHangLimit;
         std::chrono::steady_clock::now() < until;) {
      {
        sync::UniqueLock lock(welcomedMu);
        if (!welcomedCv.WaitFor(lock, 5s, [&]() REQUIRES(welcomedMu) { return !welcomed.empty(); })) continue;
        session = welcomed.back().session;
        script = std::move(welcomed.back().script);
        welcomed.pop_back();
      }
      // Older ones the node has given up already.
      dropped += DropWelcomed();
      lastKeepAlive = std::chrono::steady_clock::now();
      bool acknowledged = false;
      if (!script->Send(gamehost::ControlFrameDesiredStateSnapshot, Desired(desiredRevision, state))) {
        for (const auto answered = AnswerDeadline();
             std::chrono::steady_clock::now() < answered && NextFrame(*script, true);) {
          if (lastKind == gamehost::ControlFrameCumulativeAcknowledgement) {
            acknowledged = true;
            break;
          }
        }
      }
      if (acknowledged) {
        if (dropped > 0) {
          std::cout << "field-control: connection " << connection << " taken after " << dropped
                    << " the node ended first" << std::endl;
        }
        return;
      }
      ++dropped;
      (void)script->socket().Close();
      script.reset();
      road.server->Release(session);
      session = nullptr;
    }
    FAIL() << "no connection of the service acknowledged the desired state within "
           << (5 * kHangLimit).count() << " s (" << dropped << " ended first)" << Journal();
  }
  void Detach() {
    if (script) (void)script->socket().Close();
    script.reset();
    if (session != nullptr) road.server->Release(session);
    session = nullptr;
    // A connection the old run made while nobody scripted it is of no use
    // to the next one.
    (void)DropWelcomed();
    road.server->ReleaseWaiting();
  }

  // The fake games in the machine (every process whose executable is the
  // fake game's, wherever it runs, the console helper aside): their process
  // IDs. The machine hosts this one instance alone.
  std::vector<int> Games() {
    auto [rc, out] = InMachine(
        "for p in /proc/[0-9]*; do case $(readlink $p/exe 2>/dev/null) in */qb-fake-game*) "
        "tr '\\0' ' ' < $p/cmdline 2>/dev/null | grep -q -- --internal-game-console || echo ${p#/proc/} ;; esac; "
        "done");
    EXPECT_EQ(rc, 0) << out;
    std::vector<int> pids;
    std::istringstream lines(out);
    for (std::string word; lines >> word;) {
      if (!word.empty() && std::all_of(word.begin(), word.end(), ::isdigit)) pids.push_back(std::stoi(word));
    }
    return pids;
  }
  int Game() {
    std::vector<int> pids = Games();
    EXPECT_EQ(pids.size(), 1u) << "the instance's games in the machine: " << ::testing::PrintToString(pids);
    return pids.size() == 1 ? pids.front() : -1;
  }

  // The game as the unit's service runs it: under the instance's own
  // account, in a leaf of its own beside the service's in the unit's
  // delegated cgroup, with the desired memory ceiling and CPU weight, and
  // inside the unit's sandbox (no capabilities left to it, no new
  // privileges, the system call filter, the read-only /usr and the private
  // /tmp of the service's mount namespace).
  void CheckGame(int game) {
    const std::string proc = "/proc/" + std::to_string(game);
    const std::string uid = trimmed(MustInMachine("stat -c %u " + proc));
    EXPECT_NE(uid, "0") << "the game runs as root";
    const std::string account = trimmed(MustInMachine("getent passwd " + uid + " | cut -d: -f1"));
    EXPECT_FALSE(account.empty()) << "the game's uid " << uid << " is no account of the machine";
    const std::string cgroup = trimmed(MustInMachine("cat " + proc + "/cgroup"));
    const std::string prefix = "0::" + std::string(kUnitCgroup).substr(std::string("/sys/fs/cgroup").size()) + "/";
    ASSERT_TRUE(cgroup.starts_with(prefix)) << "the game runs in " << cgroup << ", outside the unit's cgroup";
    const std::string leaf = cgroup.substr(prefix.size());
    EXPECT_EQ(leaf.find('/'), std::string::npos) << "the game's group " << leaf << " is no leaf beside the service's";
    EXPECT_NE(leaf, "service") << "the game runs in the service's own leaf";
    EXPECT_NE(leaf.find("quillbrook-game-"), std::string::npos) << leaf;
    const std::string group = std::string(kUnitCgroup) + "/" + leaf;
    EXPECT_EQ(trimmed(MustInMachine("cat " + group + "/memory.max")), "134217728");
    EXPECT_EQ(trimmed(MustInMachine("cat " + group + "/cpu.weight")), "50");
    std::map<std::string, std::string> status;
    std::istringstream lines(MustInMachine("cat " + proc + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (auto tab = line.find(":\t"); tab != std::string::npos) status[line.substr(0, tab)] = line.substr(tab + 2);
    }
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    EXPECT_EQ(status["CapAmb"], "0000000000000000");
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
    const std::string view = MustInMachine("nsenter -t " + std::to_string(game) +
                                           " -m sh -c 'findmnt -no OPTIONS /usr; "
                                           "test -e /tmp/qb-field-marker && echo shared-tmp || echo private-tmp'");
    EXPECT_TRUE(view.starts_with("ro")) << view;
    EXPECT_NE(view.find("private-tmp"), std::string::npos) << view;
    const std::string service = trimmed(MustInMachine("systemctl show -p MainPID --value " + std::string(kUnit)));
    EXPECT_EQ(MustInMachine("readlink /proc/" + service + "/ns/mnt"), MustInMachine("readlink " + proc + "/ns/mnt"))
        << "the game is not in the service's mount namespace";
  }

  // Reads the node's frames until the instance's entry satisfies done, for
  // at most two hang limits; the entry.
  std::optional<ActualEntry> UntilEntry(const std::function<bool(const ActualEntry&)>& done, std::string_view what) {
    for (const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;;) {
      auto entry = actualEntry(lastActual, instance);
      if (entry && done(*entry)) return entry;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the instance never reported " << what << "; last: " << (entry ? entry->state : "none")
                      << Journal();
        return std::nullopt;
      }
      if (!NextFrame(*script)) return std::nullopt;
    }
  }
  // The actual revisions the node reported the instance at, in order, while
  // it sends its heartbeats for the seconds given.
  std::vector<std::uint64_t> ReportedRevisions(std::chrono::seconds span) {
    std::vector<std::uint64_t> revisions;
    std::size_t seen = framesOfKind[gamehost::ControlFrameActualStateSnapshot].size();
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
      if (!NextFrame(*script)) break;
      const auto& snapshots = framesOfKind[gamehost::ControlFrameActualStateSnapshot];
      for (; seen < snapshots.size(); ++seen) {
        if (auto entry = actualEntry(snapshots[seen], instance)) revisions.push_back(entry->revision);
      }
    }
    return revisions;
  }

  void WaitActive(const std::string& other_than) {
    for (const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;;) {
      auto [rc, out] = InMachine("systemctl show -p ActiveState -p MainPID --value " + std::string(kUnit));
      std::istringstream values(out);
      std::string pid, state;
      values >> pid >> state;
      if (state == "active" && pid != "0" && pid != other_than) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the unit is " << state << Journal();
      std::this_thread::sleep_for(1s);
    }
  }

  // ---- the steps

  void StepBind() {
    ASSERT_NO_FATAL_FAILURE(Bind());
    ASSERT_NO_FATAL_FAILURE(Attach("conn-bind", "STOPPED"));
    running = InstallAndStart(*script);
    wanted = "RUNNING";
    ASSERT_FALSE(HasFailure());
    const int game = Game();
    ASSERT_GT(game, 0) << Journal();
    CheckGame(game);
    lastGame = game;
  }

  void StepRunning() {
    std::optional<ActualEntry> entry = UntilEntry([](const ActualEntry& e) { return e.state == "RUNNING"; }, "RUNNING");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->populationRun.size(), 32u) << "the running instance reports no process";
    const int game = Game();
    ASSERT_GT(game, 0) << Journal();
    CheckGame(game);
    lastGame = game;
  }

  void StepKill() {
    ASSERT_GT(Game(), 0) << "no game runs before the kill";
    const std::string old = trimmed(MustInMachine("systemctl show -p MainPID --value " + std::string(kUnit)));
    Detach();
    MustInMachine("systemctl kill -s KILL " + std::string(kUnit));
    ASSERT_NO_FATAL_FAILURE(WaitActive(old));
    // systemd ended every process of the unit's cgroup, the game's leaf
    // included: nothing of the game is left in the machine.
    EXPECT_EQ(Games(), std::vector<int>{}) << "the game outlived the killed unit";
    EXPECT_EQ(trimmed(MustInMachine("cat " + std::string(kUnitCgroup) + "/quillbrook-game-*/cgroup.procs "
                                    "2>/dev/null || true")),
              "")
        << "processes left in a game's leaf";
    ASSERT_NO_FATAL_FAILURE(Attach("conn-killed", "RUNNING"));
    // The new run finds the recorded game ended and says so: the instance
    // is no longer reported running, and no process is reported for it.
    std::optional<ActualEntry> ended =
        UntilEntry([](const ActualEntry& e) { return e.state != "RUNNING" && e.populationRun.empty(); },
                   "its game's end");
    ASSERT_TRUE(ended);
    actualRevision = ended->revision;
    std::cout << "field-control: the killed game is reported " << ended->state << " at actual revision "
              << ended->revision << std::endl;
    // Once: the end is one change of the instance's actual state, which
    // the node's later reports repeat rather than count again.
    for (std::uint64_t r : ReportedRevisions(8s)) {
      EXPECT_EQ(r, ended->revision) << "the end of the game was reported again, as a new change";
    }
    endReported = *ended;
  }

  void StepAgain() {
    const std::string old = trimmed(MustInMachine("systemctl show -p MainPID --value " + std::string(kUnit)));
    Detach();
    MustInMachine("systemctl restart " + std::string(kUnit));
    ASSERT_NO_FATAL_FAILURE(WaitActive(old));
    ASSERT_NO_FATAL_FAILURE(Attach("conn-again", "RUNNING"));
    std::optional<ActualEntry> entry = UntilEntry([](const ActualEntry&) { return true; }, "anything");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, endReported.state);
    EXPECT_EQ(entry->revision, endReported.revision) << "the next run reported the game's end a second time";
    EXPECT_EQ(Games(), std::vector<int>{}) << "a game runs that nobody started";
    actualRevision = entry->revision;
    // A second START after the restarts runs the game again.
    StepStart();
  }

  // Each change of the actual state follows a newer desired state: the
  // control server wants the game running again, then STARTs it.
  void StepStart() {
    if (auto entry = actualEntry(lastActual, instance)) actualRevision = entry->revision;
    Want(*script, desiredRevision + 1, wanted = "RUNNING");
    Run(*script, test::LifecycleCommand(1, "cmd-start-" + std::to_string(++starts), instance, {}));
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(StepRunning());
  }

  void StepDrained() {
    std::optional<ActualEntry> entry =
        UntilEntry([](const ActualEntry& e) { return e.state != "RUNNING" && e.populationRun.empty(); },
                   "its game stopped with the service");
    ASSERT_TRUE(entry);
    actualRevision = entry->revision;
    EXPECT_EQ(Games(), std::vector<int>{}) << "a game runs after the service's stop";
  }

  // What the node reports of the instance, once it has settled, is what
  // runs in the machine: RUNNING with its process while its game runs, and
  // neither once none does.
  // The node observes its processes between commands, so a report may lag
  // the machine by an observation: it is given two hang limits to agree.
  void StepReported() {
    ASSERT_TRUE(UntilEntry([](const ActualEntry&) { return true; }, "anything"));
    std::optional<ActualEntry> entry;
    std::vector<int> games;
    for (const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;;) {
      (void)ReportedRevisions(3s);
      entry = actualEntry(lastActual, instance);
      ASSERT_TRUE(entry);
      games = Games();
      const bool agrees = games.empty() ? entry->state != "RUNNING" && entry->populationRun.empty()
                                        : entry->state == "RUNNING" && entry->populationRun.size() == 32u;
      if (agrees || std::chrono::steady_clock::now() > until) break;
    }
    actualRevision = entry->revision;
    std::cout << "field-control: the instance is reported " << entry->state << " with "
              << (entry->populationRun.empty() ? "no process" : "its process") << "; " << games.size()
              << " game(s) run" << std::endl;
    if (games.empty()) {
      EXPECT_NE(entry->state, "RUNNING") << "a game is reported running that does not run";
      EXPECT_TRUE(entry->populationRun.empty());
    } else {
      EXPECT_EQ(entry->state, "RUNNING");
      EXPECT_EQ(entry->populationRun.size(), 32u);
      ASSERT_EQ(games.size(), 1u);
      CheckGame(games.front());
    }
  }

  // A command the node has taken (its receipt came: the command is in the
  // node's journal) and nothing more: the power goes now. "start": a START
  // of the game; "backup": CREATE_BACKUP of the running game's world, which
  // the node stops, archives and starts again.
  void StepCut(const std::string& kind) {
    if (auto entry = actualEntry(lastActual, instance)) actualRevision = entry->revision;
    // A START asks for the game running; a backup keeps what is asked.
    Want(*script, desiredRevision + 1, wanted = kind == "start" ? "RUNNING" : wanted);
    cutKind = kind;
    if (kind == "backup") {
      cutBackup = "field-cut-" + std::to_string(++backups);
      cutWorld = PutWorld("the world before the power went, " + cutBackup);
      cutCommand = "cmd-backup-cut-" + std::to_string(backups);
      Send(*script, BackupCommand(10, cutCommand, cutBackup));
    } else {
      ASSERT_EQ(kind, "start") << "no cut of " << kind;
      cutBackup.clear();
      cutCommand = "cmd-start-cut-" + std::to_string(++starts);
      Send(*script, test::LifecycleCommand(1, cutCommand, instance, {}));
    }
    for (const auto until = std::chrono::steady_clock::now() + 2 * kHangLimit;
         !answers.receipts.contains(cutCommand);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no receipt of " << cutCommand << Journal();
      ASSERT_TRUE(NextFrame(*script));
    }
    std::cout << "field-control: acknowledged " << cutCommand << std::endl;
  }

  // After the power loss: nobody delivers the command again, and the node
  // settles it by itself with one result (unless it had sent it before the
  // power went).
  void StepSettled() {
    if (cutKind == "mod") {
      SettleMod();
      return;
    }
    for (const auto until = std::chrono::steady_clock::now() + 3 * kHangLimit;
         !answers.results.contains(cutCommand);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "the acknowledged " << cutCommand << " never got its result after the power loss" << Journal();
      ASSERT_TRUE(NextFrame(*script));
    }
    const test::CommandResultDocument& result = answers.results[cutCommand].back();
    std::cout << "field-control: " << cutCommand << " settled in state " << result.State
              << (result.Failure ? " " + result.Failure->Code : std::string()) << std::endl;
    if (cutBackup.empty()) return;
    // Whatever the point the power went at, the world is the one the
    // backup was asked of, and a backup the node calls made is whole: its
    // archive has the digest its index records.
    EXPECT_EQ(WorldSum(), cutWorld) << "the world changed across the power loss during its backup";
    const std::string state = trimmed(
        MustInMachine(JournalInMachine("SELECT state FROM backup_index WHERE backup_id='" + cutBackup + "'")));
    std::cout << "field-control: the backup cut by the power loss is " << (state.empty() ? "absent" : state)
              << " in the index" << std::endl;
    if (result.State == 1) EXPECT_EQ(state, "READY") << "a backup reported made is not READY";
    if (state == "READY") (void)ArchiveSum(cutBackup);
  }

  // The game host's mod state folder in the machine.
  static std::string ModState() { return std::string(kDataRoot) + "/gamehost/state/modmanager"; }

  // The time a signed plan is issued at: the node allows no clock skew for
  // signatures, and the machine's clock, which comes from its real-time
  // clock in whole seconds at each boot and keeps no network time, runs
  // behind this host's by up to a second or more. A control server whose
  // clock is ahead of the node's has its plans refused as untrusted, so the
  // plan takes the earlier of the two clocks, as a server and a node kept
  // in step by the network's time would have them.
  Time PlanTime() {
    const Time here = Time(std::chrono::system_clock::now());
    const std::string text = trimmed(MustInMachine("date +%s"));
    const Time machine = Time(std::chrono::seconds(std::stoll(text)));
    std::cout << "field-control: the machine's clock is "
              << std::chrono::duration_cast<std::chrono::milliseconds>(here - machine).count()
              << " ms behind this host's (whole seconds there)" << std::endl;
    return std::min(here, machine);
  }

  // What an operator does to give the node mod management: the runtime
  // settings (the trust the control server's plans are signed under and the
  // mod's reviewed release source) as runtime.json of the mod state
  // folder, owner-only, read at the service's next start. From now on the
  // control server welcomes each connection with mod management.
  void StepMods() {
    plan = std::make_unique<test::SignedReleasePlan>(asset, PlanTime());
    MustInMachine("install -d -m 0700 " + shellQuote(ModState()) + " && (umask 077 && printf %s " +
                  shellQuote(plan->RuntimeSettings()) + " > " + shellQuote(ModState() + "/runtime.json") + ")" +
                  " && chmod 0600 " + shellQuote(ModState() + "/runtime.json") + " && sync");
    sync::MutexLock lock(welcomedMu);
    modsWelcome = true;
  }

  // The instance's install folder in the machine: the one whose
  // game/qb-fake-game the install placed.
  std::string InstallDirInMachine() {
    const std::string dir = trimmed(MustInMachine(
        "g=$(find " + std::string(kDataRoot) + "/gamehost -path " + shellQuote("*" + instance + "*/game/qb-fake-game") +
        " -type f -print -quit); test -n \"$g\" && dirname \"$(dirname \"$g\")\""));
    EXPECT_FALSE(dir.empty()) << "the fake game's install is not in the machine";
    return dir;
  }
  // Every file of the install by its path ("./...") and SHA-256, as
  // sha256sum in the machine reads them; the mod commit's staging files
  // (".qb-mod-" and 32 hex digits) are left out.
  std::map<std::string, std::string> InstallTree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    std::istringstream lines(MustInMachine("cd " + shellQuote(dir) +
                                           " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum"));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 67) continue;
      const std::string path = line.substr(66);
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name.starts_with(".qb-mod-")) continue;
      tree[path] = line.substr(0, 64);
    }
    return tree;
  }
  // The staging files of mod commits anywhere below the game host's root.
  std::string StagingFiles() {
    return trimmed(MustInMachine("find " + std::string(kDataRoot) + "/gamehost -name '.qb-mod-*' -print"));
  }
  static std::string ModUUID(std::string_view kind, int n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04d", n);
    return "0190f5a2-4c1d-7b3e-8a9f-0000f1e" + std::string(kind) + tail;
  }
  // Reads the node's frames until done, for at most limit; false when it
  // never came.
  bool Until(const std::function<bool()>& done, const std::string& what, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "never " << what << Journal();
        return false;
      }
      if (!NextFrame(*script)) return false;
    }
    return true;
  }
  bool HasReceipt(std::string_view state) const {
    return std::any_of(receipts.begin(), receipts.end(), [&](const DeliveredReceipt& r) { return r.state == state; });
  }

  // APPLY_MOD_PLAN of the stopped instance, signed for this command, and its
  // wait: the command's receipt ("receipt"), or the node's mod receipt of
  // its commit stage ("committing"; its result, when that comes first). The
  // plan installs the mod; once a commit put it in, it uninstalls it. The
  // install tree before, and the one the plan makes, are kept for the
  // settlement.
  void StepCutMod(const std::string& point) {
    ASSERT_TRUE(point == "receipt" || point == "committing") << "no cut point " << point;
    ASSERT_TRUE(plan) << "the mods step runs first";
    if (modGeneration >= 2) {
      // The signed plans of the road install the mod at generation 0 and
      // uninstall it at 1: none is left for a third commit.
      std::cout << "field-control: no further mod plan (generation " << modGeneration << ")" << std::endl;
      return;
    }
    ASSERT_TRUE(Games().empty()) << "a game runs: the plan is for a stopped instance";
    cutKind = "mod";
    cutBackup.clear();
    ++modCuts;
    installDir = InstallDirInMachine();
    ASSERT_FALSE(installDir.empty());
    modBefore = InstallTree(installDir);
    modAfter = modBefore;
    for (const auto& [path, digest] : modFiles) {
      if (modGeneration == 0) {
        modAfter[path] = digest;
      } else {
        modAfter.erase(path);
      }
    }
    ASSERT_EQ(StagingFiles(), "") << "a staging file is left before the apply";
    // A plan signed now (a plan is valid for ten minutes, and the cuts and
    // boots before this one took longer), under the settings' trust.
    plan = std::make_unique<test::SignedReleasePlan>(asset, PlanTime());
    if (modGeneration == 1) {
      (void)plan->Command(target);
      plan->Uninstall(modOwned);
    }
    receipts.clear();
    cutCommand = ModUUID("c", modCuts);
    cutOperation = ModUUID("d", modCuts);
    SendApply(*script, cutCommand, cutOperation);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Until([&] { return answers.receipts.contains(cutCommand); }, "the receipt of " + cutCommand,
                      2 * kHangLimit));
    std::cout << "field-control: acknowledged " << cutCommand << std::endl;
    if (point == "committing") {
      auto committing = [&] {
        return answers.results.contains(cutCommand) ||
               std::any_of(receipts.begin(), receipts.end(),
                           [](const DeliveredReceipt& r) { return r.stage == "COMMITTING"; });
      };
      ASSERT_TRUE(Until(committing, "the commit of " + cutCommand, 2 * kHangLimit));
      // A plan refused before its commit began leaves the power nothing to
      // cut: the road fails here, with the node's reason, and not later as a
      // journal that lost what was never written.
      if (answers.results.contains(cutCommand)) {
        const test::CommandResultDocument& early = answers.results[cutCommand].back();
        ASSERT_EQ(early.State, 1) << cutCommand << " ended before its commit in state " << early.State
                                  << (early.Failure ? " " + early.Failure->Code : std::string()) << Journal();
      }
    }
    std::string seen;
    for (const DeliveredReceipt& r : receipts) seen += " " + r.state + "/" + r.stage;
    std::cout << "field-control: " << (modGeneration == 0 ? "install" : "uninstall") << " " << cutCommand
              << " cut at " << point << (answers.results.contains(cutCommand) ? " (its result came first)" : "")
              << "; mod receipts acknowledged:" << (seen.empty() ? " none" : seen) << std::endl;
    acknowledgedReceipts = receipts;
  }

  // After the power loss: the node settles the mod operation by itself
  // with one result; one it parked for recovery the control server resumes
  // with its signed recovery, which rolls it back. Then the install is the
  // tree before the apply or the one the plan makes, never a mix, no
  // staging file is left, the mod journal holds the operation, and what
  // the node had acknowledged before the power went stands: a SUCCEEDED
  // receipt is a committed tree.
  void SettleMod() {
    ASSERT_TRUE(Until([&] { return answers.results.contains(cutCommand); },
                      "the result of the acknowledged " + cutCommand + " after the power loss", 3 * kHangLimit));
    test::CommandResultDocument result = answers.results[cutCommand].back();
    std::cout << "field-control: " << cutCommand << " settled in state " << result.State
              << (result.Failure ? " " + result.Failure->Code : std::string()) << std::endl;
    if (result.State == 3 && result.Failure && result.Failure->Code == "MOD_RECOVERY_REQUIRED") {
      ASSERT_TRUE(Until([&] { return HasReceipt("RECOVERY_REQUIRED"); }, "the parked receipt of " + cutCommand,
                        2 * kHangLimit));
      auto parked = std::find_if(receipts.begin(), receipts.end(),
                                 [](const DeliveredReceipt& r) { return r.state == "RECOVERY_REQUIRED"; });
      // Where the power left the commit: how many of the mod's files are
      // as the plan makes them, and the staging files beside them, which
      // the parked operation keeps until its recovery.
      const std::map<std::string, std::string> parkedTree = InstallTree(installDir);
      int done = 0;
      for (const auto& [path, digest] : modFiles) {
        auto it = parkedTree.find(path);
        const bool after = modAfter.contains(path);
        done += after ? it != parkedTree.end() && it->second == digest : it == parkedTree.end();
      }
      const std::string staging = StagingFiles();
      std::cout << "field-control: parked with " << done << " of the " << modFiles.size()
                << " files as the plan makes them and "
                << (staging.empty() ? 0 : std::count(staging.begin(), staging.end(), '\n') + 1)
                << " staging file(s)" << std::endl;
      const std::string resume = ModUUID("e", modCuts);
      SendResume(*script, resume, *parked);
      ASSERT_FALSE(HasFailure());
      ASSERT_TRUE(Until([&] { return answers.results.contains(resume); }, "the result of the resume " + resume,
                        3 * kHangLimit));
      result = answers.results[resume].back();
      std::cout << "field-control: the signed recovery " << resume << " ended in state " << result.State
                << (result.Failure ? " " + result.Failure->Code : std::string()) << std::endl;
      EXPECT_EQ(answers.results[resume].size(), 1u) << "the resume was reported more than once";
    }
    const bool committed = result.State == 1;
    if (committed) {
      ASSERT_TRUE(Until([&] { return HasReceipt("SUCCEEDED"); }, "the terminal receipt of " + cutCommand,
                        2 * kHangLimit));
    }
    for (const DeliveredReceipt& r : acknowledgedReceipts) {
      EXPECT_TRUE(r.state != "SUCCEEDED" || committed)
          << "the node acknowledged the commit of " << cutCommand << " before the power went, and its result is "
          << result.State;
    }
    const std::map<std::string, std::string> tree = InstallTree(installDir);
    const bool old = tree == modBefore, made = tree == modAfter;
    std::cout << "field-control: the install is " << (old ? "the tree before the apply" : made ? "the new tree" : "torn")
              << " (" << tree.size() << " files)" << std::endl;
    EXPECT_TRUE(old || made) << "the install is neither the tree before the apply nor the new one";
    EXPECT_EQ(made, committed) << "the install does not agree with the operation's result " << result.State;
    EXPECT_EQ(StagingFiles(), "") << "staging files left after the mod operation settled";
    EXPECT_EQ(trimmed(MustInMachine("sqlite3 -readonly " + ModState() + "/db/journal.sqlite3 " +
                                    shellQuote("SELECT count(*) FROM operation WHERE operation_id='" + cutOperation +
                                               "'"))),
              "1")
        << "the mod journal lost the acknowledged operation";
    if (!committed || HasFailure()) return;
    // The next cut takes the instance back the other way.
    auto terminal = std::find_if(receipts.rbegin(), receipts.rend(),
                                 [](const DeliveredReceipt& r) { return r.state == "SUCCEEDED"; });
    auto body = json::Unmarshal<modmanager::journal::ReceiptBody>(terminal->body);
    ASSERT_TRUE(body && body->Actual) << terminal->body;
    modOwned = body->Actual->Files;
    ++modGeneration;
  }

  // CREATE_BACKUP (10) or RESTORE_BACKUP (12) of the named backup, which may
  // stop the running game and starts it again afterwards.
  test::CommandDocument BackupCommand(std::uint32_t type, std::string id, const std::string& backup) const {
    test::CommandDocument c = test::CreateBackupCommand(std::move(id), instance, backup, {});
    c.Type = type;
    wire::AppendVarintField(c.Payload, 3, 1);
    wire::AppendVarintField(c.Payload, 4, 1);
    return c;
  }
  // The game host journal's answer to a query, read in the machine.
  static std::string JournalInMachine(const std::string& query) {
    return "sqlite3 -readonly " + std::string(kDataRoot) + "/gamehost/state/gamehost.db " + shellQuote(query);
  }
  std::string World() const {
    return std::string(kDataRoot) + "/gamehost/instances/" + instance + "/save/worlds/field.fwl";
  }
  // Writes the instance's world and flushes it (what the game saved before
  // the backup was asked, not what a power loss may take back); its
  // SHA-256 as sha256sum in the machine reads it.
  std::string PutWorld(const std::string& text) {
    MustInMachine("mkdir -p " + shellQuote(World().substr(0, World().rfind('/'))) + " && printf %s " +
                  shellQuote(text) + " > " + shellQuote(World()) + " && sync " + shellQuote(World()));
    return WorldSum();
  }
  std::string WorldSum() { return MustInMachine("sha256sum < " + shellQuote(World())).substr(0, 64); }
  // The archive of a READY backup, found below the data root by the path
  // its index records and held to the index's digest; its SHA-256.
  std::string ArchiveSum(const std::string& backup) {
    const std::string where = "backup_id='" + backup + "'";
    const std::string relative =
        trimmed(MustInMachine(JournalInMachine("SELECT relative_path FROM backup_index WHERE " + where)));
    EXPECT_FALSE(relative.empty()) << "no backup " << backup << " in the index";
    if (relative.empty()) return "";
    const std::string sum = MustInMachine("find " + std::string(kDataRoot) + " -type f -path " +
                                          shellQuote("*/" + relative) + " -exec sha256sum {} + | cut -c1-64");
    EXPECT_EQ(trimmed(sum),
              trimmed(MustInMachine(JournalInMachine("SELECT lower(hex(content_sha256)) FROM backup_index WHERE " +
                                                     where))))
        << "the archive of " << backup << " (" << relative << ") is not the one its index records";
    return trimmed(sum);
  }

  // A backup of the running game's world and its restore through the
  // installed unit: the backup stops the game and starts it again, the
  // world moves on, and the restore puts the backup's bytes back, as
  // sha256sum in the machine reads them, with the game running again.
  void StepBackup() {
    ASSERT_GT(Game(), 0) << "no game runs before the backup";
    const std::string backup = "field-backup-" + std::to_string(++backups);
    const std::string before = PutWorld("the field's world, day " + std::to_string(backups));
    Want(*script, desiredRevision + 1, wanted = "RUNNING");
    Run(*script, BackupCommand(10, "cmd-" + backup, backup));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(trimmed(MustInMachine(JournalInMachine("SELECT state FROM backup_index WHERE backup_id='" + backup +
                                                     "'"))),
              "READY");
    (void)ArchiveSum(backup);
    ASSERT_GT(Game(), 0) << "the game is not running again after its backup" << Journal();
    const std::string after = PutWorld("the field's world, the raid went wrong");
    ASSERT_NE(after, before);
    Want(*script, desiredRevision + 1, wanted = "RUNNING");
    Run(*script, BackupCommand(12, "cmd-restore-" + backup, backup));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(WorldSum(), before) << "the backup's world is not back after the restore";
    ASSERT_NO_FATAL_FAILURE(StepRunning());
    std::cout << "field-control: " << backup << " restored: the world is back as it was (sha256 "
              << before.substr(0, 12) << ")" << std::endl;
  }

  void StepStop() {
    if (auto entry = actualEntry(lastActual, instance)) actualRevision = entry->revision;
    Want(*script, desiredRevision + 1, wanted = "STOPPED");
    Run(*script, test::StopInstanceCommand("cmd-stop-field-" + std::to_string(desiredRevision), instance, {}));
    EXPECT_EQ(Games(), std::vector<int>{}) << "the game runs after its stop";
    EXPECT_TRUE(UntilActual(*script, "STOPPED").populationRun.empty());
  }

  std::unique_ptr<test::ScriptedControlServer> script;
  sync::Mutex welcomedMu;
  sync::CondVar welcomedCv;
  std::vector<Welcomed> welcomed GUARDED_BY(welcomedMu);  // oldest first
  bool stopping GUARDED_BY(welcomedMu) = false;
  std::thread welcomer;
  test::WebSocketSession* session = nullptr;
  ActualEntry running;
  ActualEntry endReported;
  int lastGame = -1;
  int starts = 0;
  std::string cutCommand;
  int backups = 0;
  // The backup the power cut, and the world's SHA-256 it was asked of.
  std::string cutBackup;
  std::string cutWorld;
  // The desired state of the instance the control server last sent.
  std::string wanted = "STOPPED";
  // What the last cut cut: "start", "backup" or "mod".
  std::string cutKind;
  // Whether connections are welcomed with mod management.
  bool modsWelcome GUARDED_BY(welcomedMu) = false;
  // The mod's files in the install, the cuts of mod commits so far, the
  // mod generation the commits reached and the files the last one owns.
  std::map<std::string, std::string> modFiles;
  int modCuts = 0;
  int modGeneration = 0;
  std::vector<modmanager::journal::OwnedFile> modOwned;
  // The cut mod operation, the install's folder and its tree before the
  // apply and after the plan, and the mod receipts acknowledged before the
  // power went.
  std::string cutOperation;
  std::string installDir;
  std::map<std::string, std::string> modBefore;
  std::map<std::string, std::string> modAfter;
  std::vector<DeliveredReceipt> acknowledgedReceipts;
};

TEST_F(FieldControl, Roads) {
  if (std::getenv("QB_FIELD_GUEST_SH") == nullptr) GTEST_SKIP() << "run by tests/field/run only";
  std::string trust;
  for (const std::string& e : extraEnvironment) {
    if (e.starts_with("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=")) trust = e.substr(e.find('=') + 1);
  }
  ASSERT_FALSE(trust.empty());
  std::string origin = api.server.URL("/");
  origin.pop_back();
  // The roots the machine's system store must hold: the device API's,
  // the control server's (which also signs the mirror's certificate), and
  // the mod release source's.
  std::ofstream(dir.File("machine-roots.pem")) << api.ca.cert_pem() << road.serverCA.cert_pem()
                                               << releaseCA.cert_pem();
  std::cout << "field-control: ready trust=" << trust << " api=" << origin << " roots=" << dir.File("machine-roots.pem")
            << " ports=" << api.server.port() << "," << road.server->Port() << "," << mirror->port()
            << " mirror=" << mirror->port() << " mod-source=" << releases->Hosts().at(test::kReleaseAPIHost)
            << std::endl;
  StartWelcomer();
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    if (step.empty()) continue;
    if (step == "quit") break;
    if (!HasFailure()) {
      if (step == "bind") {
        StepBind();
      } else if (step == "detach") {
        Detach();
      } else if (step == "attach") {
        std::string connection, state;
        words >> connection >> state;
        Attach(connection, state);
      } else if (step == "kill") {
        StepKill();
      } else if (step == "again") {
        StepAgain();
      } else if (step == "drained") {
        StepDrained();
      } else if (step == "start") {
        StepStart();
      } else if (step == "stop-if-running") {
        if (!Games().empty()) StepStop();
      } else if (step == "mods") {
        StepMods();
      } else if (step == "cut") {
        std::string kind, point;
        words >> kind >> point;
        if (kind == "mod") {
          StepCutMod(point);
        } else {
          StepCut(kind.empty() ? "start" : kind);
        }
      } else if (step == "backup") {
        StepBackup();
      } else if (step == "settled") {
        StepSettled();
      } else if (step == "reported") {
        StepReported();
      } else if (step == "running") {
        StepRunning();
      } else if (step == "stop") {
        StepStop();
      } else {
        ADD_FAILURE() << "unknown step " << step;
      }
    }
    std::cout << "field-control: end " << step << (HasFailure() ? " FAIL" : " PASS") << std::endl;
  }
  Detach();
  StopWelcomer();
}

}  // namespace
}  // namespace qb::e2e
