/*
 * Pins down what surrounds a player count report: the digest that names a run, the signature
 * appended to the report, the reason and stage given for a failed query, and the waits between
 * failed attempts. The digest and the signature are recomputed or verified independently, so a
 * change to their byte layout fails here. The failure and backoff tests use plain values and
 * explicit times, with no socket and no sleeping.
 */
#include "gamehost/observe/population/population.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/running/playercount/console.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost::population {
namespace {

using namespace std::chrono_literals;

TEST(PopulationRunGeneration, IsTheTaggedDigestOfTheRunAndIgnoresThePID) {
  ProcessHandle process{"0190a000-0000-7000-8000-000000000001", 4242, "start-17", "opaque-9"};
  std::string input("quillbrook/player-count-run/v1");
  // The explicit length of 1 matters, since a string built from "\0" alone would be empty. The
  // zero bytes mark where each field ends, so moving a character from one field to its neighbour
  // changes the digest.
  input += std::string("\0", 1) + process.InstanceID + std::string("\0", 1) + process.OpaqueID +
           std::string("\0", 1) + process.StartMarker;
  auto expected = crypto::Sha256Sum(input);
  EXPECT_EQ(PopulationRunGeneration(process), encoding::Bytes(expected.begin(), expected.end()));

  // A changed PID leaves the digest alone, while a changed start marker gives a new one.
  ProcessHandle other_pid = process;
  other_pid.PID = 1;
  EXPECT_EQ(PopulationRunGeneration(other_pid), PopulationRunGeneration(process));
  ProcessHandle restarted = process;
  restarted.StartMarker = "start-18";
  EXPECT_NE(PopulationRunGeneration(restarted), PopulationRunGeneration(process));

  // Clears one field at a time through a member pointer. Without all three there is no digest at
  // all, rather than one over partial data.
  for (auto clear : {&ProcessHandle::InstanceID, &ProcessHandle::OpaqueID, &ProcessHandle::StartMarker}) {
    ProcessHandle missing = process;
    missing.*clear = "";
    EXPECT_TRUE(PopulationRunGeneration(missing).empty());
  }
}

// An envelope that SignPopulation accepts. The refusal test changes one field of it at a time, so
// each failure has a single cause.
ControlEnvelope populationEnvelope() {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 31;
  e.Kind = ControlFrameInstancePlayerCountObservation;
  e.HostID = "host-1";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 12;
  e.CumulativeACK = 3;
  e.CredentialEpoch = 2;
  e.SentAt = FromUnixMilli(1714557600123);
  return e;
}

TEST(SignPopulation, AppendsAnEd25519SignatureThatOpenSSLAccepts) {
  test::CliEd25519Key key;
  auto key_bytes = key.SeedAndPublic();
  ControlEnvelope e = populationEnvelope();
  // 16384 bytes is the largest report accepted; the refusal test shows 16385 failing.
  for (std::size_t size : {std::size_t(40), std::size_t(16384)}) {
    encoding::Bytes report(size, 0x5a);
    auto signed_report = SignPopulation(report, key_bytes, e);
    ASSERT_TRUE(signed_report) << signed_report.error().Message();
    // The 66 bytes are two leading bytes and a signature of 64, which is the 0x40 checked below.
    // For a report of 40 bytes the signature fills bytes 42 to 105.
    ASSERT_EQ(signed_report->size(), size + 66);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), signed_report->begin()));
    EXPECT_EQ((*signed_report)[size], 0x12);
    EXPECT_EQ((*signed_report)[size + 1], 0x40);
    encoding::ByteView signature = encoding::ByteView(*signed_report).subspan(size + 2);
    // The signed input is built from the report without its appended bytes, together with the
    // envelope, so a verifier must strip those 66 bytes first.
    auto input = nodeFrameSigningInput(report, e);
    EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), input, signature));
    // The signature is bound to the envelope.
    ControlEnvelope moved = e;
    moved.Sequence++;
    EXPECT_FALSE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(report, moved), signature));
  }
}

TEST(SignPopulation, RefusesWhatTheFrameCannotCarry) {
  test::CliEd25519Key key;
  auto key_bytes = key.SeedAndPublic();
  encoding::Bytes report(40, 1);
  // Insists on this particular error, so a failure for some other reason does not pass.
  auto invalid = [](const Result<encoding::Bytes>& r) { return !r && Is(r.error(), ErrInvalidControlFrame); };
  ControlEnvelope old_minor = populationEnvelope();
  old_minor.ProtocolMinor = 30;
  ControlEnvelope other_kind = populationEnvelope();
  other_kind.Kind = ControlFrameNodeHeartbeat;
  EXPECT_TRUE(invalid(SignPopulation(report, key_bytes, old_minor)));
  EXPECT_TRUE(invalid(SignPopulation(report, key_bytes, other_kind)));
  EXPECT_TRUE(invalid(SignPopulation(encoding::Bytes(16385, 1), key_bytes, populationEnvelope())));
  // Only the first 32 bytes of the key; a partial key is refused rather than completed.
  encoding::Bytes short_key(key_bytes.begin(), key_bytes.begin() + 32);
  EXPECT_TRUE(invalid(SignPopulation(report, short_key, populationEnvelope())));
}

// Carries the stage as a typed value and keeps the cause beneath it, because
// populationQueryFailure needs both: the stage for its name, the cause for its reason.
Error rconStage(std::string stage, Error cause) {
  return Error::Typed("game host rcon " + stage + " failed", RCONStageError{stage}, std::move(cause));
}

TEST(PopulationQueryFailure, NamesTheReasonAndTheStage) {
  struct Case {
    Error err;
    Error cause;
    std::string reason;
    std::string stage;
  };
  // An error with an RCON stage reports that stage with "RCON_" in front, and other failures
  // report GAME_QUERY. The separate cause can decide the reason: ErrUnavailable alone is
  // PLAYER_QUERY_FAILED, but with ErrDeadlineExceeded beside it the result is
  // PLAYER_QUERY_TIMEOUT.
  const Case cases[] = {
      {Error(), Error(), "FRESH", "COMPLETE"},
      {rconStage("AUTHENTICATE", ErrRCONAuthentication), Error(), "PLAYER_QUERY_AUTH_FAILED", "RCON_AUTHENTICATE"},
      {Wrap(playercount::ErrAuthentication, "palworld: %w"), Error(), "PLAYER_QUERY_AUTH_FAILED", "GAME_QUERY"},
      {rconStage("RESPONSE_READ", ErrIOTimeout), Error(), "PLAYER_QUERY_TIMEOUT", "RCON_RESPONSE_READ"},
      {playercount::ErrUnavailable, ErrDeadlineExceeded, "PLAYER_QUERY_TIMEOUT", "GAME_QUERY"},
      {ErrCanceled, Error(), "PLAYER_QUERY_CANCELLED", "GAME_QUERY"},
      {rconStage("RESPONSE_READ", ErrRCONProtocol), Error(), "PLAYER_QUERY_PROTOCOL_FAILED", "RCON_RESPONSE_READ"},
      {rconStage("CONNECT", Error::New("connection refused")), Error(), "PLAYER_QUERY_FAILED", "RCON_CONNECT"},
      {playercount::ErrUnavailable, Error(), "PLAYER_QUERY_FAILED", "GAME_QUERY"},
  };
  for (const Case& tc : cases) {
    PopulationFailure got = populationQueryFailure(tc.err, tc.cause);
    EXPECT_EQ(got.Reason, tc.reason) << (tc.err ? tc.err.Message() : "no error");
    EXPECT_EQ(got.Stage, tc.stage) << tc.reason;
  }
}

TEST(PopulationBackoff, DoublesToSixtySecondsAndEndsOnFreshOrANewRevision) {
  populationBackoff backoff;
  Time t0 = FromUnixMilli(1714557600000);
  EXPECT_FALSE(backoff.Skip("a", 3, t0));
  Time now = t0;
  // Each failure is recorded just as the previous wait ends, at 0, 15, 45 and 105 seconds after
  // t0. An attempt is skipped up to the last millisecond of a wait and allowed exactly at its end.
  for (Duration wait : {Duration(15s), Duration(30s), Duration(60s), Duration(60s)}) {
    backoff.Record("a", 3, false, now);
    EXPECT_TRUE(backoff.Skip("a", 3, now + wait - 1ms)) << wait.count();
    EXPECT_FALSE(backoff.Skip("a", 3, now + wait)) << wait.count();
    now += wait;
  }
  // Another desired revision is sampled at once, and its failures count anew.
  EXPECT_FALSE(backoff.Skip("a", 4, now));
  backoff.Record("a", 4, false, now);
  // Revision 4 waits 15 seconds after its first failure, not the 60 that revision 3 had reached.
  EXPECT_FALSE(backoff.Skip("a", 4, now + 15s));
  backoff.Record("a", 4, true, now);
  EXPECT_FALSE(backoff.Skip("a", 4, now));
  backoff.Record("b", 1, false, now);
  // Retain forgets the instances for which the predicate is false. Otherwise "b" would still be in
  // its first wait at this same moment.
  backoff.Retain([](std::string_view id) { return id != "b"; });
  EXPECT_FALSE(backoff.Skip("b", 1, now));
}

}  // namespace
}  // namespace qb::gamehost::population
