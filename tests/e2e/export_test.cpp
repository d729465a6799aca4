// Managed data export through the real service: the control server sends
// EXPORT_MANAGED_DATA for a dataset retained when an instance was deleted.
// The node packages it into the export directory under its managed root,
// where unzip checks the archive and sha256sum its digest against the
// pointer; a second export of the same item revision reuses the artifact,
// and an item the node does not have is refused with its code. The desktop
// then copies the export into a folder of the user's (operation 32) with
// the export authority scripted on the control server's origin, and a
// second copy is cancelled midway through operation 11.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "base/sync/mutex.h"
#include "e2e/service_roads.h"
#include "support/link_race.h"
#include "support/run_command.h"

namespace qb::e2e {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kDataset = "ds-retained-1";
constexpr std::string_view kExportA = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kExportB = "01890a5d-ac96-774b-bcce-b302099a8058";

class ExportRoad : public GameHostRoad {
 protected:
  std::string managed() const { return ProgramRoot() + "/gamehost"; }

  static void write(const fsys::path& p, std::string_view content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // EXPORT_MANAGED_DATA (type 20) of the host, payload field 29.
  test::CommandDocument exportCommand(std::string id, std::string kind, std::string source, std::string_view export_id,
                                      std::uint64_t revision) const {
    test::CommandDocument c{.ID = std::move(id), .Type = 20, .TargetID = std::string(ControlRoad::kHostID),
                            .IssuedAt = road.now};
    c.PayloadField = 29;
    wire::AppendStringField(c.Payload, 1, kind);
    wire::AppendStringField(c.Payload, 2, source);
    wire::AppendStringField(c.Payload, 3, export_id);
    if (revision != 0) wire::AppendVarintField(c.Payload, 4, revision);
    return c;
  }
};

TEST_F(ExportRoad, PackagesARetainedDatasetReusesItAndTheDesktopCopiesItOut) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const fsys::path dataset = fsys::path(managed()) / "retained" / std::string(kDataset);
  write(dataset / ".quillbrook-index.json",
        R"({"owner":{"owner_id":")" + account + R"(","host_id":")" + std::string(ControlRoad::kHostID) +
            R"(","former_instance_id":"inst-0","dataset_id":")" + std::string(kDataset) + R"("}})");
  for (int i = 0; i < 12; ++i) write(dataset / "save/world" / ("region" + std::to_string(i)), std::string(9000 + i, 'r'));
  write(dataset / "save/level.dat", "level");

  test::CommandDocument first = exportCommand("cmd-export-1", "RETAINED", std::string(kDataset), kExportA, 3);
  test::CommandDocument again = exportCommand("cmd-export-2", "RETAINED", std::string(kDataset), kExportB, 3);
  test::CommandDocument missing = exportCommand("cmd-export-3", "CONFIG", "inst-none", kExportA, 0);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
    // A stop of the stopped instance first gives the actual revision the
    // exports expect.
    const test::CommandDocument stopFirst = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stopFirst})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {stopFirst.ID}, road.hostKey));
    const std::uint64_t actual = answers.results[stopFirst.ID][0].ActualRevision;
    for (test::CommandDocument* c : {&first, &again, &missing}) c->ExpectedActualRevision = actual;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(2, {first})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {first.ID}, road.hostKey));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(3, {again, missing})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {again.ID, missing.ID}, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  const auto& packaged = answers.results[first.ID][0];
  ASSERT_EQ(packaged.State, 1u) << (packaged.Failure ? packaged.Failure->Code : "")
                                << readFile(ProgramRoot() + "/logs/service.log");
  const fsys::path directory = fsys::path(managed()) / "staging/managed-data-export" / ("RETAINED-" + std::string(kDataset));
  const std::string zip = (directory / (std::string(kExportA) + ".zip")).string();
  auto [tested, log] = test::RunCommand("unzip -tq '" + zip + "'");
  EXPECT_EQ(tested, 0) << log;
  auto [listed, names] = test::RunCommand("zipinfo -1 '" + zip + "' | head -3");
  EXPECT_EQ(names, ".quillbrook-index.json\nsave/level.dat\nsave/world/region0\n");
  auto [summed, sum] = test::RunCommand("sha256sum '" + zip + "'");
  ASSERT_EQ(summed, 0);
  auto pointer = json::Parse(readFile((directory / "current.json").string()));
  ASSERT_TRUE(pointer) << pointer.error().Message();
  const json::Value* artifact = pointer->Find("artifact");
  ASSERT_NE(artifact, nullptr);
  EXPECT_EQ(artifact->Find("artifact_sha256")->string_value(), sum.substr(0, 64));
  EXPECT_EQ(artifact->Find("export_id")->string_value(), kExportA);

  // The same item revision: the intact artifact is reused, nothing new is
  // written.
  const auto& reused = answers.results[again.ID][0];
  EXPECT_EQ(reused.State, 1u) << (reused.Failure ? reused.Failure->Code : "");
  EXPECT_FALSE(fsys::exists(directory / (std::string(kExportB) + ".zip")));
  EXPECT_EQ(json::Parse(readFile((directory / "current.json").string()))->Find("artifact")->Find("export_id")->string_value(),
            kExportA);

  const auto& refused = answers.results[missing.ID][0];
  EXPECT_EQ(refused.State, 3u);
  ASSERT_TRUE(refused.Failure);
  EXPECT_EQ(refused.Failure->Code, "MANAGED_DATA_EXPORT_SOURCE_MISSING");

  // The desktop's copy of an export (operation 32) reaches the game host's
  // component: a file name that is no bare name is refused as invalid, and
  // a device that is not the caller's profile's is refused before the
  // export authority is asked.
  auto desktopExport = [&](std::string_view device, std::string_view name) {
    encoding::Bytes request;
    wire::AppendStringField(request, 1, "0190f5a2-4c1d-7b3e-8a9f-0000000000e1");
    wire::AppendVarintField(request, 2, 3);
    wire::AppendStringField(request, 3, std::string(64, 'c'));
    wire::AppendStringField(request, 5, ControlRoad::kHostID);
    wire::AppendStringField(request, 6, "0190f5a2-4c1d-7b3e-8a9f-0000000000e2");
    wire::AppendStringField(request, 7, device);
    wire::AppendStringField(request, 8, dir.File("exports"));
    wire::AppendStringField(request, 9, name);
    return Call(*client, ipc::OperationExportManagedDataItem, request);
  };
  ipc::Envelope invalid = desktopExport("0190f5a2-4c1d-7b3e-8a9f-0000000000e3", "../world.zip");
  ASSERT_TRUE(invalid.Error);
  EXPECT_EQ(invalid.Error->Code, "MANAGED_DATA_EXPORT_INVALID");
  ipc::Envelope stranger = desktopExport("0190f5a2-4c1d-7b3e-8a9f-0000000000e3", "world.zip");
  ASSERT_TRUE(stranger.Error);
  EXPECT_EQ(stranger.Error->Code, "REPOSITORY_NOT_AUTHORIZED");
  EXPECT_EQ(road.server->Requests("/game-host/v1/managed-data-exports/0190f5a2-4c1d-7b3e-8a9f-0000000000e2"), 0);

  // The whole road: the authority names the retained dataset's export, the
  // copy lands in the user's folder under the requested name, whole.
  const std::string job = "0190f5a2-4c1d-7b3e-8a9f-0000000000e2";
  const std::string authorityPath = "/game-host/v1/managed-data-exports/" + job;
  auto authorization = [&](std::string_view state) {
    return std::string(R"({"export_id":")") + std::string(kExportA) + R"(","job_id":")" + job + R"(","host_id":")" +
           std::string(ControlRoad::kHostID) + R"(","owner_id":")" + account + R"(","device_id":")" + road.deviceID +
           R"(","source_kind":"RETAINED","source_id":")" + std::string(kDataset) +
           R"(","item_id":"0190f5a2-4c1d-7b3e-8a9f-0000000000e1","item_revision":3,"state":")" + std::string(state) +
           R"(","expires_at":"2099-01-01T00:00:00Z"})";
  };
  road.server->Route(authorityPath, [&](test::WebSocketSession& s) {
    s.Respond(200, authorization("ACTIVE"), {{"Content-Type", "application/json"}});
  });
  road.server->Route(authorityPath + "/completion", [&](test::WebSocketSession& s) {
    s.Respond(200, authorization("FINISHED"), {{"Content-Type", "application/json"}});
  });
  const std::string folder = dir.File("exports");
  fsys::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), desktopUID(), desktopUID()), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const std::string marker = folder + "/.quillbrook-save-" + std::string(64, 'c') + ".part";
  std::ofstream(marker).close();
  ipc::Envelope saved = desktopExport(road.deviceID, "world.zip");
  ASSERT_EQ(saved.Status, ipc::StatusOK) << (saved.Error ? saved.Error->Code : "")
                                         << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_EQ(field(saved.Payload, 1), "SAVED") << field(saved.Payload, 4);
  EXPECT_EQ(field(saved.Payload, 4), "");
  EXPECT_EQ(field(saved.Payload, 3), sum.substr(0, 64));
  auto [copied, copiedSum] = test::RunCommand("sha256sum '" + folder + "/world.zip'");
  EXPECT_EQ(copiedSum.substr(0, 64), sum.substr(0, 64));
  // The export is the user's own, in the user's folder: the user opens it.
  struct stat exported {};
  ASSERT_EQ(::stat((folder + "/world.zip").c_str(), &exported), 0);
  EXPECT_EQ(exported.st_uid, desktopUID());
  const std::string id = std::to_string(desktopUID());
  auto [asUser, userSum] = test::RunCommand("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups sha256sum '" +
                                            folder + "/world.zip' 2>&1");
  EXPECT_EQ(asUser, 0) << userSum;
  EXPECT_EQ(userSum.substr(0, 64), sum.substr(0, 64));
  EXPECT_TRUE(fsys::exists(marker));
  EXPECT_FALSE(fsys::exists(folder + "/.quillbrook-export-" + std::string(64, 'c') + ".part"));
  EXPECT_EQ(road.server->Requests(authorityPath), 2) << "the authority is asked before and after the copy";
  EXPECT_EQ(road.server->Requests(authorityPath + "/completion"), 1);
  // The name is never replaced: a second export into it fails and leaves it.
  ipc::Envelope twice = desktopExport(road.deviceID, "world.zip");
  EXPECT_EQ(field(twice.Payload, 1), "FAILED");
  auto [kept, keptSum] = test::RunCommand("sha256sum '" + folder + "/world.zip'");
  EXPECT_EQ(keptSum.substr(0, 64), sum.substr(0, 64));

  // A copy cancelled midway (operation 11 while the export waits for its
  // authority): it ends CANCELED, the server is told so, and nothing is
  // left in the user's folder.
  const std::string cancelledJob = "0190f5a2-4c1d-7b3e-8a9f-0000000000e4";
  const std::string cancelledPath = "/game-host/v1/managed-data-exports/" + cancelledJob;
  sync::Mutex mu;
  sync::CondVar cv;
  bool asked = false, released = false;
  std::string reportedState;
  road.server->Route(cancelledPath, [&](test::WebSocketSession& s) {
    sync::UniqueLock lock(mu);
    asked = true;
    cv.NotifyAll();
    cv.WaitFor(lock, kHangLimit, [&] { return released; });
    s.Respond(200, authorization("ACTIVE"), {{"Content-Type", "application/json"}});
  });
  road.server->Route(cancelledPath + "/completion", [&](test::WebSocketSession& s) {
    auto body = json::Parse(s.Body());
    {
      sync::MutexLock lock(mu);
      if (body && body->Find("state")) reportedState = body->Find("state")->string_value();
    }
    std::string answer = authorization(reportedState);
    const std::string from = R"("job_id":")" + job + R"(")";
    answer.replace(answer.find(from), from.size(), R"("job_id":")" + cancelledJob + R"(")");
    s.Respond(200, answer, {{"Content-Type", "application/json"}});
  });
  // The copy and its cancel go over the same connection, as the desktop
  // application sends them: the session serves both at once.
  encoding::Bytes request;
  wire::AppendStringField(request, 1, "0190f5a2-4c1d-7b3e-8a9f-0000000000e1");
  wire::AppendVarintField(request, 2, 3);
  wire::AppendStringField(request, 3, std::string(64, 'c'));
  wire::AppendStringField(request, 5, ControlRoad::kHostID);
  wire::AppendStringField(request, 6, cancelledJob);
  wire::AppendStringField(request, 7, road.deviceID);
  wire::AppendStringField(request, 8, folder);
  wire::AppendStringField(request, 9, "cancelled.zip");
  ipc::Envelope copyRequest;
  copyRequest.Operation = ipc::OperationExportManagedDataItem;
  copyRequest.Payload = std::move(request);
  auto sentCopy = client->Send(std::move(copyRequest));
  ASSERT_TRUE(sentCopy) << sentCopy.error().Message();
  {
    sync::UniqueLock lock(mu);
    EXPECT_TRUE(cv.WaitFor(lock, kHangLimit, [&] { return asked; })) << "the export never asked its authority";
  }
  encoding::Bytes cancelRequest;
  wire::AppendStringField(cancelRequest, 1, cancelledJob);
  ipc::Envelope cancelAnswer = Call(*client, ipc::OperationCancelJob, cancelRequest);
  {
    sync::MutexLock lock(mu);
    released = true;
    cv.NotifyAll();
  }
  auto awaited = client->Await(*sentCopy);
  ASSERT_TRUE(awaited) << awaited.error().Message();
  const ipc::Envelope cancelledCopy = *awaited;
  ASSERT_EQ(cancelAnswer.Status, ipc::StatusOK) << (cancelAnswer.Error ? cancelAnswer.Error->Code : "");
  EXPECT_EQ(field(cancelAnswer.Payload, 1), cancelledJob);
  EXPECT_EQ(field(cancelAnswer.Payload, 2), "CANCELED");
  EXPECT_EQ(field(cancelledCopy.Payload, 1), "CANCELED") << field(cancelledCopy.Payload, 4);
  EXPECT_EQ(reportedState, "CANCELED") << "the server learns how the copy ended";
  EXPECT_FALSE(fsys::exists(folder + "/cancelled.zip"));
  EXPECT_FALSE(fsys::exists(folder + "/.quillbrook-export-" + std::string(64, 'c') + ".part"));

  ResetAndStop(*client);
}

// The desktop user owns the folders above its export folder and swaps one
// of them for a link to another user's tree while the service checks and
// opens the export folder: the racer starts when the export authority is
// first asked (the check follows at once) and stops, putting the folder
// back, when it is asked again after the copy (the re-check follows). The
// other user's tree, which holds the same marker name, never changes, and an
// export answered SAVED is in the user's own folder, whole.
TEST_F(ExportRoad, AFolderSwappedForALinkDuringTheDesktopsCopyNeverLeadsTheExportElsewhere) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  const fsys::path dataset = fsys::path(managed()) / "retained" / std::string(kDataset);
  write(dataset / ".quillbrook-index.json",
        R"({"owner":{"owner_id":")" + account + R"(","host_id":")" + std::string(ControlRoad::kHostID) +
            R"(","former_instance_id":"inst-0","dataset_id":")" + std::string(kDataset) + R"("}})");
  write(dataset / "save/level.dat", std::string(50000, 'l'));
  test::CommandDocument first = exportCommand("cmd-export-1", "RETAINED", std::string(kDataset), kExportA, 3);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
    const test::CommandDocument stopFirst = test::StopInstanceCommand("cmd-stop", "inst-a", road.now);
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stopFirst})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {stopFirst.ID}, road.hostKey));
    first.ExpectedActualRevision = answers.results[stopFirst.ID][0].ActualRevision;
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(2, {first})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {first.ID}, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ASSERT_EQ(answers.results[first.ID][0].State, 1u) << readFile(ProgramRoot() + "/logs/service.log");
  const fsys::path directory = fsys::path(managed()) / "staging/managed-data-export" / ("RETAINED-" + std::string(kDataset));
  const std::string sum =
      test::RunCommand("sha256sum '" + (directory / (std::string(kExportA) + ".zip")).string() + "'").second.substr(0, 64);

  // home/sub/exports is the user's; victim/exports, of another user, holds
  // the same marker, as it would while that user exports too.
  const unsigned user = desktopUID();
  const std::string marker = ".quillbrook-save-" + std::string(64, 'c') + ".part";
  const std::string home = dir.File("home"), sub = home + "/sub", folder = sub + "/exports";
  const std::string victim = dir.File("victim");
  fsys::create_directories(folder);
  fsys::create_directories(victim + "/exports");
  for (const std::string& p : {home, sub, folder}) ASSERT_EQ(::chown(p.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/" + marker).close();
  std::ofstream(victim + "/exports/" + marker).close();
  std::ofstream(victim + "/exports/notes.txt") << "the other user's";
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim + "' && chmod -R go-rwx '" + victim + "'").first, 0);
  const test::TreeState victimBefore = test::SnapshotTree(victim);

  sync::Mutex mu;
  std::optional<test::LinkRacer> racer;
  std::string racerError;
  std::size_t swaps = 0;
  int saved = 0;
  constexpr int kRounds = 30;
  // Repeated while no round was raced or none got a copy through (under
  // load a round can end before the racer's turn); fewer than 100 attempts,
  // for the job's id.
  for (test::RaceRounds raced(kRounds, 3); raced.More(swaps > 0 && saved > 0);) {
    const int round = raced.Attempt();
    char job[40];
    std::snprintf(job, sizeof job, "0190f5a2-4c1d-7b3e-8a9f-0000000001%02d", round);
    const std::string authorityPath = "/game-host/v1/managed-data-exports/" + std::string(job);
    auto authorization = [&](std::string_view state) {
      return std::string(R"({"export_id":")") + std::string(kExportA) + R"(","job_id":")" + job + R"(","host_id":")" +
             std::string(ControlRoad::kHostID) + R"(","owner_id":")" + account + R"(","device_id":")" + road.deviceID +
             R"(","source_kind":"RETAINED","source_id":")" + std::string(kDataset) +
             R"(","item_id":"0190f5a2-4c1d-7b3e-8a9f-0000000000e1","item_revision":3,"state":")" + std::string(state) +
             R"(","expires_at":"2099-01-01T00:00:00Z"})";
    };
    int asked = 0;
    road.server->Route(authorityPath, [&, round](test::WebSocketSession& s) {
      sync::MutexLock lock(mu);
      if (++asked == 1) {
        auto started = test::LinkRacer::Start({.uid = user, .gid = user, .folder = sub, .decoy = victim,
                                               .max_swaps = 150, .pause_us = static_cast<uint32_t>(round % 3)});
        if (started) {
          racer.emplace(std::move(*started));
        } else {
          racerError = started.error().Message();
        }
      } else if (racer) {
        swaps += racer->Stop();
        racer.reset();
      }
      s.Respond(200, authorization("ACTIVE"), {{"Content-Type", "application/json"}});
    });
    road.server->Route(authorityPath + "/completion", [&](test::WebSocketSession& s) {
      auto body = json::Parse(s.Body());
      s.Respond(200, authorization(body && body->Find("state") ? body->Find("state")->string_value() : "FAILED"),
                {{"Content-Type", "application/json"}});
    });
    const std::string name = "world-" + std::to_string(round) + ".zip";
    encoding::Bytes request;
    wire::AppendStringField(request, 1, "0190f5a2-4c1d-7b3e-8a9f-0000000000e1");
    wire::AppendVarintField(request, 2, 3);
    wire::AppendStringField(request, 3, std::string(64, 'c'));
    wire::AppendStringField(request, 5, ControlRoad::kHostID);
    wire::AppendStringField(request, 6, job);
    wire::AppendStringField(request, 7, road.deviceID);
    wire::AppendStringField(request, 8, folder);
    wire::AppendStringField(request, 9, name);
    ipc::Envelope answer = Call(*client, ipc::OperationExportManagedDataItem, request);
    {
      sync::MutexLock lock(mu);
      if (racer) {
        swaps += racer->Stop();
        racer.reset();
      }
      ASSERT_EQ(racerError, "");
    }
    ASSERT_EQ(answer.Status, ipc::StatusOK) << (answer.Error ? answer.Error->Code : "");
    const bool done = field(answer.Payload, 1) == "SAVED";
    if (done) {
      ++saved;
      EXPECT_EQ(test::RunCommand("sha256sum '" + folder + "/" + name + "'").second.substr(0, 64), sum)
          << "round " << round << ": answered SAVED without the export in the user's folder";
    } else {
      EXPECT_FALSE(fsys::exists(folder + "/" + name)) << "round " << round;
    }
    ASSERT_EQ(test::DiffTrees(victimBefore, test::SnapshotTree(victim)), "") << "round " << round;
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_GT(saved, 0) << "no copy got through a round";
  // Nothing but the marker and the saved exports in the user's folder.
  std::size_t entries = 0;
  for (const auto& e : fsys::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(saved) + 1);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
