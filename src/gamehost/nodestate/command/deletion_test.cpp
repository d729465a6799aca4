#include "gamehost/nodestate/command/deletion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/intent_test_util.h"

namespace qb::gamehost {
namespace {

std::string id(int n) { return fixtures::IntentTestID(n); }

InstanceDeletionIntent staged() {
  InstanceDeletionIntent i;
  i.InstanceID = id(1);
  i.HostID = id(2);
  i.OwnerID = id(3);
  i.DeletionRevision = 4;
  i.RetainedDatasetID = id(5);
  i.BackupIDs = std::vector<std::string>{id(10), id(11)};
  i.RetainedDatasetIDs = std::vector<std::string>{};
  return i;
}

InstanceDeletionIntent direct() {
  InstanceDeletionIntent i = staged();
  i.DeletionScope = 2;
  i.DeleteConfig = true;
  i.DeleteLiveSave = true;
  i.RetainedDatasetID.clear();
  i.BackupIDs->clear();
  return i;
}

TEST(DeletionIntentTest, Rules) {
  struct Case {
    std::string name;
    InstanceDeletionIntent (*make)() = nullptr;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"staged", staged, true},
      {"staged without retained dataset", [] { auto i = staged(); i.RetainedDatasetID.clear(); return i; }, false},
      {"direct", direct, true},
      {"direct with retained dataset", [] { auto i = direct(); i.RetainedDatasetID = id(5); return i; }, false},
      {"absent backup list", [] { auto i = staged(); i.BackupIDs.reset(); return i; }, false},
      {"empty backup list", [] { auto i = staged(); i.BackupIDs->clear(); return i; }, true},
      {"descending backups", [] { auto i = staged(); i.BackupIDs = {{id(11), id(10)}}; return i; }, false},
      {"repeated backup", [] { auto i = staged(); i.BackupIDs = {{id(10), id(10)}}; return i; }, false},
      {"backup equal to retained", [] { auto i = staged(); i.BackupIDs = {{id(5)}}; return i; }, false},
      {"upper-case id", [] { auto i = staged(); i.OwnerID[0] = 'A'; return i; }, false},
      {"version-4 id", [] { auto i = staged(); i.HostID[14] = '4'; return i; }, false},
      {"revision 0", [] { auto i = staged(); i.DeletionRevision = 0; return i; }, false},
      {"scope 3", [] { auto i = direct(); i.DeletionScope = 3; return i; }, false},
      {"direct keeping config", [] { auto i = direct(); i.DeleteConfig = false; return i; }, false},
      {"stop creation without install command",
       [] { auto i = direct(); i.StopCreationJobID = id(20); return i; }, false},
      {"stop creation on scope 2",
       [] { auto i = direct(); i.StopCreationJobID = id(20); i.StopInstallCommandID = id(21); return i; }, true},
      {"stop creation on scope 1",
       [] { auto i = direct(); i.DeletionScope = 1; i.StopCreationJobID = id(20); i.StopInstallCommandID = id(21); return i; },
       false},
      {"stop creation with creation job",
       [] {
         auto i = direct();
         i.StopCreationJobID = id(20);
         i.StopInstallCommandID = id(21);
         i.CreationJobID = id(22);
         return i;
       },
       false},
      {"creation job on scope 1", [] { auto i = direct(); i.DeletionScope = 1; i.CreationJobID = id(22); return i; },
       true},
      {"2048 listed", [] {
         auto i = staged();
         i.BackupIDs->clear();
         for (int n = 0; n < 2048; ++n) i.BackupIDs->push_back(id(1000 + n));
         return i;
       }, true},
      {"2049 listed", [] {
         auto i = staged();
         i.BackupIDs->clear();
         for (int n = 0; n < 2048; ++n) i.BackupIDs->push_back(id(1000 + n));
         i.RetainedDatasetIDs->push_back(id(9000));
         return i;
       }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.make().Validate();
    EXPECT_EQ(!err, tc.ok) << (err ? err.Message() : "");
    if (err) {
      EXPECT_EQ(err, ErrInvalidCommand);
    }
  }
}

TEST(DeletionIntentTest, CanonicalJSONAndDigestVersion) {
  InstanceDeletionIntent d = direct();
  std::string want = R"({"deletion_revision":4,"deletion_scope":2,"host_id":")" + id(2) + R"(","instance_id":")" +
                     id(1) + R"(","owner_id":")" + id(3) + R"("})";
  EXPECT_EQ(*d.CanonicalJSON(), want);
  EXPECT_EQ(*d.SHA256(), crypto::Sha256Sum("quillbrook/gamehost/instance-deletion-intent/v4" + std::string(1, '\0') + want));

  d.StopCreationJobID = id(20);
  d.StopInstallCommandID = id(21);
  std::string v5 = *d.CanonicalJSON();
  EXPECT_EQ(*d.SHA256(), crypto::Sha256Sum("quillbrook/gamehost/instance-deletion-intent/v5" + std::string(1, '\0') + v5));

  InstanceDeletionIntent dir = direct();
  dir.DeletionScope = 1;
  dir.CreationJobID = id(22);
  std::string v3 = *dir.CanonicalJSON();
  EXPECT_EQ(v3.substr(0, 19), R"({"creation_job_id":)");
  EXPECT_EQ(*dir.SHA256(), crypto::Sha256Sum("quillbrook/gamehost/instance-deletion-intent/v3" + std::string(1, '\0') + v3));

  std::string s = *staged().CanonicalJSON();
  EXPECT_EQ(s.substr(0, 14), R"({"backup_ids":)");
  EXPECT_NE(s.find(R"("retained_dataset_ids":[]})"), std::string::npos);

  InstanceDeletionIntent bad = staged();
  bad.DeletionRevision = 0;
  EXPECT_FALSE(bad.SHA256());
}

TEST(DeletionResultTest, AgainstIntent) {
  InstanceDeletionIntent intent = staged();
  intent.DeleteBackups = false;
  InstanceDeletionResult r;
  r.InstanceID = intent.InstanceID;
  r.HostID = intent.HostID;
  r.DeletionRevision = intent.DeletionRevision;
  r.IntentSHA256 = *intent.SHA256();
  Digest ref;
  ref.fill(3);
  r.RetainedManifest = RetainedManifest{{RetainedDatasetEvidence{intent.RetainedDatasetID, intent.InstanceID,
                                                                 intent.HostID, intent.OwnerID, {"BACKUPS", "SAVE"},
                                                                 ref, 10}}};
  EXPECT_FALSE(r.ValidateIntent(intent));

  InstanceDeletionIntent noBackups = intent;
  noBackups.BackupIDs->clear();
  r.IntentSHA256 = *noBackups.SHA256();
  EXPECT_EQ(r.ValidateIntent(noBackups), ErrInvalidCommand) << "BACKUPS kept while the intent names none";
  r.IntentSHA256 = *intent.SHA256();

  InstanceDeletionResult flags = r;
  flags.RetainedManifest->Datasets[0].ContentFlags = {"SAVE", "BACKUPS"};
  EXPECT_EQ(flags.Validate(), ErrInvalidCommand);

  InstanceDeletionResult evidence = r;
  evidence.DirectOutcome = deletionwire::DirectOutcome{1, "CLEANED", "", ""};
  EXPECT_EQ(evidence.Validate(), ErrInvalidCommand) << "direct outcome with retained datasets";

  InstanceDeletionIntent d = direct();
  InstanceDeletionResult dr;
  dr.InstanceID = d.InstanceID;
  dr.HostID = d.HostID;
  dr.DeletionRevision = d.DeletionRevision;
  dr.IntentSHA256 = *d.SHA256();
  dr.RetainedManifest = RetainedManifest{};
  EXPECT_EQ(dr.ValidateIntent(d), ErrInvalidCommand) << "a direct deletion must carry its outcome";
  dr.DirectOutcome = deletionwire::DirectOutcome{1, "CLEANED", "", ""};
  EXPECT_FALSE(dr.ValidateIntent(d));
  dr.DirectoryEvidence = deletionwire::Evidence{};
  EXPECT_EQ(dr.Validate(), ErrInvalidCommand);
}

}  // namespace
}  // namespace qb::gamehost
