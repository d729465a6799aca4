// The directory deletion through the real service: the control server
// fences an instance for deletion and sends a DELETE_INSTANCE of scope 1.
// Its root is removed in journaled, digested batches and answered with
// directory evidence; nothing outside the root is touched. A second
// instance whose root never came to exist is answered with the proof of its
// absence, journaled and checked with sha256sum, and nothing is made for it.
#include <filesystem>

#include "e2e/service_roads.h"
#include "support/run_command.h"

namespace qb::e2e {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-00000000aaaa";
constexpr std::string_view kPresent = "0190f5a2-4c1d-7b3e-8a9f-0000000000c1";
constexpr std::string_view kAbsent = "0190f5a2-4c1d-7b3e-8a9f-0000000000c2";
constexpr std::string_view kKept = "0190f5a2-4c1d-7b3e-8a9f-0000000000c3";

class DirectoryDeletionRoad : public GameHostRoad {
 protected:
  fsys::path instanceRoot(std::string_view id) const {
    return fsys::path(ManagedRoot()) / "instances" / std::string(id);
  }

  // Each deletion moves the actual state on by one revision, which may
  // never pass the desired one: the server gives each instance its own
  // revision (2 and 3) and issues each deletion at it.
  gamehost::ControlBytes DeletionDesiredState() const {
    test::DesiredStateDocument desired{
        .Revision = 3, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    for (std::string_view id : {kPresent, kAbsent}) {
      desired.Instances.push_back({.InstanceID = std::string(id),
                                   .Revision = id == kPresent ? 2u : 3u,
                                   .DesiredState = "DELETED",
                                   .DeletionState = "DELETE_PENDING",
                                   .AdapterRevision = road.adapterRevision});
      desired.Fences.push_back({.TargetID = std::string(id)});
    }
    return test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"));
  }

  test::CommandDocument deletion(std::string id, std::string_view instance, std::uint64_t revision) const {
    test::DeletionIntentDocument intent{.InstanceID = std::string(instance),
                                        .HostID = std::string(ControlRoad::kHostID),
                                        .OwnerID = std::string(kOwner),
                                        .DeletionScope = 1};
    test::CommandDocument c = test::DeleteInstanceCommand(std::move(id), intent, road.now);
    c.DesiredRevision = revision;
    return c;
  }
};

TEST_F(DirectoryDeletionRoad, RemovesTheInstanceRootInJournaledDigestedBatches) {
  account = std::string(kOwner);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  // 150 files: more than one batch of 128 entries.
  for (int i = 0; i < 150; ++i) {
    WriteTestFile(instanceRoot(kPresent) / "save" / ("world" + std::to_string(i % 4)) / ("chunk" + std::to_string(i)),
                  std::string(64 + i * 11, static_cast<char>('a' + i % 26)));
  }
  WriteTestFile(instanceRoot(kPresent) / "install" / "server.bin", std::string(70000, 'b'));
  WriteTestFile(instanceRoot(kKept) / "save" / "world.db", std::string(9000, 'k'));
  const auto kept = TreeDigests(instanceRoot(kKept));

  const test::CommandDocument present = deletion("0190f5a2-4c1d-7b3e-8a9f-1000000000f1", kPresent, 2);
  const test::CommandDocument absent = deletion("0190f5a2-4c1d-7b3e-8a9f-1000000000f2", kAbsent, 3);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, DeletionDesiredState()));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {present, absent})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {present.ID, absent.ID}, road.hostKey));
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  ASSERT_EQ(answers.results[present.ID].size(), 1u);
  const test::CommandResultDocument& done = answers.results[present.ID][0];
  EXPECT_EQ(done.State, 1u) << (done.Failure ? done.Failure->Code : "") << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(done.Failure);
  EXPECT_EQ(done.ActualRevision, 2u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(instanceRoot(kPresent))));
  EXPECT_EQ(TreeDigests(instanceRoot(kKept)), kept) << "another instance's files are not touched";

  // The journal holds what the evidence answers for: every entry frozen
  // and committed in batches of at most 128.
  EXPECT_EQ(JournalQuery("SELECT total_entries FROM (SELECT json_extract(CAST(record_json AS TEXT),'$.total_entries') "
                         "AS total_entries, next_ordinal FROM instance_directory_deletions_v2) "
                         "WHERE total_entries = next_ordinal"),
            "158\n")
      << "150 files, four worlds, save, install, its file and the root";
  EXPECT_EQ(JournalQuery("SELECT count(*) >= 2, min(state) = 'COMMITTED', max(next_ordinal - first_ordinal) <= 128 "
                         "FROM instance_directory_deletion_batches_v2"),
            "1|1|1\n");
  EXPECT_EQ(JournalQuery("SELECT evidence_json IS NOT NULL FROM instance_directory_deletions_v2"), "1\n");

  // The root that never existed: proved absent, not deleted, and nothing
  // made in its place.
  ASSERT_EQ(answers.results[absent.ID].size(), 1u);
  const test::CommandResultDocument& proved = answers.results[absent.ID][0];
  EXPECT_EQ(proved.State, 1u) << (proved.Failure ? proved.Failure->Code : "");
  EXPECT_EQ(proved.ActualRevision, 3u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(instanceRoot(kAbsent))));
  const std::string where = "FROM instance_creation_absences WHERE command_id='" + absent.ID + "'";
  EXPECT_EQ(JournalQuery("SELECT count(*) FROM instance_directory_deletions_v2 WHERE command_id='" + absent.ID + "'"),
            "0\n")
      << "no directory was frozen for it";
  const std::string stored = JournalQuery("SELECT lower(hex(evidence_sha256)) " + where);
  auto [status, digest] = test::RunCommand("sqlite3 '" + ManagedRoot() +
                                           "/state/gamehost.db' \"SELECT CAST(evidence_json AS TEXT) " + where +
                                           "\" | head -c -1 | sha256sum");
  ASSERT_EQ(status, 0) << digest;
  EXPECT_EQ(digest.substr(0, 64) + "\n", stored) << "the journaled evidence is what its digest answers for";
  EXPECT_NE(JournalQuery("SELECT instr(CAST(evidence_json AS TEXT), 'parent_identity_sha256') " + where), "0\n");

  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
