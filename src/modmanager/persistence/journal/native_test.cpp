// Native heads and applications: creation from a seed, preparation, begin,
// reads, holds and damaged bodies.
#include <gtest/gtest.h>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/signing/material.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

using Native = testutil::NativeJournalTest;

TEST_F(Native, AFreshInstanceGetsAnAppliedStoppedHead) {
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
  auto head = journal::GetNativeHead(j_, ctx, inst);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Revision, 1u);
  EXPECT_EQ(head->State, "APPLIED");
  EXPECT_TRUE(head->Stopped);
  EXPECT_EQ(blocked(), 0);
  EXPECT_EQ(head->SetSHA256, emptySet());
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));  // the same seed again
  // An untouched head takes a new policy digest and keeps its revision.
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed('b')));
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->PolicySHA256, TestDigest('b'));
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->Revision, 1u);
  EXPECT_TRUE(IsConflict(journal::CurrentNativeApplication(j_, ctx, inst).error()));

  NativeSeed other = seed();
  other.HostID = TestID(3);
  EXPECT_TRUE(IsConflict(journal::InitializeNative(j_, ctx, other)));
  NativeSeed wrong = seed();
  wrong.EmptySetSHA256 = TestDigest('e');
  EXPECT_TRUE(Is(journal::InitializeNative(j_, ctx, wrong), domain::ErrInvalidValue));
  wrong = seed();
  wrong.Ownership = "LEGACY";
  EXPECT_TRUE(Is(journal::InitializeNative(j_, ctx, wrong), domain::ErrInvalidValue));
}

TEST_F(Native, AnInstanceWithModHistoryIsRefused) {
  ASSERT_FALSE(RawExec(j_, "INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256, base_generation,"
                           " generation, state) VALUES ('" + TestID(200).String() + "', '" + inst.String() + "', '" +
                               host.String() + "', 1, '" + TestDigest('d').String() + "', 0, 1, 'QUEUED');"
                           "INSERT INTO recovery_gate VALUES ('" + inst.String() + "', '" + TestID(200).String() + "')"));
  EXPECT_TRUE(IsConflict(journal::InitializeNative(j_, ctx, seed())));
}

TEST_F(Native, PrepareThenBeginBlocksTheInstance) {
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
  const ActualSet set = testutil::TestSet(inst, 1);
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, host, account, 2, set,
                                                TestDigest('a'))));  // stale revision
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, host, account, 1, testutil::TestSet(inst, 2),
                                                TestDigest('a'))));
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, TestID(3), account, 1, set, TestDigest('a'))));
  ASSERT_FALSE(journal::PrepareNative(j_, ctx, inst, host, account, 1, set, TestDigest('a')));
  ASSERT_FALSE(journal::PrepareNative(j_, ctx, inst, host, account, 1, set, TestDigest('a')));  // a replay
  journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.Revision, 2u);
  EXPECT_EQ(head.State, "PENDING");
  EXPECT_EQ(head.PreparedGeneration, 1u);
  EXPECT_EQ(head.Target.size(), 1u);
  EXPECT_TRUE(IsConflict(journal::InitializeNative(j_, ctx, seed('b'))));  // no longer untouched

  NativeBegin zero = beginOf(head);
  zero.ExpectedRevision = 0;
  EXPECT_TRUE(Is(journal::BeginNative(j_, ctx, zero, created).error(), domain::ErrInvalidValue));
  const NativeBegin begin = beginOf(head);
  EXPECT_TRUE(*journal::BeginNative(j_, ctx, begin, created));
  EXPECT_FALSE(*journal::BeginNative(j_, ctx, begin, created));  // the same begin again
  NativeBegin later = begin;
  later.ExpectedRevision = 3;
  EXPECT_TRUE(IsConflict(journal::BeginNative(j_, ctx, later, created).error()));
  EXPECT_TRUE(IsConflict(journal::BeginNative(j_, ctx, beginOf(head, 301, 400),
                                              created).error()));  // one start command, one application

  EXPECT_EQ(blocked(), 1);
  head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.State, "APPLYING");
  EXPECT_EQ(head.Revision, 3u);
  EXPECT_FALSE(journal::HoldNative(j_, ctx, inst, TestID(300)));
  EXPECT_TRUE(IsConflict(journal::HoldNative(j_, ctx, inst, TestID(301))));
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, host, account, 3, testutil::TestSet(inst, 2),
                                                TestDigest('a'))));

  auto app = journal::CurrentNativeApplication(j_, ctx, inst);
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(app->Begin, begin);
  EXPECT_EQ(app->Revision, 3u);
  EXPECT_EQ(app->Status.State, "APPLYING");
  EXPECT_EQ(app->Baseline.Revision, 2u);
  EXPECT_EQ(app->CreatedAt, created);
  modwire::NativeApplicationBinding rebound = begin.Binding;
  rebound.CredentialEpoch = *domain::NewDecimal(2);
  EXPECT_TRUE(IsConflict(journal::GetNativeApplication(j_, ctx, rebound).error()));
}

TEST_F(Native, ADamagedBodyIsAConflictAndAnExtraKeyFailsDecoding) {
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
  ASSERT_FALSE(RawExec(j_, "UPDATE native_heads SET body = CAST(replace(CAST(body AS TEXT), '\"Revision\":1', '\"Revision\":5') AS BLOB)"));
  EXPECT_TRUE(IsConflict(journal::GetNativeHead(j_, ctx, inst).error()));
  ASSERT_FALSE(RawExec(j_, "UPDATE native_heads SET body = CAST(replace(CAST(body AS TEXT), '\"Stopped\":true', '\"Stopped\":true,\"Extra\":1') AS BLOB)"));
  ASSERT_FALSE(j_.DB().With([&](sqlite::Connection& c) -> Error {
    auto body = c.QueryOne<encoding::Bytes>("SELECT body FROM native_heads");
    if (!body) return body.error();
    return c.Exec("UPDATE native_heads SET digest = ?", journal::digest(std::string(body->begin(), body->end())));
  }));
  Result<journal::NativeHead> head = journal::GetNativeHead(j_, ctx, inst);
  ASSERT_FALSE(head);
  EXPECT_FALSE(IsConflict(head.error())) << head.error().Message();
}

}  // namespace
}  // namespace qb::modmanager::journal
