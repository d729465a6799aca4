// The storage-root road of the real executable: the desktop application
// moves the local game host's managed root to a folder the user picked, and
// cancels a move midway; the control server moves it with CHANGE_STORAGE_ROOT
// and cancels one with CANCEL_STORAGE_ROOT_MIGRATION. Every save is checked
// with sha256sum at the root the journal records after each step.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/service_roads.h"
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

class StorageRootRoad : public GameHostRoad {
 protected:
  std::string GameHostRoot() const { return ProgramRoot() + "/gamehost"; }

  // Saves of one instance, large enough that a move takes a while.
  void PlantSaves(const std::string& root) {
    const stdfs::path save = stdfs::path(root) / "instances/inst-a/save";
    stdfs::create_directories(save / "world");
    for (int i = 0; i < 6; ++i) {
      std::ofstream out(save / "world" / ("region-" + std::to_string(i) + ".mca"), std::ios::binary);
      std::string block(1 << 20, static_cast<char>('a' + i));
      for (int k = 0; k < 24; ++k) out << block;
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
    test::CommandDocument c{.ID = std::move(id), .Type = 16, .TargetID = std::string(ControlRoad::kHostID),
                            .IssuedAt = now};
    c.PayloadField = 25;
    wire::AppendStringField(c.Payload, 1, candidate);
    wire::AppendVarintField(c.Payload, 2, revision);
    return c;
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

  // 1. The desktop starts a move and cancels it at once: the copy is under
  //    way, the move ends cancelled and the saves stay where they were.
  const std::string target = UserFolder("target");
  ipc::Envelope started = Change(*client, revision, target);
  ASSERT_EQ(started.Status, ipc::StatusAccepted) << (started.Error ? started.Error->Code : "");
  const std::string job = field(started.Payload, 1);
  ipc::Envelope canceled = Cancel(*client, job);
  wireFields ended = AwaitJob(*client, job);
  if (canceled.Status == ipc::StatusAccepted) {
    EXPECT_EQ(ended.texts[7], "CANCELED");
    EXPECT_EQ(ended.texts[10], "STORAGE_ROOT_MIGRATION_CANCELED");
    EXPECT_EQ(RootOf(ended), oldRoot);
    EXPECT_FALSE(stdfs::exists(target + "/.qb-migration"));
    EXPECT_FALSE(stdfs::exists(target + "/instances"));
  } else {
    // The move had passed its irreversible step before the cancel came.
    EXPECT_EQ(canceled.Error->Code, "STORAGE_ROOT_MIGRATION_COMMITTED");
    EXPECT_EQ(ended.texts[7], "SUCCEEDED");
  }
  ExpectSavesAt(saves, RootOf(ended));

  if (RootOf(ended) == oldRoot) {
    // 2. The control server moves the root to the candidate the desktop's
    //    job registered ("cand-1") and cancels at once: the cancel batch
    //    reaches the migration before it switches, through the preflight of
    //    the control session.
    test::CommandDocument move = MoveCommand("cmd-move-1", "cand-1", 1, road.now);
    move.ExpectedActualRevision = actualRevision;
    test::CommandDocument stop = CancelCommand("cmd-cancel", road.now);
    stop.ExpectedActualRevision = actualRevision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {move})));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(sequence++, {stop})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {move.ID, stop.ID}, road.hostKey));
    const test::CommandResultDocument& stopped = answers.results[move.ID][0];
    const test::CommandResultDocument& cancelled = answers.results[stop.ID][0];
    if (stopped.State == 4u) {
      EXPECT_EQ(stopped.Failure->Code, "STORAGE_ROOT_MIGRATION_CANCELED");
      EXPECT_EQ(cancelled.State, 1u) << (cancelled.Failure ? cancelled.Failure->Code : "") << ": accepted";
      EXPECT_FALSE(stdfs::exists(target + "/instances"));
      EXPECT_EQ(RootOf(Root(*client)), oldRoot);
    } else {
      EXPECT_EQ(stopped.State, 1u) << (stopped.Failure ? stopped.Failure->Code : "");
      ASSERT_TRUE(cancelled.Failure);
      EXPECT_EQ(cancelled.Failure->Code, "STORAGE_ROOT_MIGRATION_COMMITTED");
    }
    ExpectSavesAt(saves, RootOf(Root(*client)));
  }

  if (RootOf(Root(*client)) == oldRoot) {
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

  // 4. A desktop move that runs to its end, to a fresh folder.
  const std::string last = UserFolder("last");
  ipc::Envelope finalMove = Change(*client, state.numbers[5], last);
  ASSERT_EQ(finalMove.Status, ipc::StatusAccepted) << (finalMove.Error ? finalMove.Error->Code : "");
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

}  // namespace
}  // namespace qb::e2e
