// Native preparations: recorded with a SUCCEEDED receipt, refused before
// anything is written when the preparation or its documents are wrong,
// rolled back with the receipt when the head disagrees, and read back for
// the current actual head or a given generation.
#include <gtest/gtest.h>

#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class NativePreparations : public testutil::NativeJournalTest {
 protected:
  void SetUp() override {
    testutil::NativeJournalTest::SetUp();
    ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
    ASSERT_TRUE(journal::Begin(j_, ctx, b_, TestDigest('a'), 0));
    ASSERT_TRUE(journal::Record(j_, ctx, TestReceipt(b_, 1, "PREPARING", 0)));
    ASSERT_TRUE(journal::Record(j_, ctx, TestReceipt(b_, 2, "VALIDATING", 0)));
    ASSERT_TRUE(journal::Record(j_, ctx, TestReceipt(b_, 3, "COMMITTING", 0)));
  }
  ReceiptBody success(std::optional<ActualSet> set = std::nullopt) const {
    return TestReceipt(b_, 4, "SUCCEEDED", 1, set);
  }
  static std::string deployment(const std::string& set_sha, const std::string& extra = "") {
    return R"({"mode":"ON_USER_START","driver":"PALWORLD_WORKSHOP_V1","application_revision":"1",)"
           R"("prepared_generation":"0","last_applied_generation":"0","policy_sha256":")" +
           digest(R"({"a":2,"b":1})") + R"(","target_set_sha256":")" + set_sha + "\"" + extra + "}";
  }
  journal::NativePreparation preparation(const ActualSet& set) const {
    const domain::Digest set_sha = *nativeSetDigest(set);
    journal::NativePreparation p;
    p.HostID = host;
    p.AccountID = account;
    p.ExpectedRevision = 1;
    p.AppliedGeneration = 0;
    p.SetSHA256 = set_sha;
    p.PolicySHA256 = domain::Digest(digest(R"({"a":2,"b":1})"));
    p.Deployment.text = deployment(set_sha.String(), R"(,"extra":{"z":1,"y":[]})");
    p.Policy.text = R"({ "b": 1, "a": 2 })";
    p.Action = "INSTALL";
    p.RetainedPackages.text = R"([ {"k": "v"} ])";
    p.Infos = std::map<std::string, json::Bytes>{{"pkg", json::Bytes{'h', 'i'}}};
    p.Sources = std::vector<NativeSourceFile>{{"Mods/a.pak", 2, TestDigest('d')}};
    return p;
  }
  std::int64_t count(const std::string& table) {
    return *j_.DB().With(
        [&](sqlite::Connection& c) { return c.QueryOne<std::int64_t>("SELECT count(*) FROM " + table); });
  }
  const modwire::Binding b_ = TestBinding(1);
  const ActualSet set_ = TestSet(TestID(100), 1);
};

TEST_F(NativePreparations, ASuccessStoresThePreparationAndPreparesTheHead) {
  const journal::NativePreparation p = preparation(set_);
  auto r = journal::RecordPrepared(j_, ctx, success(), p);
  ASSERT_TRUE(r) << r.error().Message();
  journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.PreparedGeneration, 1u);
  EXPECT_EQ(head.Revision, 2u);
  EXPECT_EQ(head.State, "PENDING");
  EXPECT_EQ(head.SetSHA256, p.SetSHA256);

  auto stored = journal::GetNativePreparation(j_, ctx, inst);
  ASSERT_TRUE(stored) << stored.error().Message();
  // The documents are kept in canonical form.
  EXPECT_EQ(stored->Policy.text, R"({"a":2,"b":1})");
  EXPECT_EQ(stored->RetainedPackages.text, R"([{"k":"v"}])");
  EXPECT_TRUE(stored->Deployment.text.starts_with(R"({"application_revision":"1","driver":)"));
  EXPECT_EQ(stored->Infos, p.Infos);
  EXPECT_EQ(*journal::NativePreparationGeneration(j_, ctx, inst, 1), *stored);
  EXPECT_TRUE(IsInvalid(journal::NativePreparationGeneration(j_, ctx, inst, 0).error()));

  // A replay returns the receipt; a replay with another preparation is a
  // conflict.
  ASSERT_TRUE(journal::RecordPrepared(j_, ctx, success(), p));
  journal::NativePreparation other = p;
  other.Action = "UPDATE";
  EXPECT_TRUE(IsConflict(journal::RecordPrepared(j_, ctx, success(), other).error()));
  EXPECT_EQ(count("native_preparations"), 1);

  // The head prepared again while the actual head still names this
  // operation: the current read conflicts, the generation read still works.
  ASSERT_FALSE(RawExec(j_, "UPDATE operation SET state = 'SUCCEEDED'"));
  ASSERT_FALSE(journal::PrepareNative(j_, ctx, inst, host, account, 2, TestSet(inst, 2), TestDigest('a')));
  EXPECT_TRUE(IsConflict(journal::GetNativePreparation(j_, ctx, inst).error()));
  EXPECT_TRUE(journal::NativePreparationGeneration(j_, ctx, inst, 1));
}

TEST_F(NativePreparations, BadPreparationsAreRefusedBeforeAnythingIsWritten) {
  auto with = [&](auto edit) {
    journal::NativePreparation p = preparation(set_);
    edit(p);
    return p;
  };
  const std::string sum = nativeSetDigest(set_)->String();
  const std::vector<std::pair<const char*, journal::NativePreparation>> cases = {
      {"another host", with([](auto& p) { p.HostID = TestID(9); })},
      {"bad account", with([](auto& p) { p.AccountID = domain::ID("nope"); })},
      {"revision 0", with([](auto& p) { p.ExpectedRevision = 0; })},
      {"revision 2^63-1", with([](auto& p) { p.ExpectedRevision = domain::kMaxDecimal; })},
      {"unknown action", with([](auto& p) { p.Action = "REMOVE"; })},
      {"policy digest mismatch", with([](auto& p) { p.Policy.text = R"({"a":3})"; })},
      {"retained over 512 KiB", with([](auto& p) { p.RetainedPackages.text = "[\"" + std::string(524288, 'x') + "\"]"; })},
      {"another mode", with([&](auto& p) {
         p.Deployment.text = deployment(sum);
         p.Deployment.text.replace(p.Deployment.text.find("ON_USER_START"), 13, "ON_COMMIT");
       })},
      {"no last applied generation", with([&](auto& p) {
         p.Deployment.text = R"({"mode":"ON_USER_START","driver":"PALWORLD_WORKSHOP_V1","application_revision":"1",)"
                             R"("prepared_generation":"0","policy_sha256":")" + p.PolicySHA256.String() +
                             R"(","target_set_sha256":")" + sum + "\"}";
       })},
      {"revision differs from the document", with([](auto& p) { p.ExpectedRevision = 2; })},
      {"set differs from the document", with([](auto& p) { p.SetSHA256 = TestDigest('9'); })},
      {"generation not prepared+1", with([&](auto& p) {
         p.Deployment.text = deployment(sum);
         p.Deployment.text.replace(p.Deployment.text.find("\"prepared_generation\":\"0\""), 25,
                                   "\"prepared_generation\":\"1\"");
       })},
  };
  for (const auto& [name, p] : cases) {
    EXPECT_TRUE(IsInvalid(journal::RecordPrepared(j_, ctx, success(), p).error())) << name;
  }
  // The deployment the canonicaliser refuses: its own error.
  journal::NativePreparation broken = preparation(set_);
  broken.Deployment.text = R"({"a":1.5})";
  EXPECT_TRUE(IsInvalid(journal::RecordPrepared(j_, ctx, success(), broken).error()));
  EXPECT_TRUE(IsInvalid(journal::RecordPrepared(j_, ctx, TestReceipt(b_, 4, "COMMITTING", 0),
                                                preparation(set_)).error()));
  EXPECT_EQ(count("pending_receipts"), 3);
  EXPECT_EQ(count("native_preparations"), 0);
}

TEST_F(NativePreparations, AHeadThatMovedRollsTheReceiptBack) {
  // The head was prepared meanwhile: the revision no longer matches.
  ASSERT_FALSE(journal::PrepareNative(j_, ctx, inst, host, account, 1, TestSet(inst, 1), TestDigest('a')));
  EXPECT_TRUE(IsConflict(journal::RecordPrepared(j_, ctx, success(), preparation(set_)).error()));
  EXPECT_EQ(count("pending_receipts"), 3);
  EXPECT_EQ(count("native_preparations"), 0);
  EXPECT_EQ(journal::GetOperation(j_, ctx, b_.OperationID)->Status.State, "COMMITTING");
  EXPECT_TRUE(Is(journal::GetReceipt(j_, ctx, b_.OperationID, 4).error(), sqlite::ErrNoRows));
}

TEST_F(NativePreparations, AnEmptyVerifiedBaselineIsAppliedAtOnce) {
  journal::NativePreparation withMember = preparation(set_);
  withMember.EmptyBaselineVerified = true;
  EXPECT_TRUE(IsConflict(journal::RecordPrepared(j_, ctx, success(), withMember).error()));

  ActualSet empty = TestSet(inst, 1, {});
  journal::NativePreparation p = preparation(empty);
  p.EmptyBaselineVerified = true;
  auto r = journal::RecordPrepared(j_, ctx, success(empty), p);
  ASSERT_TRUE(r) << r.error().Message();
  journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.State, "APPLIED");
  EXPECT_EQ(head.PreparedGeneration, 1u);
  EXPECT_EQ(head.AppliedGeneration, 1u);
  EXPECT_EQ(head.AppliedSetSHA256, p.SetSHA256);
}

}  // namespace
}  // namespace qb::modmanager::journal
