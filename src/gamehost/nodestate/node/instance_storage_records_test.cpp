/*
 * Exercises the storage record functions against a journal opened anew for each test. The fixture
 * builds a valid record that a test then spoils in one respect, and raw SQL puts rows into forms
 * that the store function would not write. Steps within a test build on each other: each
 * successful store raises the row's sequence, and the next call's expected value depends on it.
 */
#include "gamehost/nodestate/node/instance_storage_records.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::OpenTestJournal;

constexpr std::string_view kInstance = "0190f5b2-7c3d-7a4e-8f00-0123456789ab";
constexpr std::string_view kCandidate = "0190f5b2-7c3d-7a4e-8f00-0123456789ac";
// Differs from kCandidate only in the last digit, and serves as a well-formed candidate that is
// not the one stored.
constexpr std::string_view kOtherCandidate = "0190f5b2-7c3d-7a4e-8f00-0123456789ad";

class InstanceStorageRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // journal_ without checking it.
    ASSERT_TRUE(journal_);
  }

  // Builds a record that passes every check of StoreInstanceStorage as long as expected is
  // sequence - 1.
  InstanceStorageRecord record(std::uint64_t sequence, std::string_view state = InstanceStoragePrepared,
                               std::string_view candidate = kCandidate) {
    InstanceStorageRecord r;
    r.Binding = {std::string(kInstance), std::string(candidate), 1, std::string(64, 'a'), false};
    r.GameID = "valheim";
    r.HostID = "host-a";
    r.OwnerID = "acct-1";
    r.OwnerSID = "S-1-22-1-1000";
    r.Parent = "/srv/games";
    r.ParentIdentity = "dev-1";
    // Must stay Parent joined with the instance ID, or each store in these tests would end in
    // ErrInvalidCommand.
    r.Path = "/srv/games/" + std::string(kInstance);
    r.UserFilesUnrestricted = true;
    r.State = std::string(state);
    r.Sequence = sequence;
    // The same instant as the ExpiresAt text 2024-05-01T10:00:00.123Z in the hand-written record
    // of the last test; change both together.
    r.ExpiresAt = FromUnixMilli(1714557600123);
    return r;
  }

  // An Error is true when something failed, so ASSERT_FALSE around this call means that the store
  // succeeded.
  Error store(std::uint64_t expected, const InstanceStorageRecord& r) {
    return StoreInstanceStorage(*journal_, ctx_, expected, r);
  }
  // Runs SQL directly on the journal, past the checks of StoreInstanceStorage.
  Error exec(std::string_view sql) {
    return journal_->With(ctx_, [&](RuntimeStatement& db) { return db.ExecScript(sql); });
  }

  Context ctx_ = Background();
  // Declared before journal_, so the journal is destroyed first, while its folder object still
  // exists.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(InstanceStorageRecordsTest, CompareAndSetOnTheSequence) {
  // value() unwraps the Result, so this checks for an empty optional: the lookup worked and found
  // no row.
  EXPECT_FALSE(InstanceStorage(*journal_, ctx_, kInstance).value());
  ASSERT_FALSE(store(0, record(1)));
  // The record is valid by itself, but the row now stands at sequence 1 and not 0, so the upsert
  // changes nothing.
  EXPECT_EQ(instancestorage::CodeOf(store(0, record(1))), "INSTANCE_STORAGE_SELECTION_STALE");
  EXPECT_EQ(store(1, record(3)), ErrInvalidCommand) << "sequence not expected + 1";
  auto wrongPath = record(2);
  wrongPath.Path = "/srv/games/other";
  EXPECT_EQ(store(1, wrongPath), ErrInvalidCommand);
  auto badRef = record(2);
  // Revision 0 makes Binding.Validate fail; path and sequence are still right, so nothing else can
  // cause the refusal.
  badRef.Binding.CandidateRevision = 0;
  EXPECT_EQ(store(1, badRef), ErrInvalidCommand);

  // A PREPARED row takes a new candidate; a SUBMITTING one only its own.
  ASSERT_FALSE(store(1, record(2, InstanceStorageSubmitting)));
  // The sequence matches (the row is at 2), so only the other candidate on a row no longer
  // PREPARED can cause the refusal.
  EXPECT_EQ(instancestorage::CodeOf(store(2, record(3, InstanceStorageBound, kOtherCandidate))),
            "INSTANCE_STORAGE_SELECTION_STALE");
  ASSERT_FALSE(store(2, record(3, InstanceStorageBound)));
  // Sequence 4 follows the row's 3 and the candidate is the stored one, which leaves the host as
  // the only difference.
  auto foreign = record(4, InstanceStorageBound);
  foreign.HostID = "host-b";
  EXPECT_EQ(instancestorage::CodeOf(store(3, foreign)), "INSTANCE_STORAGE_SELECTION_STALE");

  auto got = InstanceStorage(*journal_, ctx_, kInstance).value();
  ASSERT_TRUE(got);
  // Comparing the whole record shows that none of the refused writes left a trace.
  EXPECT_EQ(*got, record(3, InstanceStorageBound));
  EXPECT_EQ(InstanceStorageRecords(*journal_, ctx_, "host-a").value().size(), 1u);
  EXPECT_TRUE(InstanceStorageRecords(*journal_, ctx_, "host-b").value().empty());

  // Release deletes only a PREPARED row.
  ASSERT_FALSE(ReleaseInstanceStorage(*journal_, ctx_, "host-a", kInstance));
  EXPECT_TRUE(InstanceStorage(*journal_, ctx_, kInstance).value());
}

TEST_F(InstanceStorageRecordsTest, ReadsTheColumnAndRefusesForeignJSON) {
  auto r = record(1);
  r.CreateBody.text = R"({"instance_id":"x"})";
  r.LastProof = {1, 2, 3};
  ASSERT_FALSE(store(0, r));
  // The store wrote no instance_removed key, so the true read back below can only come from the
  // column.
  ASSERT_FALSE(exec("UPDATE instance_storage_bindings SET instance_removed = 1"));
  auto got = InstanceStorage(*journal_, ctx_, kInstance).value();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->InstanceRemoved);
  EXPECT_EQ(got->CreateBody.text, R"({"instance_id":"x"})");
  EXPECT_EQ(got->LastProof, (json::Bytes{1, 2, 3}));

  // Puts a JSON null where the stored body was, which the decoder must turn into an empty body and
  // not the text "null".
  ASSERT_FALSE(exec("UPDATE instance_storage_bindings SET record_json = "
                    "json_set(record_json, '$.CreateBody', json('null'))"));
  EXPECT_TRUE(InstanceStorage(*journal_, ctx_, kInstance).value()->CreateBody.empty());

  // Only the ID inside the JSON changes. The row's own instance_id still matches, so the lookup
  // finds the row and must refuse its contents.
  ASSERT_FALSE(exec("UPDATE instance_storage_bindings SET record_json = "
                    "json_set(record_json, '$.Binding.instance_id', '0190f5b2-7c3d-7a4e-8f00-0123456789ff')"));
  EXPECT_EQ(InstanceStorage(*journal_, ctx_, kInstance).error(), ErrJournalCorrupt);
  // The listing checks only that the JSON decodes.
  EXPECT_EQ(InstanceStorageRecords(*journal_, ctx_, "host-a").value().size(), 1u);
  ASSERT_FALSE(exec("UPDATE instance_storage_bindings SET record_json = '{'"));
  // Uses Is where the check above uses ==, because a decode failure wraps ErrJournalCorrupt
  // together with the decoder's error.
  EXPECT_TRUE(Is(InstanceStorageRecords(*journal_, ctx_, "host-a").error(), ErrJournalCorrupt));
}

// The passages granted for the instance are kept in the record as a list
// under GrantedFolders, each with the folder's path, device, inode, the uid
// and whether the mask gained execute; an empty list leaves the key out, so
// a record an older version wrote (no such key) reads as having none, and
// one without passages is written as before.
TEST_F(InstanceStorageRecordsTest, TheGrantedFoldersAreKeptAndLeftOutWhenNone) {
  // Reads the raw text, since a decoded record cannot tell an absent key from an empty list. The
  // lambda returns a value, so it uses EXPECT: GoogleTest's ASSERT macros need a void function.
  auto stored_json = [&] {
    std::string text;
    EXPECT_FALSE(journal_->With(ctx_, [&](RuntimeStatement& db) -> Error {
      auto st = QB_TRY(db.Query("SELECT CAST(record_json AS TEXT) FROM instance_storage_bindings"));
      if (!QB_TRY(st.Step())) return Error::New("no row");
      text = QB_TRY(st.Column<std::string>(0));
      return {};
    }));
    return text;
  };
  ASSERT_FALSE(store(0, record(1)));
  EXPECT_EQ(stored_json().find("GrantedFolders"), std::string::npos) << stored_json();

  // A record as an older version wrote it.
  ASSERT_FALSE(exec(std::string("UPDATE instance_storage_bindings SET record_json = '") +
                    R"({"Binding":{"instance_id":"0190f5b2-7c3d-7a4e-8f00-0123456789ab",)"
                    R"("candidate_id":"0190f5b2-7c3d-7a4e-8f00-0123456789ac","candidate_revision":1,)"
                    R"("volume_identity_digest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
                    R"("GameID":"valheim","CreateOperation":"","LastProof":null,"HostID":"host-a",)"
                    R"("OwnerID":"acct-1","OwnerSID":"S-1-22-1-1000","Parent":"/srv/games","ParentIdentity":"dev-1",)"
                    R"("Path":"/srv/games/0190f5b2-7c3d-7a4e-8f00-0123456789ab","RootIdentity":"",)"
                    R"("UserFilesUnrestricted":true,"StagingPath":"","State":"PREPARED","Sequence":1,)"
                    R"("ExpiresAt":"2024-05-01T10:00:00.123Z"})" + "'"));
  auto old = InstanceStorage(*journal_, ctx_, kInstance);
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_TRUE(*old);
  EXPECT_EQ(**old, record(1)) << "an older record reads whole, with no passages";

  auto granted = record(2, InstanceStorageBound);
  // The second passage leaves MaskWidened at its default, so the expected text below covers both
  // values of the flag.
  granted.GrantedFolders = {{.Path = "/home/ann", .Device = 2049, .Inode = 131074, .UID = 60001, .MaskWidened = true},
                            {.Path = "/home/ann/games", .Device = 2049, .Inode = 4, .UID = 60001}};
  ASSERT_FALSE(store(1, granted));
  // The text pins the key names and their order. It also shows that a false MaskWidened is written
  // out, while an empty Before is left out.
  EXPECT_NE(stored_json().find(R"("GrantedFolders":[{"Path":"/home/ann","Device":2049,"Inode":131074,"UID":60001,)"
                               R"("MaskWidened":true},{"Path":"/home/ann/games","Device":2049,"Inode":4,"UID":60001,)"
                               R"("MaskWidened":false}])"),
            std::string::npos)
      << stored_json();
  auto got = InstanceStorage(*journal_, ctx_, kInstance);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->GrantedFolders, granted.GrantedFolders);

  // A store replaces the JSON as a whole and merges nothing, so clearing the list must make the
  // key disappear again. The row is BOUND by now, and the write passes because the candidate is
  // unchanged.
  auto cleared = granted;
  cleared.Sequence = 3;
  cleared.GrantedFolders.clear();
  ASSERT_FALSE(store(2, cleared));
  EXPECT_EQ(stored_json().find("GrantedFolders"), std::string::npos) << stored_json();
}

}  // namespace
}  // namespace qb::gamehost
