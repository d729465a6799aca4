/*
 * Pins how a runtime failure reads, which payload it carries and how Is and As find it. The tests
 * build errors with NewFailure, then wrap or join them and look up the code again.
 */
#include "gamehost/nodestate/runtime/failure.h"

#include <gtest/gtest.h>

namespace qb::gamehost::runtime {
namespace {

TEST(Failure, ReadsAsOperationAndCodeWithoutItsCause) {
  Error cause = Error::New("port 7777 in use");
  Error err = NewFailure(kPortConflict, "probe_port_bundle", cause);
  EXPECT_EQ(err.Message(), "probe_port_bundle: PORT_CONFLICT");
  ASSERT_EQ(err.Unwrap().size(), 1u);
  // The cause is reachable by two ways, through unwrapping and through the payload's Cause field.
  EXPECT_EQ(err.Unwrap()[0], cause);
  EXPECT_TRUE(Is(err, cause));
  const Failure* f = As<Failure>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "PORT_CONFLICT");
  EXPECT_EQ(f->Operation, "probe_port_bundle");
  EXPECT_EQ(f->Cause, cause);
  EXPECT_EQ(FailureText(f), "probe_port_bundle: PORT_CONFLICT");
}

TEST(Failure, EmptyOperationReadsAsTheCodeAndAMissingFailureHasAFixedText) {
  Error err = NewFailure(kUnsafeArchive, "");
  EXPECT_EQ(err.Message(), "UNSAFE_ARCHIVE");
  // The default cause is an empty error, which adds nothing to unwrap.
  EXPECT_TRUE(err.Unwrap().empty());
  EXPECT_EQ(FailureText(As<Failure>(err)), "UNSAFE_ARCHIVE");
  EXPECT_EQ(FailureText(nullptr), "game host runtime failure");
  // As yields null for an error without a Failure payload, so the lookup can be passed on
  // unchecked.
  EXPECT_EQ(FailureText(As<Failure>(Error::New("plain"))), "game host runtime failure");
}

TEST(Failure, CodeIsFoundThroughWrappingAndJoinedCleanUpErrors) {
  Error inner = Error::New("disk gone");
  Error failure = NewFailure(kRuntimeStateConflict, "record_process", inner);
  Error wrapped = Errorf("start instance: %w", Errorf("prepare: %w", failure));
  ASSERT_NE(As<Failure>(wrapped), nullptr);
  EXPECT_EQ(As<Failure>(wrapped)->Code, "RUNTIME_STATE_CONFLICT");
  EXPECT_TRUE(Is(wrapped, inner));

  // A failed clean-up joined after the operation's failure keeps the first
  // failure's code in front and stays matchable itself.
  Error cleanup = NewFailure(kFirewallOwnershipConflict, "remove_firewall_rules");
  Error joined = Join(wrapped, cleanup);
  // Both joined errors hold a Failure, so the argument order of Join decides which code is
  // reported.
  EXPECT_EQ(As<Failure>(joined)->Code, "RUNTIME_STATE_CONFLICT");
  EXPECT_TRUE(Is(joined, cleanup));
  EXPECT_TRUE(Is(joined, inner));
}

}  // namespace
}  // namespace qb::gamehost::runtime
