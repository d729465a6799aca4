// The storage-root road of the real executable: the desktop application
// moves the local game host's managed root to a folder the user picked, and
// cancels a move midway; the control server moves it with CHANGE_STORAGE_ROOT
// and cancels one with CANCEL_STORAGE_ROOT_MIGRATION. Every save is checked
// with sha256sum at the root the journal records after each step. Each
// cancel meets the migration at a known point: the service's opens of a
// save (during the copy) or of the old tree (its removal after the switch)
// are held with fanotify until the cancel has been answered. Last, the
// desktop user races the moves: a process of theirs swaps the folder that
// holds their candidates for a link to another user's folder or to a
// root-owned one, and neither may change while every answer of success has
// every save at the root the journal records.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/service_roads.h"
#include "support/link_race.h"
#include "support/run_command.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;

// path below a root -> sha256sum's digest, of every regular file.
std::map<std::string, std::string> sha256Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  auto [status, text] = test::RunCommand("cd '" + root + "' && find . -type f -print0 | xargs -0 -r sha256sum");
  EXPECT_EQ(status, 0) << text;
  std::istringstream lines(text);
  std::string digest, path;
  while (lines >> digest >> path) out[path.substr(2)] = digest;
  return out;
}

// Holds every open of one file or directory until it is allowed, through a
// fanotify permission mark (the test runs with CAP_SYS_ADMIN). Closing the
// group allows whatever is still held, so a failing test never leaves the
// service stuck. Nothing of this process may open the path meanwhile.
class OpenGate {
 public:
  explicit OpenGate(const std::string& path) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, path.c_str()) != 0) {
      ADD_FAILURE() << "fanotify on " << path << ": " << std::strerror(errno);
    }
  }
  ~OpenGate() {
    if (held_ >= 0) Allow();
    if (fd_ >= 0) ::close(fd_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Waits for the next open and holds it; false when none came in time.
  bool Hold(std::chrono::milliseconds limit) {
    if (held_ >= 0) Allow();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fanotify_event_metadata event{};
    if (::read(fd_, &event, sizeof event) < static_cast<ssize_t>(sizeof event) || event.fd < 0) return false;
    held_ = event.fd;
    return true;
  }
  void Allow() {
    fanotify_response response{.fd = held_, .response = FAN_ALLOW};
    if (::write(fd_, &response, sizeof response) != static_cast<ssize_t>(sizeof response)) {
      ADD_FAILURE() << "fanotify response: " << std::strerror(errno);
    }
    ::close(held_);
    held_ = -1;
  }

 private:
  int fd_ = -1;
  int held_ = -1;
};

class StorageRootRoad : public GameHostRoad {
 protected:
  std::string GameHostRoot() const { return ProgramRoot() + "/gamehost"; }

  // Saves of one instance, each file many of the copy's buffers long. The
  // gates, not the size, hold a move where a cancel must meet it: every
  // megabyte more is only hashed and copied again at each step.
  void PlantSaves(const std::string& root) {
    const stdfs::path save = stdfs::path(root) / "instances/inst-a/save";
    stdfs::create_directories(save / "world");
    for (int i = 0; i < 6; ++i) {
      std::ofstream out(save / "world" / ("region-" + std::to_string(i) + ".mca"), std::ios::binary);
      out << std::string(1 << 20, static_cast<char>('a' + i));
    }
    std::ofstream(save / "level.dat", std::ios::binary) << "level";
    stdfs::create_directories(stdfs::path(root) / "instances/inst-a/config");
    std::ofstream(stdfs::path(root) / "instances/inst-a/config/server.ini") << "port=2456\n";
  }

  wireFields Root(test::IPCClient& client) {
    encoding::Bytes request;
    wire::AppendStringField(request, 1, ControlRoad::kHostID);
    ipc::Envelope answer = Call(client, ipc::OperationListGameHostStorageRoot, request);
    EXPECT_EQ(answer.Status, ipc::StatusOK) << (answer.Error ? answer.Error->Code : "");
    return decodeFields(answer.Payload);
  }

  ipc::Envelope Change(test::IPCClient& client, std::uint64_t revision, const std::string& folder) {
    encoding::Bytes request;
    wire::AppendStringField(request, 1, std::string(64, 'f'));
    wire::AppendStringField(request, 2, ControlRoad::kHostID);
    wire::AppendVarintField(request, 3, revision);
    wire::AppendVarintField(request, 4, 1);
    wire::AppendStringField(request, 5, folder);
    return Call(client, ipc::OperationChangeGameHostStorageRoot, request);
  }

  ipc::Envelope Cancel(test::IPCClient& client, const std::string& job) {
    encoding::Bytes request;
    wire::AppendStringField(request, 2, ControlRoad::kHostID);
    wire::AppendVarintField(request, 4, 1);
    wire::AppendStringField(request, 6, job);
    return Call(client, ipc::OperationChangeGameHostStorageRoot, request);
  }

  // The root the journal records (the journal stays at the first root),
  // read with sqlite3; the state answer shows people only the root's own
  // folder name, which is checked against it.
  std::string RootOf(const wireFields& state) {
    std::string text = JournalQuery("SELECT canonical_root FROM storage_root_state");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(state.texts.at(1), "\u2026/" + stdfs::path(text).filename().string()) << "the summary of " << text;
    return text;
  }

  // Reads the state until the job has ended; its fields.
  wireFields AwaitJob(test::IPCClient& client, const std::string& job) {
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
      wireFields state = Root(client);
      if (state.texts[6] == job && state.texts[7] != "RUNNING") return state;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the job never ended: " << state.texts[7] << " " << state.texts[8];
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static test::CommandDocument MoveCommand(std::string id, std::string candidate, std::uint64_t revision, Time now) {
    return test::StorageRootChangeCommand(std::move(id), std::string(ControlRoad::kHostID), std::move(candidate),
                                          revision, now);
  }
  static test::CommandDocument CancelCommand(std::string id, Time now) {
    return test::CommandDocument{.ID = std::move(id), .Type = 21, .TargetID = std::string(ControlRoad::kHostID),
                                 .IssuedAt = now};
  }

  // Every save is whole at the root the state names.
  void ExpectSavesAt(const std::map<std::string, std::string>& want, const std::string& root) {
    const auto at = sha256Tree(root);
    for (const auto& [rel, digest] : want) {
      auto it = at.find(rel);
      EXPECT_TRUE(it != at.end() && it->second == digest) << rel << " is not whole at " << root;
    }
  }
};

TEST_F(StorageRootRoad, MovesFromTheDesktopAndTheControlServerAndCancelsMidway) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  test::ScriptedControlServer script = road.Script(*connection);
  ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));

  // A stop of the stopped instance first: it records the instance stopped
  // and gives the actual revision the later commands expect.
  const test::CommandDocument stopFirst = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
  ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stopFirst})));
  ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {stopFirst.ID}, road.hostKey));
  std::uint64_t actualRevision = answers.results[stopFirst.ID][0].ActualRevision;
  std::uint64_t sequence = 2;

  const std::string oldRoot = GameHostRoot();
  PlantSaves(oldRoot);
  const auto want = sha256Tree(oldRoot + "/instances");
  std::map<std::string, std::string> saves;
  for (const auto& [rel, digest] : want) saves["instances/" + rel] = digest;

  wireFields state = Root(*client);
  EXPECT_EQ(RootOf(state), oldRoot);
  EXPECT_EQ(state.texts[2], "READY");
  const std::uint64_t revision = state.numbers[5];
  ASSERT_EQ(revision, 1u);

  // A folder that holds anything is refused, and nothing starts.
  const std::string busy = UserFolder("busy");
  std::ofstream(busy + "/note.txt") << "mine";
  EXPECT_EQ(Change(*client, revision, busy).Error->Code, "STORAGE_ROOT_UNSAFE");
  EXPECT_EQ(Change(*client, revision + 1, UserFolder("stale")).Error->Code, "STORAGE_ROOT_CANDIDATE_STALE");

  // 1. The desktop starts a move and cancels it while the copy is held at
  //    a save: the move ends cancelled and the saves stay where they were.
  const std::string target = UserFolder("target");
  const std::string heldSave = oldRoot + "/instances/inst-a/save/world/region-3.mca";
  {
    OpenGate gate(heldSave);
    ipc::Envelope started = Change(*client, revision, target);
    ASSERT_EQ(started.Status, ipc::StatusAccepted) << (started.Error ? started.Error->Code : "");
    const std::string job = field(started.Payload, 1);
    ASSERT_TRUE(gate.Hold(kHangLimit)) << "the copy never opened " << heldSave;
    ipc::Envelope canceled = Cancel(*client, job);
    EXPECT_EQ(canceled.Status, ipc::StatusAccepted) << (canceled.Error ? canceled.Error->Code : "");
    gate.Allow();
    wireFields ended = AwaitJob(*client, job);
    EXPECT_EQ(ended.texts[7], "CANCELED");
    EXPECT_EQ(ended.texts[10], "STORAGE_ROOT_MIGRATION_CANCELED");
    EXPECT_EQ(RootOf(ended), oldRoot);
    EXPECT_FALSE(stdfs::exists(target + "/.qb-migration"));
    EXPECT_FALSE(stdfs::exists(target + "/instances"));
  }
  ExpectSavesAt(saves, oldRoot);

  {
    // 2. The control server moves the root to the candidate the desktop's
    //    job registered ("cand-1") and cancels while the copy is held: the
    //    cancel batch reaches the migration before it switches, through the
    //    preflight of the control session.
    OpenGate gate(heldSave);
    test::CommandDocument move = MoveCommand("cmd-move-1", "cand-1", 1, road.now);
    move.ExpectedActualRevision = actualRevision;
    test::CommandDocument stop = CancelCommand("cmd-cancel", road.now);
    stop.ExpectedActualRevision = actualRevision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {move})));
    // Held only while the move's checkpoint says it copies: the cancel then
    // meets the check after the subtree.
    bool copying = false;
    while (!copying && gate.Hold(kHangLimit)) {
      std::string stage = JournalQuery("SELECT checkpoint_stage || ':' || checkpoint_progress FROM command_journal "
                                       "WHERE command_id='" + move.ID + "'");
      copying = stage.starts_with("COPY:") && std::stoi(stage.substr(5)) < 75;
    }
    ASSERT_TRUE(copying) << "the copy never opened " << heldSave;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {stop})));
    // Its receipt comes after the session's reader signalled the migration;
    // the move, one command at a time, still holds the host.
    while (!answers.receipts.contains(stop.ID)) {
      auto frame = script.Next();
      ASSERT_TRUE(frame) << frame.error().Message();
      answers.Record(*frame, road.hostKey);
    }
    gate.Allow();
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {move.ID, stop.ID}, road.hostKey));
    const test::CommandResultDocument& stopped = answers.results[move.ID][0];
    const test::CommandResultDocument& cancelled = answers.results[stop.ID][0];
    EXPECT_EQ(stopped.State, 4u) << (stopped.Failure ? stopped.Failure->Code : "");
    ASSERT_TRUE(stopped.Failure);
    EXPECT_EQ(stopped.Failure->Code, "STORAGE_ROOT_MIGRATION_CANCELED");
    EXPECT_EQ(cancelled.State, 1u) << (cancelled.Failure ? cancelled.Failure->Code : "") << ": accepted";
    EXPECT_FALSE(stdfs::exists(target + "/instances"));
  }
  EXPECT_EQ(RootOf(Root(*client)), oldRoot);
  ExpectSavesAt(saves, oldRoot);

  {
    // 3. The control server moves the root to that candidate, and a cancel
    //    after it is too late.
    test::CommandDocument move = MoveCommand("cmd-move-2", "cand-1", 1, road.now);
    move.ExpectedActualRevision = actualRevision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {move})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {move.ID}, road.hostKey));
    const test::CommandResultDocument& moved = answers.results[move.ID][0];
    EXPECT_EQ(moved.State, 1u) << (moved.Failure ? moved.Failure->Code : "");
    actualRevision = moved.ActualRevision;
    test::CommandDocument late = CancelCommand("cmd-cancel-late", road.now);
    late.ExpectedActualRevision = actualRevision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {late})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {late.ID}, road.hostKey));
    ASSERT_TRUE(answers.results[late.ID][0].Failure);
    EXPECT_EQ(answers.results[late.ID][0].Failure->Code, "STORAGE_ROOT_MIGRATION_COMMITTED");
    state = Root(*client);
    EXPECT_EQ(RootOf(state), target);
    EXPECT_EQ(state.numbers[5], 2u);
    ExpectSavesAt(saves, target);
    EXPECT_FALSE(stdfs::exists(oldRoot + "/instances")) << "the old trees are removed";
    EXPECT_TRUE(stdfs::exists(oldRoot + "/state/gamehost.db")) << "the journal stays";
  }
  state = Root(*client);
  EXPECT_EQ(state.texts[2], "READY");
  ExpectSavesAt(saves, RootOf(state));

  // 4. A desktop move to a fresh folder, cancelled while the removal of
  //    the old tree is held after the switch: too late, the move ends.
  const std::string last = UserFolder("last");
  ipc::Envelope finalMove = Change(*client, state.numbers[5], last);
  ASSERT_EQ(finalMove.Status, ipc::StatusAccepted) << (finalMove.Error ? finalMove.Error->Code : "");
  {
    // The copy and the check open the old tree too; the removal is the
    // open that comes once the job is irreversible.
    OpenGate gate(target + "/instances");
    const std::string job = field(finalMove.Payload, 1);
    bool held = false;
    while (!held && gate.Hold(kHangLimit)) {
      std::string flag = JournalQuery("SELECT irreversible FROM desktop_storage_jobs WHERE job_id='" + job + "'");
      held = flag.starts_with("1");
    }
    ASSERT_TRUE(held) << "the old tree was never opened after the switch";
    ipc::Envelope tooLate = Cancel(*client, job);
    ASSERT_TRUE(tooLate.Error);
    EXPECT_EQ(tooLate.Error->Code, "STORAGE_ROOT_MIGRATION_COMMITTED");
  }
  wireFields done = AwaitJob(*client, field(finalMove.Payload, 1));
  EXPECT_EQ(done.texts[7], "SUCCEEDED") << done.texts[10];
  EXPECT_EQ(RootOf(done), last);
  ExpectSavesAt(saves, last);
  (void)script.socket().Close();
  road.server->Release(connection);

  // 5. The next start opens the managed root where the state records it.
  (void)client->Close();
  client.reset();
  StopService();
  road.server->ReleaseWaiting();
  ASSERT_NO_FATAL_FAILURE(StartService());
  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  wireFields restarted;
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
    encoding::Bytes request;
    wire::AppendStringField(request, 1, ControlRoad::kHostID);
    ipc::Envelope answer = Call(*client, ipc::OperationListGameHostStorageRoot, request);
    if (answer.Status == ipc::StatusOK) {
      restarted = decodeFields(answer.Payload);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << (answer.Error ? answer.Error->Code : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(RootOf(restarted), last);
  EXPECT_EQ(restarted.texts[2], "READY");
  EXPECT_EQ(restarted.texts[6], field(finalMove.Payload, 1)) << "the newest job is shown";
  ExpectSavesAt(saves, last);
  road.server->ReleaseWaiting();
  ResetAndStop(*client);
}


// The desktop user (a real non-root uid) keeps the candidates in a folder of
// their home and, while the host moves its root from one candidate to the
// next, swaps that folder for a link with renameat2: to another user's
// folder of the same name holding folders named like the candidates, or to
// a root-owned folder shaped the same. Some moves are refused, some fail,
// one is cancelled midway, the service restarts between moves (start-up
// recovery); the other user's folder and the root-owned one never change,
// the root stays READY, and a move answers SUCCEEDED only with every save
// at the root the journal then records, which a refused or failed move
// leaves as it was.
TEST_F(StorageRootRoad, TheDesktopUserSwappingTheCandidatesFolderStealsNothing) {
  serviceOpenFiles = 1024;
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  test::ScriptedControlServer script = road.Script(*connection);
  ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
  const test::CommandDocument stopFirst = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
  ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stopFirst})));
  ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {stopFirst.ID}, road.hostKey));

  PlantSaves(GameHostRoot());
  std::map<std::string, std::string> saves;
  for (const auto& [rel, digest] : sha256Tree(GameHostRoot() + "/instances")) saves["instances/" + rel] = digest;
  ASSERT_FALSE(saves.empty());

  constexpr int kMoves = 12;
  auto leaf = [](int i) { return "root-" + std::to_string(i); };
  // The user's folder of candidates, in a home only the user can write.
  const std::string home = UserFolder("home");
  const std::string games = home + "/games";
  stdfs::create_directory(games);
  ASSERT_EQ(::chown(games.c_str(), desktopUID(), desktopUID()), 0);
  // The decoys: another user's "games" and a root-owned one, each with a
  // folder of every candidate's name holding a file of its own.
  const std::string other = dir.File("other");
  const std::string rooted = dir.File("rooted");
  for (const std::string& base : {other, rooted}) {
    const bool theirs = base == other;
    for (int i = 0; i <= kMoves; ++i) {
      const std::string folder = base + "/games/" + leaf(i);
      stdfs::create_directories(folder);
      std::ofstream(folder + "/keep.txt") << "not the host's " << i;
      if (theirs) {
        ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + base + "' && chmod -R u=rwX,g=rX,o=X '" + base +
                                   "' && setfacl -m u:60001:rx '" + folder + "'").first, 0);
      } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      }
    }
  }
  const test::TreeState otherBefore = test::SnapshotTree(other);
  const test::TreeState rootedBefore = test::SnapshotTree(rooted);

  std::string root = GameHostRoot();
  // A stop and start of the service (start-up recovery runs); a kill is a
  // crash in the middle of whatever the service was doing.
  auto restart = [&](bool kill) {
    (void)script.socket().Close();
    road.server->Release(connection);
    (void)client->Close();
    client.reset();
    if (kill) {
      ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
      (void)waitExit(service.pid);
      service.pid = -1;
    } else {
      ASSERT_NO_FATAL_FAILURE(StopService());
    }
    road.server->ReleaseWaiting();
    ASSERT_NO_FATAL_FAILURE(StartService());
    client = Connect();
    ASSERT_TRUE(client && client->Hello()) << readFile(ProgramRoot() + "/logs/service.log");
    for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
      encoding::Bytes request;
      wire::AppendStringField(request, 1, ControlRoad::kHostID);
      if (Call(*client, ipc::OperationListGameHostStorageRoot, request).Status == ipc::StatusOK) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "the storage root never came back after the restart\n" << readFile(ProgramRoot() + "/logs/service.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    connection = road.server->NextConnection();
    ASSERT_NE(connection, nullptr);
    script = road.Script(*connection);
  };
  std::size_t swaps = 0;
  int succeeded = 0;
  std::string outcomes;
  for (int i = 0; i < kMoves; ++i) {
    SCOPED_TRACE("move " + std::to_string(i));
    if (i == kMoves / 2) ASSERT_NO_FATAL_FAILURE(restart(false));
    wireFields state = Root(*client);
    ASSERT_EQ(state.texts[2], "READY") << "the host is left usable";
    ASSERT_EQ(RootOf(state), root);
    const test::TreeState liveBefore = test::SnapshotTree(root + "/instances");
    const std::string target = games + "/" + leaf(i);
    stdfs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), desktopUID(), desktopUID()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);

    // Four ways in turn: the folder of candidates swapped in a loop from
    // before the request; the candidate itself swapped from the service's
    // N-th open of it on; the folder of candidates swapped from the moment
    // the job was accepted, while it runs; no swap (the move must succeed,
    // and the next races then also swap the folder of the live root).
    const int mode = i % 4;
    const std::string decoy = (i % 2 == 0 ? other : rooted) + "/games";
    test::LinkRaceOptions race{.uid = desktopUID(), .gid = desktopUID(), .folder = games, .decoy = decoy,
                               .max_swaps = 300, .pause_us = 300};
    if (mode == 1) {
      race.folder = target;
      race.decoy = decoy + "/" + leaf(i);
      race.after_opens = 2 + i / 4;
    }
    std::optional<test::LinkRacer> racer;
    auto startRacer = [&] {
      auto started = test::LinkRacer::Start(race);
      ASSERT_TRUE(started) << started.error().Message();
      racer.emplace(std::move(*started));
    };
    if (mode < 2) ASSERT_NO_FATAL_FAILURE(startRacer());
    ipc::Envelope started = Change(*client, state.numbers[5], target);
    std::string job;
    if (started.Status == ipc::StatusAccepted) {
      job = field(started.Payload, 1);
      if (mode == 2) ASSERT_NO_FATAL_FAILURE(startRacer());
      if (i == 6) (void)Cancel(*client, job);  // a cancel midway
    } else {
      ASSERT_TRUE(started.Error);
      EXPECT_EQ(started.Error->Code, "STORAGE_ROOT_UNSAFE") << "a refusal names the unsafe folder";
    }
    wireFields ended = job.empty() ? Root(*client) : AwaitJob(*client, job);
    if (racer) swaps += racer->Stop();
    outcomes += (job.empty() ? std::string("refused") : ended.texts[7] + ":" + ended.texts[10]) + " ";

    EXPECT_EQ(test::DiffTrees(otherBefore, test::SnapshotTree(other)), "") << "the other user's folder changed";
    EXPECT_EQ(test::DiffTrees(rootedBefore, test::SnapshotTree(rooted)), "") << "the root-owned folder changed";
    const std::string now = RootOf(Root(*client));
    if (mode == 3) EXPECT_EQ(ended.texts[7], "SUCCEEDED") << ended.texts[10];
    if (!job.empty() && ended.texts[7] == "SUCCEEDED") {
      ++succeeded;
      EXPECT_EQ(now, target) << "a move that succeeded records its target";
    } else {
      EXPECT_EQ(now, root) << "a move that did not succeed keeps the live root";
      EXPECT_EQ(test::DiffTrees(liveBefore, test::SnapshotTree(root + "/instances")), "") << "the live root changed";
      EXPECT_FALSE(stdfs::exists(target + "/.qb-migration"));
      EXPECT_FALSE(stdfs::exists(target + "/instances"));
    }
    ExpectSavesAt(saves, now);
    root = now;
  }
  {
    // A crash in the middle of a move while the user swaps the folder of
    // candidates, and the start-up recovery of the row it left, with the
    // swaps going on: the recovery works in nothing the link leads to.
    SCOPED_TRACE("a crash during a move");
    const std::string target = games + "/" + leaf(kMoves);
    stdfs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), desktopUID(), desktopUID()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    const test::TreeState otherNow = test::SnapshotTree(other);
    const test::TreeState rootedNow = test::SnapshotTree(rooted);
    const test::TreeState liveBefore = test::SnapshotTree(root + "/instances");
    wireFields state = Root(*client);
    ipc::Envelope started = Change(*client, state.numbers[5], target);
    ASSERT_EQ(started.Status, ipc::StatusAccepted) << (started.Error ? started.Error->Code : "");
    auto racer = test::LinkRacer::Start({.uid = desktopUID(), .gid = desktopUID(), .folder = games,
                                         .decoy = other + "/games", .max_swaps = 600, .pause_us = 300});
    ASSERT_TRUE(racer) << racer.error().Message();
    ASSERT_NO_FATAL_FAILURE(restart(true));
    swaps += racer->Stop();
    EXPECT_EQ(test::DiffTrees(otherNow, test::SnapshotTree(other)), "") << "the other user's folder changed";
    EXPECT_EQ(test::DiffTrees(rootedNow, test::SnapshotTree(rooted)), "") << "the root-owned folder changed";
    wireFields after = Root(*client);
    EXPECT_EQ(after.texts[2], "READY") << "the recovery leaves the host usable";
    const std::string now = RootOf(after);
    if (now == root) {
      EXPECT_EQ(test::DiffTrees(liveBefore, test::SnapshotTree(root + "/instances")), "") << "the live root changed";
    } else {
      EXPECT_EQ(now, target);
    }
    ExpectSavesAt(saves, now);
    root = now;
  }
  RecordProperty("link_swaps", std::to_string(swaps));
  RecordProperty("moves_succeeded", std::to_string(succeeded));
  RecordProperty("outcomes", outcomes);
  EXPECT_GT(swaps, 0u);
  wireFields last = Root(*client);
  EXPECT_EQ(last.texts[2], "READY");
  ExpectSavesAt(saves, RootOf(last));
  (void)script.socket().Close();
  road.server->Release(connection);
  road.server->ReleaseWaiting();
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
