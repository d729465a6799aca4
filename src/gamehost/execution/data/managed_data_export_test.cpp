/*
 * Runs the export handler and the desktop copy on a node assembled in a test storage root, then
 * checks what is on disk. A test first installs its source (an applied configuration, a retained
 * dataset, a READY backup or a save set), then builds a command and compares the failure code, the
 * artifact and the pointer "current.json". Digests, ZIP listings and JSON are largely read back
 * with outside tools such as sha256sum, unzip and python3, so the code under test does not vouch
 * for itself. The clock is moved by hand, which lets an equal or a changed ReadyAt show whether an
 * artifact was reused. The desktop tests build on the same fixture and collect the delivered bytes
 * in one string, which has to be cleared between copies that are compared.
 */
#include "gamehost/execution/data/managed_data_export.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/uuid/uuid.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/data/managed_data_deletion.h"
#include "support/link_race.h"
#include "support/run_command.h"

namespace qb::gamehost::execution::data {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;
using testutil::AssemblyFixture;
namespace fsys = std::filesystem;

// Two UUIDv7 texts that differ in the last digit, so that a file name in the export folder tells
// which export wrote it.
constexpr std::string_view kExportA = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kExportB = "01890a5d-ac96-774b-bcce-b302099a8058";

// The first 64 characters of the tool's output are the digest; the file name follows them. The
// path is put between single quotes for the shell, so it must not contain one.
std::string sha256sum(const std::string& path) {
  auto [status, out] = test::RunCommand("sha256sum '" + path + "'");
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

// A file that cannot be opened reads as an empty string, so tests that care about a file's
// presence check that separately.
std::string fileText(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManagedDataExportTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because the assembly and env_ build on it. A failed ASSERT in
    // here makes gtest skip the test body, so tests can use assembly_ without checking it.
    AssemblyFixture::SetUp();
    assembly_ = assemble();
    ASSERT_TRUE(assembly_);
    installPair();
    root_ = env_.layout->RootIdentity().first;
  }

  // The default revision 0 rules reuse out, so a test that wants an artifact reused has to pass a
  // revision. The payload is set after MakeCommand, which is given only the type, the host and the
  // sequence.
  Command exportCommand(std::string kind, std::string source, std::string_view export_id, std::uint64_t revision = 0,
                        std::uint64_t sequence = 1) {
    Command c = MakeCommand(CommandType::ExportManagedData, std::string(kHost), sequence, "", std::string(kHost));
    c.Payload = ManagedDataExportPayload{.SourceKind = std::move(kind),
                                         .SourceID = std::move(source),
                                         .ExportID = std::string(export_id),
                                         .ItemRevision = revision};
    return c;
  }
  // Calls the handler directly with a null execution, as the desktop copy does.
  Result<CommandResult> run(const Command& c) {
    return exportManagedData(Background(), AssemblyForTests::Data(*assembly_), nullptr, c);
  }
  // Folds three outcomes into one string: empty for success, the bare code for a denied result,
  // and "error: ..." for a plain error. Comparing with "" therefore rules out both kinds of
  // failure.
  static std::string code(const Result<CommandResult>& r) {
    if (!r) return "error: " + r.error().Message();
    return r->Failure ? r->Failure->Code : "";
  }
  fsys::path exportDir(const std::string& name) const {
    return fsys::path(root_) / "staging/managed-data-export" / name;
  }

  void ApplyConfig() {
    ActiveConfig c;
    c.InstanceID = "inst-1";
    c.ConfigRevision = 3;
    c.AdapterRevision = "adapter-7";
    c.SchemaRevision = std::string(64, 'b');
    // The spaces and the characters <, > and & are there on purpose: the exported document must be
    // compact and must escape them.
    c.KnownValuesJSON = encoding::ToBytes(R"({ "motd": "<b>&hi</b>", "port": 7777 })");
    c.AdvancedValuesJSON = encoding::ToBytes("{ }");
    c.ContentSHA256.fill(0x5a);
    // 1.234567 seconds after T0, finer than a millisecond, so the export test can see the time cut
    // to 01.234.
    c.AppliedAt = T0() + std::chrono::microseconds(1234567);
    auto secret = [](std::string field) {
      // The 40 bytes of 'S' stand out on purpose. The export test searches the document for that
      // letter to find sealed bytes that leaked.
      return ActiveSecret{"inst-1", std::move(field), 3, 1, encoding::Bytes(32, 1), encoding::Bytes(40, 'S'),
                          encoding::Bytes(32, 3)};
    };
    // "rcon" is given before "admin", so the sorted order expected in the document cannot come
    // from the order of insertion.
    Error applied = ApplyActiveConfig(*journal_, Background(), c, {secret("rcon"), secret("admin")});
    ASSERT_FALSE(applied) << applied.Message();
  }

  // Builds a dataset whose index names the owning host; passing another host makes one that this
  // node must refuse. The files lie at three depths, and b.db is written before a.db, so the
  // archive's order cannot be mistaken for the order of creation.
  void retain(const std::string& id, const std::string& host = std::string(kHost)) {
    backup::testutil::WriteFile(fsys::path(root_) / "retained" / id / ".quillbrook-index.json",
                               R"({"owner":{"owner_id":"acct-1","host_id":")" + host +
                                   R"(","former_instance_id":"inst-0","dataset_id":")" + id + R"("}})");
    backup::testutil::WriteFile(fsys::path(root_) / "retained" / id / "save/world/b.db", "world b");
    backup::testutil::WriteFile(fsys::path(root_) / "retained" / id / "save/world/a.db", std::string(5000, '\0'));
    backup::testutil::WriteFile(fsys::path(root_) / "retained" / id / "save/level.dat", "level");
    backup::testutil::WriteFile(fsys::path(root_) / "retained" / id / "z.txt", "top");
    // An empty directory, which must leave no trace in the archive.
    fsys::create_directories(fsys::path(root_) / "retained" / id / "empty");
  }

  // A READY backup in the node's own repository whose archive is real bytes.
  backup::Record readyBackup(const std::string& backup_id, const std::string& content) {
    auto repository = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
    EXPECT_TRUE(repository) << repository.error().Message();
    const backup::Journal& bj = AssemblyForTests::Backups(*assembly_).BackupJournal();
    backup::Record r = backup::testutil::NewCreateRecord("op-" + backup_id, backup_id, "inst-1");
    // The record must carry the ID of the authorised repository, because the copy passes over a
    // READY record with any other ID.
    r.RepositoryID = repository->RepositoryID;
    Error put = bj.Put(Background(), &r);
    EXPECT_FALSE(put) << put.Message();
    r.State = "CONSISTENCY_READY";
    EXPECT_FALSE(bj.Put(Background(), &r));
    backup::testutil::SetArchivedFields(r, repository->Root);
    // The digest and, further down, the size are taken from the real content, so the record agrees
    // with the file and an export of it can be checked to the byte. Tests that need a mismatch
    // change the file afterwards.
    r.Metadata.SHA256 = encoding::HexEncode(crypto::Sha256Sum(content));
    r.State = "ARCHIVED";
    EXPECT_FALSE(bj.Put(Background(), &r));
    r.State = "READY";
    r.StagingPath.clear();
    r.Metadata.CreatedAt = T0();
    r.Metadata.SizeBytes = static_cast<std::int64_t>(content.size());
    r.Metadata.RepositoryID = r.RepositoryID;
    EXPECT_FALSE(bj.Put(Background(), &r));
    // The file goes to the path that the record names. The record is returned so that a test can
    // find the file or overwrite it.
    backup::testutil::WriteFile(r.FinalPath, content);
    return r;
  }

  std::unique_ptr<Assembly> assembly_;
  std::string root_;
};

// The causes wrapped with %w check that the code is found through a wrapped error and not just by
// direct comparison. The last two rows show that an unavailable adapter and an unknown error share
// the general code.
TEST_F(ManagedDataExportTest, EveryCauseHasItsCodeAndCategory) {
  struct Case {
    Error cause;
    std::string code;
    int category;
  } cases[] = {
      {ErrManagedDataExportUnsupported, "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {Errorf("%w: x", ErrManagedDataExportIndex), "MANAGED_DATA_EXPORT_SOURCE_MISSING", 4},
      {ErrManagedDataExportSizing, "MANAGED_DATA_EXPORT_ARTIFACT_INVALID", 7},
      {Errorf("%w: link", backup::ErrUnsafeSaveSet), "MANAGED_DATA_EXPORT_SOURCE_UNSAFE", 3},
      {ErrManagedDataIdentity, "MANAGED_DATA_IDENTITY_MISMATCH", 3},
      {ErrManagedDataStoreUnavailable, "MANAGED_DATA_STORE_UNAVAILABLE", 7},
      {ErrAdapterUnavailable, "MANAGED_DATA_EXPORT_FAILED", 7},
      {Error::New("disk on fire"), "MANAGED_DATA_EXPORT_FAILED", 7},
  };
  const Command c = exportCommand("CONFIG", "inst-1", kExportA);
  for (const auto& k : cases) {
    testutil::ExpectRefused(managedDataExportDeniedResult(clock_, c, k.cause), k.code, k.category);
  }
}

TEST_F(ManagedDataExportTest, TheHandlerIsBoundAndGuardsItsCommand) {
  auto set = assembly_->HandlerSet();
  ASSERT_TRUE(set.ExportManagedData);
  // "MANAGED_DATA" is a well-formed command with a kind that has no export, so the answer is a
  // denied result with a code and not a plain error.
  Command c = exportCommand("MANAGED_DATA", "inst-1", kExportA);
  Execution e(nullptr, c, std::nullopt, ExecutionMode{});
  // This goes through the handler set, unlike run(), and so proves that the command type is bound
  // to the export.
  auto got = set.ExportManagedData->Execute(Background(), e, c);
  EXPECT_EQ(code(got), "ACTION_COMPOSITION_UNAVAILABLE");
  EXPECT_EQ(got->Failure->Category, 5);

  // The export ID is left out. A malformed payload is a plain error, and so is the payload of
  // another command type below.
  c.Payload = ManagedDataExportPayload{.SourceKind = "CONFIG", .SourceID = "inst-1"};
  EXPECT_EQ(run(c).error(), ErrInvalidCommand);
  c.Payload = BackupPayload{.BackupID = "bk-1", .SourceInstanceID = "inst-1"};
  EXPECT_EQ(run(c).error(), ErrInvalidCommand);

  // Another host's command writes nothing.
  Command other = exportCommand("CONFIG", "inst-1", kExportA);
  other.HostID = "host-b";
  // The configuration exists, so a missing source cannot be what stops the command. That no export
  // folder appears shows the fence is checked before anything is created.
  ApplyConfig();
  auto fenced = run(other);
  ASSERT_FALSE(fenced);
  EXPECT_TRUE(Is(fenced.error(), ErrControlFenced));
  EXPECT_FALSE(fsys::exists(fsys::path(root_) / "staging/managed-data-export"));
}

TEST_F(ManagedDataExportTest, AConfigurationIsExportedWithoutItsSecrets) {
  // Before a configuration is applied the same export finds no source. The command after it uses
  // sequence 2.
  EXPECT_EQ(code(run(exportCommand("CONFIG", "inst-1", kExportA))), "MANAGED_DATA_EXPORT_SOURCE_MISSING");
  ApplyConfig();
  auto got = run(exportCommand("CONFIG", "inst-1", kExportA, 0, 2));
  ASSERT_EQ(code(got), "");
  ASSERT_TRUE(got->ManagedDataExportArtifactResult);
  const auto& a = *got->ManagedDataExportArtifactResult;
  EXPECT_FALSE(a.Validate()) << a.Validate().Message();
  const fsys::path artifact = exportDir("CONFIG-inst-1") / (std::string(kExportA) + ".json");
  const std::string text = fileText(artifact);
  EXPECT_EQ(static_cast<std::int64_t>(text.size()), a.SizeBytes);
  EXPECT_EQ(sha256sum(artifact.string()), encoding::HexEncode(a.ArtifactSHA256));
  // No key or value expected in the document contains a capital S, so a single one means that
  // sealed bytes got in.
  EXPECT_EQ(text.find('S'), std::string::npos) << "a sealed secret byte reached the document";
  // The document ends with its closing brace, without a newline after it.
  EXPECT_EQ(text.back(), '}');
  // An independent reader sees exactly the twelve keys in order, the
  // values as applied and only the fields' names of the secrets.
  auto [status, keys] = test::RunCommand(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(list(d)); print(d[\"secret_markers\"]); "
      "print(d[\"known_values\"], d[\"advanced_values\"], d[\"applied_at\"], d[\"export_authorized\"])' '" +
      artifact.string() + "'");
  ASSERT_EQ(status, 0) << keys;
  // The applied time shows the cut to milliseconds: 1.234567 seconds after T0 becomes 01.234. The
  // value of export_authorized is the export ID, and the markers come out sorted, admin before
  // rcon.
  EXPECT_EQ(keys,
            "['adapter_revision', 'advanced_values', 'applied_at', 'config_revision', 'content_sha256', "
            "'export_authorized', 'exported_at', 'instance_id', 'known_values', 'schema', 'schema_revision', "
            "'secret_markers']\n"
            "[{'field_id': 'admin', 'is_set': True}, {'field_id': 'rcon', 'is_set': True}]\n"
            "{'motd': '<b>&hi</b>', 'port': 7777} {} 2024-01-01T00:00:01.234Z " +
                std::string(kExportA) + "\n");
  EXPECT_NE(text.find(R"("motd":"\u003cb\u003e\u0026hi\u003c/b\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("schema":"quillbrook/gamehost/managed-data-export/v1")"), std::string::npos);

  // The pointer names the artifact by its path below the managed root.
  auto pointer = json::Unmarshal<managedDataExportPointer>(fileText(exportDir("CONFIG-inst-1") / "current.json"));
  ASSERT_TRUE(pointer) << pointer.error().Message();
  EXPECT_EQ(pointer->Artifact.ArtifactRelativePath,
            "staging/managed-data-export/CONFIG-inst-1/" + std::string(kExportA) + ".json");
  EXPECT_EQ(pointer->Artifact.ArtifactSHA256, encoding::HexEncode(a.ArtifactSHA256));
  EXPECT_FALSE(fsys::exists(exportDir("CONFIG-inst-1") / (std::string(kExportA) + ".part")));
  struct stat st {};
  ASSERT_EQ(::stat(artifact.c_str(), &st), 0);
  // Only the nine permission bits are compared: the owner may read and write, nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ManagedDataExportTest, TheSameItemRevisionReusesAnIntactArtifactOnly) {
  ApplyConfig();
  const fsys::path dir = exportDir("CONFIG-inst-1");
  auto first = run(exportCommand("CONFIG", "inst-1", kExportA, 7));
  ASSERT_EQ(code(first), "");
  const std::string pointer = fileText(dir / "current.json");
  // Time moves on, so an equal ReadyAt below can only come from the first artifact being reused.
  clock_.Advance(std::chrono::seconds(5));

  auto second = run(exportCommand("CONFIG", "inst-1", kExportB, 7, 2));
  ASSERT_EQ(code(second), "");
  const auto& a = *first->ManagedDataExportArtifactResult;
  const auto& b = *second->ManagedDataExportArtifactResult;
  // The result answers under the new export ID although the file keeps the old one. No file named
  // after kExportB appears and the pointer stays as it was, byte for byte.
  EXPECT_EQ(b.ExportID, kExportB);
  EXPECT_EQ(b.ReadyAt, a.ReadyAt);
  EXPECT_EQ(b.ArtifactSHA256, a.ArtifactSHA256);
  EXPECT_FALSE(fsys::exists(dir / (std::string(kExportB) + ".json")));
  EXPECT_EQ(fileText(dir / "current.json"), pointer);

  // Revision 0 never reuses; the first artifact stays.
  auto fresh = run(exportCommand("CONFIG", "inst-1", kExportB, 0, 3));
  ASSERT_EQ(code(fresh), "");
  EXPECT_TRUE(fsys::exists(dir / (std::string(kExportB) + ".json")));
  EXPECT_TRUE(fsys::exists(dir / (std::string(kExportA) + ".json")));
  EXPECT_NE(fileText(dir / "current.json"), pointer);

  // An artifact changed in place (same size) is packaged again.
  auto third = run(exportCommand("CONFIG", "inst-1", kExportA, 9, 4));
  ASSERT_EQ(code(third), "");
  const fsys::path path = dir / (std::string(kExportA) + ".json");
  std::string text = fileText(path);
  // One byte is changed to a different one and the length stays the same, so the size cannot give
  // the change away; it takes the digest.
  text[2] = text[2] == 'x' ? 'y' : 'x';
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  clock_.Advance(std::chrono::seconds(5));
  auto fourth = run(exportCommand("CONFIG", "inst-1", kExportA, 9, 5));
  ASSERT_EQ(code(fourth), "");
  EXPECT_NE(fourth->ManagedDataExportArtifactResult->ReadyAt, third->ManagedDataExportArtifactResult->ReadyAt);
  EXPECT_EQ(sha256sum(path.string()), encoding::HexEncode(fourth->ManagedDataExportArtifactResult->ArtifactSHA256));

  // A digest written in upper case, or an export ID that is not UUIDv7
  // text, is not trusted either.
  for (auto mutate : std::vector<void (*)(managedDataExportPointer&)>{
           [](managedDataExportPointer& p) {
             // The digest keeps its value and changes only its spelling, so a comparison that
             // ignored case would accept it.
             for (char& ch : p.Artifact.ArtifactSHA256) ch = static_cast<char>(std::toupper(ch));
           },
           [](managedDataExportPointer& p) { p.Artifact.ExportID = "not-a-uuid"; }}) {
    // The pointer is read afresh in each round. The round before has packaged the item again, so
    // the second change starts from a good pointer and is tested by itself.
    auto p = json::Unmarshal<managedDataExportPointer>(fileText(dir / "current.json"));
    ASSERT_TRUE(p);
    mutate(*p);
    { std::ofstream(dir / "current.json", std::ios::binary | std::ios::trunc) << *json::Marshal(*p); }
    clock_.Advance(std::chrono::seconds(1));
    auto again = run(exportCommand("CONFIG", "inst-1", kExportA, 9, 6));
    ASSERT_EQ(code(again), "");
    // The clock moved one second before the export, so ReadyAt equals now only if the artifact was
    // packaged again in this round.
    EXPECT_EQ(again->ManagedDataExportArtifactResult->ReadyAt, clock_.Now());
  }
  // A pointer over the size limit is not read at all.
  { std::ofstream(dir / "current.json", std::ios::binary | std::ios::trunc) << std::string(65537, ' '); }
  // The file holds 65537 bytes, one more than the limit of 65536. The reader is called on the
  // folder directly, because an export would package again without telling why.
  auto held = fs::Dir::Open(dir.string());
  ASSERT_TRUE(held);
  EXPECT_EQ(readExportReusePointer(*held, "current.json").error(), ErrManagedDataExportSizing);
}

TEST_F(ManagedDataExportTest, AFailedWriteLeavesNoStagingFileAndThePointerUnchanged) {
  ApplyConfig();
  const Command c = exportCommand("CONFIG", "inst-1", kExportA);
  // A first export succeeds, so there is a pointer that the failures below must leave alone.
  ASSERT_EQ(code(run(c)), "");
  const fsys::path dir = exportDir("CONFIG-inst-1");
  const std::string pointer = fileText(dir / "current.json");
  // A staging file of an interrupted export of the same ID is replaced.
  backup::testutil::WriteFile(dir / (std::string(kExportB) + ".part"), "left over");
  // The payload carries kExportB while the command still carries kExportA. The publishing path
  // names its files after the payload, which is why the checks look for kExportB.
  ManagedDataExportPayload payload{.SourceKind = "CONFIG", .SourceID = "inst-1", .ExportID = std::string(kExportB)};
  auto failed = publishManagedDataExport(Background(), AssemblyForTests::Data(*assembly_), c, payload, "json",
                                         [](const backup::ArchiveSink& sink) -> Error {
                                           std::string half = "partial";
                                           // Seven bytes reach the sink before the source fails,
                                           // so there is a partly written staging file to clean
                                           // up.
                                           QB_CHECK(sink(std::as_bytes(std::span<const char>(half))));
                                           return Error::New("source went away");
                                         });
  EXPECT_EQ(code(failed), "MANAGED_DATA_EXPORT_FAILED");
  EXPECT_FALSE(fsys::exists(dir / (std::string(kExportB) + ".part")));
  EXPECT_FALSE(fsys::exists(dir / (std::string(kExportB) + ".json")));
  EXPECT_EQ(fileText(dir / "current.json"), pointer);

  Context cancelled = Background();
  auto [ctx, cancel] = WithCancel(cancelled);
  // Cancelled before the call, and with a writer that reports success. The failure can therefore
  // come only from the context.
  cancel();
  auto stopped = publishManagedDataExport(ctx, AssemblyForTests::Data(*assembly_), c, payload, "json",
                                          [](const backup::ArchiveSink&) { return Error{}; });
  EXPECT_EQ(code(stopped), "MANAGED_DATA_EXPORT_FAILED");
  EXPECT_FALSE(fsys::exists(dir / (std::string(kExportB) + ".json")));
  EXPECT_EQ(fileText(dir / "current.json"), pointer);
}

TEST_F(ManagedDataExportTest, ABackupIsItsOwnArtifactAndOnlyItsFirstCreationCounts) {
  EXPECT_EQ(code(run(exportCommand("BACKUP", "bk-1", kExportA))), "MANAGED_DATA_EXPORT_SOURCE_MISSING");
  const backup::Record r = readyBackup("bk-1", "PK archive bytes");
  auto got = run(exportCommand("BACKUP", "bk-1", kExportA));
  ASSERT_EQ(code(got), "");
  // "PK archive bytes" is 16 characters long, the size that readyBackup recorded.
  EXPECT_EQ(got->ManagedDataExportArtifactResult->SizeBytes, 16);
  EXPECT_EQ(encoding::HexEncode(got->ManagedDataExportArtifactResult->ArtifactSHA256), sha256sum(r.FinalPath));
  // No export folder exists after a successful export: the backup was described where it lies and
  // not copied.
  EXPECT_FALSE(fsys::exists(fsys::path(root_) / "staging/managed-data-export"));

  // The file now has 25 bytes while the record still says 16, so the backup no longer matches its
  // description and is refused.
  backup::testutil::WriteFile(r.FinalPath, "PK archive bytes and more");
  EXPECT_EQ(code(run(exportCommand("BACKUP", "bk-1", kExportA))), "MANAGED_DATA_EXPORT_ARTIFACT_INVALID");

  // A creation that never became READY is no source. (The backup index
  // keeps one creation per backup ID, so no later record can stand beside
  // it.)
  backup::Record pending = backup::testutil::NewCreateRecord("op-a", "bk-2", "inst-1");
  pending.RepositoryID = "local-default";
  ASSERT_FALSE(AssemblyForTests::Backups(*assembly_).BackupJournal().Put(Background(), &pending));
  EXPECT_EQ(code(run(exportCommand("BACKUP", "bk-2", kExportA))), "MANAGED_DATA_EXPORT_SOURCE_MISSING");
}

TEST_F(ManagedDataExportTest, ARetainedDatasetIsArchivedBreadthFirstAndCheckedByUnzip) {
  retain("ds-1");
  auto got = run(exportCommand("RETAINED", "ds-1", kExportA));
  ASSERT_EQ(code(got), "");
  const std::string zip = (exportDir("RETAINED-ds-1") / (std::string(kExportA) + ".zip")).string();
  auto [tested, log] = test::RunCommand("unzip -tq '" + zip + "'");
  EXPECT_EQ(tested, 0) << log;
  auto [listed, names] = test::RunCommand("zipinfo -1 '" + zip + "'");
  ASSERT_EQ(listed, 0) << names;
  // Breadth first: the two files of the root come first, then the one in save, then those in
  // save/world. "z.txt" stands ahead of "save/level.dat" because a directory's own files precede
  // its subdirectories. Neither "empty" nor any other directory has an entry.
  EXPECT_EQ(names, ".quillbrook-index.json\nz.txt\nsave/level.dat\nsave/world/a.db\nsave/world/b.db\n");
  auto [verbose, details] = test::RunCommand("zipinfo '" + zip + "' save/level.dat");
  EXPECT_EQ(verbose, 0);
  // zipinfo prints mode 0600 as "-rw-------" and marks an entry compressed by normal Deflate with
  // "defN".
  EXPECT_NE(details.find("-rw-------"), std::string::npos) << details;
  EXPECT_NE(details.find("defN"), std::string::npos) << details;
  auto [content, world] = test::RunCommand("unzip -p '" + zip + "' save/world/b.db");
  EXPECT_EQ(world, "world b");
  EXPECT_EQ(sha256sum(zip), encoding::HexEncode(got->ManagedDataExportArtifactResult->ArtifactSHA256));

  // The index names host-b as the owner, so the dataset is refused although it lies under this
  // node's own root.
  retain("ds-2", "host-b");
  EXPECT_EQ(code(run(exportCommand("RETAINED", "ds-2", kExportA))), "MANAGED_DATA_IDENTITY_MISMATCH");
  retain("ds-3");
  fsys::create_symlink("/etc/passwd", fsys::path(root_) / "retained/ds-3/save/passwd");
  EXPECT_EQ(code(run(exportCommand("RETAINED", "ds-3", kExportA))), "MANAGED_DATA_EXPORT_SOURCE_UNSAFE");
  // The link is found before the export folder is made, so a refused dataset leaves nothing behind
  // in staging.
  EXPECT_FALSE(fsys::exists(exportDir("RETAINED-ds-3")));
  // A dataset folder without an index counts as a missing source, not as an empty dataset.
  fsys::create_directories(fsys::path(root_) / "retained/ds-4");
  EXPECT_EQ(code(run(exportCommand("RETAINED", "ds-4", kExportA))), "MANAGED_DATA_EXPORT_SOURCE_MISSING");

  // The archive writer refuses a link on its own too.
  std::string sink;
  // Called without the check of the tree that an export makes first, so the refusal has to come
  // from the writer. The sink takes whatever it is given and returns no error, so it cannot be the
  // cause.
  Error err = writeManagedDataTreeArchive(
      Background(), *env_.layout,
      [&](std::span<const std::byte> d) {
        sink.append(reinterpret_cast<const char*>(d.data()), d.size());
        return Error{};
      },
      (fsys::path(root_) / "retained/ds-3").string());
  EXPECT_TRUE(Is(err, backup::ErrUnsafeSaveSet)) << err.Message();
  // A root that does not exist is reported as an unavailable index, a different error from the one
  // for a link.
  EXPECT_TRUE(Is(writeManagedDataTreeArchive(Background(), *env_.layout, [](auto) { return Error{}; },
                                             (fsys::path(root_) / "retained/none").string()),
                 ErrManagedDataExportIndex));
}

TEST_F(ManagedDataExportTest, ALiveSaveNeedsTheAdapter) {
  // This assembly has no verified adapter for the instance: the export is
  // refused before anything is written.
  saveState(5, DesiredStopped, 4, ActualStopped);
  // The instance is stopped in both snapshots, so its state is not the reason. The code is the
  // general one, to which the table of causes above maps ErrAdapterUnavailable.
  EXPECT_EQ(code(run(exportCommand("LIVE_SAVE", "inst-1", kExportA))), "MANAGED_DATA_EXPORT_FAILED");
  EXPECT_FALSE(fsys::exists(exportDir("LIVE_SAVE-inst-1") / (std::string(kExportA) + ".zip")));
}

TEST_F(ManagedDataExportTest, ALiveSaveIsTheBackupsOwnArchiveOfTheSaveSet) {
  // The adapter's save action resolved, the live save export writes what a
  // backup writes: the same collection and ZIP, published the same way.
  backup::testutil::InstanceFixture inst(dir_.path() / "live");
  backup::testutil::WriteFile(inst.Save("world.db"), std::string(70000, '\0'));
  backup::testutil::WriteFile(inst.Save("players/p1.dat"), "player");
  // A file outside the save folder with a recognisable secret. The listing below must not contain
  // it.
  backup::testutil::WriteFile(fsys::path(inst.paths.Config) / "server.ini", "password=secret");
  const Command c = exportCommand("LIVE_SAVE", "inst-1", kExportA);
  const auto& payload = std::get<ManagedDataExportPayload>(*c.Payload);
  // Calls the publishing path with a writer of its own, since the handler would stop at the
  // missing adapter.
  auto got = publishManagedDataExport(
      Background(), AssemblyForTests::Data(*assembly_), c, payload, "zip", [&](const backup::ArchiveSink& sink) {
        return backup::testutil::WriteSaveSetArchiveAt(Background(), sink, inst.paths, inst.action);
      });
  ASSERT_EQ(code(got), "");
  const std::string zip = (exportDir("LIVE_SAVE-inst-1") / (std::string(kExportA) + ".zip")).string();
  auto [tested, log] = test::RunCommand("unzip -tq '" + zip + "'");
  EXPECT_EQ(tested, 0) << log;
  auto [listed, names] = test::RunCommand("zipinfo -1 '" + zip + "'");
  // The order differs from that of a retained dataset: here the file in the subfolder comes before
  // the one directly in save.
  EXPECT_EQ(names, "save/players/p1.dat\nsave/world.db\n");
  // The entry is unpacked and hashed by outside tools, so what is compared is the restored content
  // of 70000 zero bytes and not its compressed form.
  EXPECT_EQ(test::RunCommand("unzip -p '" + zip + "' save/world.db | sha256sum").second.substr(0, 64),
            encoding::HexEncode(crypto::Sha256Sum(std::string(70000, '\0'))));
  EXPECT_EQ(sha256sum(zip), encoding::HexEncode(got->ManagedDataExportArtifactResult->ArtifactSHA256));
}

// The storage root sits in a folder its user owns (a root moved into their
// home), and that user exchanges the root with a link to another account's
// tree of the same shape right after the n-th open of the root, for each n
// an export makes, and leaves it so for a moment (timed by the opens of
// their own folder; here the root is made readable so that the racer can
// watch it directly). Nothing of the export lands in the other tree, and an
// export answers success only with its artifact in the node's own folder.
TEST_F(ManagedDataExportTest, AStorageRootExchangedForALinkNeverLetsAnExportIntoAnotherTree) {
  // Changing owners to other accounts and running the racer under a second uid needs root, so the
  // test is skipped for an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
  ApplyConfig();
  const fsys::path victim = dir_.path() / "victim";
  // The other tree has the folders that an export looks for. An export that followed the link
  // would find its way and write there instead of failing early for lack of a folder.
  fsys::create_directories(victim / "staging" / "managed-data-export");
  std::ofstream(victim / "staging" / "notes.txt") << "victim";
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Whoever owns the folder above the root can rename the root and put a link in its place,
  // whoever owns the root itself. This account differs from the one that owns the victim tree.
  ASSERT_EQ(::chown(dir_.path().c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Taken after the changes of owner and mode, so that a later difference comes from the rounds
  // and not from the preparation.
  const test::TreeState before = test::SnapshotTree(victim.string());
  std::size_t swaps = 0, succeeded = 0;
  for (int round = 0; round < 24; ++round) {
    char id[40];
    // Two padded digits complete the ID to 36 characters, and 40 leaves room for the ending zero.
    // Without the padding, rounds 0 to 9 would give 35 characters, which is not a UUID.
    std::snprintf(id, sizeof id, "01890a5d-ac96-774b-bcce-b302099a81%02d", round);
    // One exchange per round, moved along by one open each time: round 0 waits for the first open
    // of the root, round 23 for the 24th. The pause is 200,000 microseconds, or 0.2 seconds.
    auto racer = test::LinkRacer::Start({.folder = root_, .decoy = victim.string(), .max_swaps = 1,
                                         .after_opens = 1 + round, .pause_us = 200'000});
    ASSERT_TRUE(racer) << racer.error().Message();
    // Revision 0 makes the export write a new artifact each round; a reused one would not go
    // through the writing steps that are to be raced.
    auto got = run(exportCommand("CONFIG", "inst-1", id, 0, static_cast<std::uint64_t>(round + 1)));
    swaps += racer->Stop();
    // Compared whether or not the export succeeded, since a refused export must not have written
    // into the other tree either.
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "round " << round << ": "
                                                                                << code(got);
    // An export may fail while the root is exchanged, and that is accepted. What is not accepted
    // is a success whose artifact is missing from the node's own folder.
    if (code(got).empty()) {
      ++succeeded;
      const fsys::path artifact = exportDir("CONFIG-inst-1") / (std::string(id) + ".json");
      // symlink_status does not follow a link at the end of the path, so a link in the artifact's
      // place fails the check.
      EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(artifact)))
          << "round " << round << ": success without the artifact in place";
    }
  }
  // And blind, exchanging as fast as the racer can while exports run: the
  // timed rounds can all come too late on a loaded machine (an export that
  // finished before the racer woke), and the road must still be raced. The
  // artifacts are looked for once the root is back in place.
  std::vector<std::string> blindSucceeded;
  {
    auto racer = test::LinkRacer::Start({.folder = root_, .decoy = victim.string(), .max_swaps = 2000,
                                         .pause_us = 1});
    ASSERT_TRUE(racer) << racer.error().Message();
    for (int round = 24; round < 40; ++round) {
      char id[40];
      std::snprintf(id, sizeof id, "01890a5d-ac96-774b-bcce-b302099a81%02d", round);
      auto got = run(exportCommand("CONFIG", "inst-1", id, 0, static_cast<std::uint64_t>(round + 1)));
      // Only the ID is kept here. The racer is still running, so a look through the root at this
      // moment could land in the other tree.
      if (code(got).empty()) blindSucceeded.emplace_back(id);
    }
    swaps += racer->Stop();
  }
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after the blind rounds";
  for (const std::string& id : blindSucceeded) {
    ++succeeded;
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(exportDir("CONFIG-inst-1") / (id + ".json"))))
        << id << ": success without the artifact in place";
  }
  // At least one exchange must have happened over both parts, otherwise the root was not raced and
  // the test proved nothing. How many exports succeed depends on timing, so that number is
  // recorded and not checked.
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

// ---- the desktop copy

class DesktopCopyTest : public ManagedDataExportTest {
 protected:
  DesktopManagedExportCopy copy(const ManagedDataExportPayload& payload, std::string_view host = kHost) {
    // The target takes whatever it is given and reports the full count. It appends to target_, so
    // a test that compares contents after an earlier copy must clear the string first.
    return CopyDesktopManagedExport(Background(), &AssemblyForTests::Data(*assembly_), host, payload,
                                    [this](std::span<const std::byte> d) -> Result<std::size_t> {
                                      target_.append(reinterpret_cast<const char*>(d.data()), d.size());
                                      return d.size();
                                    });
  }
  std::string target_;
};

TEST_F(DesktopCopyTest, CopiesEachKindFromItsArtifact) {
  ApplyConfig();
  retain("ds-1");
  // 300000 bytes are more than two copy buffers of 131072, so this copy needs several reads and
  // shows that the pieces are joined in order.
  const backup::Record r = readyBackup("bk-1", std::string(300000, 'b'));
  struct Case {
    std::string kind, source, file;
  } cases[] = {
      {"CONFIG", "inst-1", exportDir("CONFIG-inst-1") / (std::string(kExportA) + ".json")},
      {"RETAINED", "ds-1", exportDir("RETAINED-ds-1") / (std::string(kExportA) + ".zip")},
      {"BACKUP", "bk-1", r.FinalPath},
  };
  for (const auto& k : cases) {
    target_.clear();
    auto got = copy({.SourceKind = k.kind, .SourceID = k.source, .ExportID = std::string(kExportA)});
    ASSERT_FALSE(got.Err) << k.kind << ": " << got.Err.Message();
    ASSERT_TRUE(got.Artifact);
    // The bytes are compared with the file that the export published, or with the backup's own
    // file, and the digest reported with them is checked by sha256sum.
    EXPECT_EQ(target_, fileText(k.file)) << k.kind;
    EXPECT_EQ(encoding::HexEncode(got.Artifact->ArtifactSHA256), sha256sum(k.file)) << k.kind;
  }
  // Another host gets the fence from the export, and nothing is written.
  target_.clear();
  // The fence comes back as the export's own plain error, unlike the denied export below.
  auto fenced = copy({.SourceKind = "CONFIG", .SourceID = "inst-1", .ExportID = std::string(kExportA)}, "host-b");
  EXPECT_TRUE(Is(fenced.Err, ErrControlFenced));
  EXPECT_TRUE(target_.empty());
  // A denied export is reported without its code.
  auto missing = copy({.SourceKind = "CONFIG", .SourceID = "inst-9", .ExportID = std::string(kExportA)});
  // No configuration was applied for inst-9, so the export is denied for a missing source. The
  // copy turns that into its own packaging error.
  EXPECT_EQ(missing.Err, ErrManagedExportPackaging);
  // The null road is checked before anything else, so the empty payload and the empty target are
  // not used.
  EXPECT_TRUE(CopyDesktopManagedExport(Background(), nullptr, kHost, {}, {}).Err == ErrInvalidSnapshot);
}

TEST_F(DesktopCopyTest, ALiveSaveIsCopiedOnlyFromAStoppedInstance) {
  std::uint64_t revision = 5;
  // Each pair has just one of the two states stopped: (Running, Stopped) at revisions 5 and 4,
  // then (Stopped, Running) at 7 and 6. One of them is not enough.
  for (auto [desired, actual] : {std::pair{DesiredRunning, ActualStopped}, std::pair{DesiredStopped, ActualRunning}}) {
    saveState(revision, desired, revision - 1, actual);
    revision += 2;
    auto got = copy({.SourceKind = "LIVE_SAVE", .SourceID = "inst-1", .ExportID = std::string(kExportA)});
    // This assembly has no adapter for the live save, so an export would end in a packaging error.
    // Getting busy instead shows that the stopped check runs first.
    EXPECT_EQ(got.Err, ErrRepositoryBusy);
    EXPECT_TRUE(target_.empty());
  }
}

// The repository's root in its folder replaced by another folder of the
// same name holding a file of the same size at the backup's place (as the
// user who owns the folder above a repository of its choice can): the
// backup is no longer the authorised repository's, nothing of the other
// folder is read, and the copy is refused. With the authorised folder back
// it is copied again.
TEST_F(DesktopCopyTest, ABackupIsReadOnlyFromTheAuthorisedRepositoryFolder) {
  const std::string content(4096, 'b');
  const backup::Record r = readyBackup("bk-1", content);
  auto repository = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
  ASSERT_TRUE(repository) << repository.error().Message();
  // The moved folder stays beside the old place, so the authorised one can be put back unchanged
  // at the end.
  const fsys::path root(repository->Root), moved = root.string() + "-moved";
  const std::string relative = fsys::path(r.FinalPath).lexically_relative(root).string();
  fsys::rename(root, moved);
  // The file has the same length and the same place below the root, so neither the path nor the
  // size gives the exchange away. Its 'X' bytes show in target_ if they are read.
  backup::testutil::WriteFile(root / relative, std::string(content.size(), 'X'));

  const ManagedDataExportPayload payload{.SourceKind = "BACKUP", .SourceID = "bk-1", .ExportID = std::string(kExportA)};
  auto swapped = copy(payload);
  EXPECT_TRUE(swapped.Err) << "copied from a folder that is not the authorised repository";
  EXPECT_EQ(target_.find('X'), std::string::npos) << "the other folder's file was read";

  // The replacement must go first, because a directory cannot be renamed onto one that is not
  // empty.
  fsys::remove_all(root);
  fsys::rename(moved, root);
  target_.clear();
  auto back = copy(payload);
  ASSERT_FALSE(back.Err) << back.Err.Message();
  EXPECT_EQ(target_, content);
}

TEST_F(DesktopCopyTest, AnArtifactThatChangedIsRefused) {
  ApplyConfig();
  ManagedDataExportPayload payload{.SourceKind = "CONFIG", .SourceID = "inst-1", .ExportID = std::string(kExportA)};
  ASSERT_FALSE(copy(payload).Err);
  const fsys::path dir = exportDir("CONFIG-inst-1");
  const fsys::path artifact = dir / (std::string(kExportA) + ".json");

  // A target that takes less than it is given.
  auto shortWrite =
      CopyDesktopManagedExport(Background(), &AssemblyForTests::Data(*assembly_), kHost, payload,
                               [](std::span<const std::byte> d) -> Result<std::size_t> { return d.size() - 1; });
  EXPECT_EQ(shortWrite.Err, ErrShortWrite);
  ASSERT_TRUE(shortWrite.Artifact) << "the export's result comes back with a later error";

  // The same item revision reuses the artifact; one changed in place since
  // is packaged again and copied whole.
  payload.ItemRevision = 4;
  // The earlier copies used revision 0, so this one packages the item again and leaves a pointer
  // for revision 4 that the last copy could reuse.
  ASSERT_FALSE(copy(payload).Err);
  std::string text = fileText(artifact);
  target_.clear();
  // A byte is replaced by a different one and the length stays the same, so the artifact still has
  // the size that the pointer records.
  text[3] = text[3] == 'q' ? 'r' : 'q';
  { std::ofstream(artifact, std::ios::binary | std::ios::trunc) << text; }
  // Changed in place: not reused, packaged again, and copied whole.
  auto again = copy(payload);
  EXPECT_FALSE(again.Err) << again.Err.Message();
  // The file is read after the copy, when it has been written again, so both sides hold the new
  // artifact and not the damaged text.
  EXPECT_EQ(target_, fileText(artifact));
}

}  // namespace
}  // namespace qb::gamehost::execution::data
