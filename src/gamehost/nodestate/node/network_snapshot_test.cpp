/*
 * Tests the snapshot rules first as plain functions and then through a journal whose identity is
 * bound to host-1. A Snap holds the values a test wants to vary, and make() turns it into a
 * consistent ACTIVE state that accept() hands to the journal. Tests then compare the returned
 * state or error with the raw rows. Rows are also altered directly, to reach checks that
 * well-formed calls would not. Steps within a test build on each other, since an accepted snapshot
 * moves the guard rows and a refused one does not.
 */
#include "gamehost/nodestate/node/network_snapshot.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::T0;

// The defaults describe a snapshot that the fixture's identity accepts, so a test names just what
// differs. Designated initializers must follow declaration order, so moving a member here breaks
// the tests that name it.
struct Snap {
  std::int64_t rev = 1;
  std::int64_t revocation = 0;
  int schema = 2;  // 0 leaves the member out
  std::int64_t version = 5;
  std::int64_t session = 1;
  std::int64_t epoch = 7;
  std::int64_t quota = 1;
  std::string cohort = "PAID_V1";
  std::string signature = "sig";
  std::string body = "\"peers\":[]";
  std::string host = "host-1";
  std::string room = "room-1";
  std::uint64_t credential_epoch = 1;
  Time stored = T0() + 1h;
};

// Equal inputs give equal bytes and so an equal digest, which the guard tests depend on. The
// snapshot revision, body and signature are not part of this text: two snapshots can differ in
// them and still carry the same configuration.
std::string configurationOf(const Snap& s) {
  std::string out = "{";
  if (s.schema != 0) out += "\"schema_version\":" + std::to_string(s.schema) + ",";
  out += "\"config_version\":" + std::to_string(s.version) +
         ",\"session_generation\":" + std::to_string(s.session) + ",\"schedule_epoch\":" + std::to_string(s.epoch) +
         ",\"network_policy\":{\"quota_revision\":" + std::to_string(s.quota) + ",\"cohort\":\"" + s.cohort + "\"}}";
  return out;
}

// The configuration and its digest are embedded in the document, so any change to the
// configuration changes the snapshot bytes too. Host, room, revocation, credential epoch and
// stored time go into the struct alone; two Snaps that differ just in those have identical
// documents.
NetworkSnapshotState make(const Snap& s) {
  const std::string config = configurationOf(s);
  const std::string digest = encoding::HexEncode(crypto::Sha256Sum(config));
  const std::string snapshot = "{\"revision\":" + std::to_string(s.rev) + "," + s.body +
                               ",\"configuration\":" + config + ",\"configuration_sha256\":\"" + digest +
                               "\",\"signature\":\"" + s.signature + "\"}";
  return NetworkSnapshotState{.HostID = s.host,
                              .NodeID = s.host,
                              .OwnerAccountID = "acct-1",
                              .InstallationIdentityDigest = std::string(64, 'a'),
                              .CredentialEpoch = s.credential_epoch,
                              .ServiceNodeID = "svc-1",
                              .RoomID = s.room,
                              .SnapshotRevision = s.rev,
                              .AuthorizationRevision = 0,
                              .RevocationRevision = s.revocation,
                              .State = "ACTIVE",
                              .IssuedAt = T0(),
                              .ExpiresAt = T0() + 24h,
                              .OwnerPresenceExpiresAt = T0() + 2h,
                              .ConfigurationJSON = encoding::ToBytes(config),
                              .ConfigurationSHA256Hex = digest,
                              .SigningKeyID = "key-1",
                              .SnapshotJSON = encoding::ToBytes(snapshot),
                              .StoredAt = s.stored};
}

Fingerprint fp(std::uint8_t b) {
  Fingerprint f;
  f.fill(b);
  return f;
}

// Each test starts with a REMOTE identity bound to host-1 and acct-1 at credential epoch 1, the
// values that make() uses by default.
class NetworkSnapshotTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    bindRemote("install-1", "host-1");
  }

  // Works in two steps: the identity is created under a node name of its own, then the credential
  // pair binds it to the host. Any kind other than REMOTE stops after the first step and stays
  // unbound.
  void bindRemote(const std::string& installation, const std::string& host, std::string kind = "REMOTE") {
    auto id = EnsureNodeIdentity(journal(), Background(),
                                 NodeIdentity{.Kind = kind,
                                              .InstallationID = installation,
                                              .NodeID = "node-" + installation,
                                              .AuthenticationSecretRef = "auth-" + installation,
                                              .SigningSecretRef = "sign-ref",
                                              .AgreementSecretRef = "agree-ref",
                                              .CreatedAt = T0()});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    if (kind != "REMOTE") return;
    auto bound = InstallRemoteCredentialPair(journal(), Background(),
                                             InstalledCredentialPair{.Kind = "REMOTE",
                                                                     .HostID = host,
                                                                     .NodeID = host,
                                                                     .OwnerAccountID = "acct-1",
                                                                     .CredentialEpoch = 1,
                                                                     .AuthenticationSecretRef = "auth-" + installation,
                                                                     .BundleJSON = {'{', '}'},
                                                                     .ControlFingerprint = fp(1),
                                                                     .TransferFingerprint = fp(2),
                                                                     .ControlEndpoint = "wss://c.example.com/v1",
                                                                     .TransferEndpoint = "wss://t.example.com/v1",
                                                                     .ExpiresAt = T0() + 24h,
                                                                     .InstalledAt = T0() + 1s});
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  }

  // Goes through make(), so the configuration digest fits. The overload below takes a finished
  // state, for tests that change fields Snap does not have.
  Result<NetworkSnapshotState> accept(const Snap& s) { return AcceptNetworkSnapshot(journal(), Background(), make(s)); }
  Result<NetworkSnapshotState> accept(const NetworkSnapshotState& s) {
    return AcceptNetworkSnapshot(journal(), Background(), s);
  }
  // A failed ASSERT leaves this helper but not the test that called it, so later failures in the
  // same test may merely follow from this one.
  void accepted(const Snap& s) {
    auto got = accept(s);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }
  // Reads the column directly, without the checks that CurrentNetworkSnapshot applies.
  std::int64_t storedRevision() { return Scalar<std::int64_t>("SELECT snapshot_revision FROM network_snapshot_state"); }
};

// Each case starts from a valid ACTIVE state and changes it. The rules common to both states are
// tested first, so the expected message also tells which group of rules refused.
TEST(NetworkSnapshotForm, Rules) {
  const std::string common = "game host command is invalid: network snapshot state is invalid";
  const std::string active = "game host command is invalid: active network snapshot state is invalid";
  const std::string revoked = "game host command is invalid: revoked network snapshot state is invalid";
  // All of these changes are needed together for a valid REVOKED state. The cases below apply them
  // and then spoil one.
  const auto revoke = [](NetworkSnapshotState& s) {
    s.State = "REVOKED";
    s.RevocationRevision = 1;
    s.ExpiresAt = s.IssuedAt;
    s.ConfigurationJSON.clear();
    s.ConfigurationSHA256Hex.clear();
  };
  struct Case {
    const char* name;
    std::function<void(NetworkSnapshotState&)> mutate;
    std::string message;  // empty: valid
  };
  // Sizes sit one past their limits, 65 and 1,048,577 bytes. In the 400 microsecond case both
  // times are cut to the same millisecond, so the expiry no longer lies after the issue time.
  const Case cases[] = {
      {"valid active", [](NetworkSnapshotState&) {}, ""},
      {"valid revoked", revoke, ""},
      {"revoked at revocation 0",
       [&](NetworkSnapshotState& s) {
         revoke(s);
         // Zero passes the common rules, which refuse negative revisions, and fails on the REVOKED
         // rule.
         s.RevocationRevision = 0;
       },
       revoked},
      {"revoked expiring a millisecond late",
       [&](NetworkSnapshotState& s) {
         revoke(s);
         // A whole millisecond survives the cut, so the two times really differ.
         s.ExpiresAt = s.IssuedAt + 1ms;
       },
       revoked},
      {"revoked with a configuration",
       [&](NetworkSnapshotState& s) {
         revoke(s);
         // The configuration itself stays empty; a digest on its own is enough to fail.
         s.ConfigurationSHA256Hex = std::string(64, 'b');
       },
       revoked},
      {"upper-case configuration digest",
       [](NetworkSnapshotState& s) {
         // Digits are unchanged by toupper, so this case relies on the digest containing at least
         // one letter.
         for (auto& c : s.ConfigurationSHA256Hex) c = static_cast<char>(std::toupper(c));
       },
       active},
      {"active expiring within the issue millisecond",
       [](NetworkSnapshotState& s) { s.ExpiresAt = s.IssuedAt + 400us; }, active},
      {"signing key of 65 bytes", [](NetworkSnapshotState& s) { s.SigningKeyID.assign(65, 'k'); }, common},
      {"snapshot of 1,048,577 bytes", [](NetworkSnapshotState& s) { s.SnapshotJSON.assign(1048577, ' '); }, common},
      {"node differs from host", [](NetworkSnapshotState& s) { s.NodeID = "host-2"; }, common},
      {"installation digest upper case",
       [](NetworkSnapshotState& s) { s.InstallationIdentityDigest = std::string(64, 'A'); }, common},
      {"credential epoch 0", [](NetworkSnapshotState& s) { s.CredentialEpoch = 0; }, common},
      {"unknown state", [](NetworkSnapshotState& s) { s.State = "active"; }, common},
  };
  for (const auto& c : cases) {
    auto s = make(Snap{});
    c.mutate(s);
    Error err = validateNetworkSnapshotState(s);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // The whole text is compared, prefix included, and the wrapped error is checked separately
      // because callers test for it with Is.
      EXPECT_EQ(err.Message(), c.message) << c.name;
      EXPECT_TRUE(Is(err, ErrInvalidCommand)) << c.name;
    }
  }
}

TEST(NetworkSnapshotGuardRules, ConfigurationVersionAndPolicyProgress) {
  struct VersionCase {
    std::string config;
    std::int64_t format, version;
    bool rollback;
  };
  // The version matters once the format is a guarded one. Format 1 with version 0 gives (0, 0),
  // while format 2 with version 0 is a rollback, and so is format 4 whatever its version.
  const VersionCase versions[] = {
      {R"({"schema_version":2,"config_version":5})", 2, 5, false},
      {R"({"schema_version":3,"config_version":1})", 3, 1, false},
      {R"({"schema_version":1,"config_version":0})", 0, 0, false},
      {R"({"config_version":9})", 0, 0, false},
      {R"({"schema_version":4,"config_version":5})", 0, 0, true},
      {R"({"schema_version":2,"config_version":0})", 0, 0, true},
  };
  for (const auto& c : versions) {
    // The remaining fields keep their defaults. This state would fail the form rules, which are
    // not applied here.
    NetworkSnapshotState s;
    s.State = "ACTIVE";
    s.ConfigurationJSON = encoding::ToBytes(c.config);
    auto got = networkConfigurationVersion(s);
    if (c.rollback) {
      ASSERT_FALSE(got.has_value()) << c.config;
      EXPECT_EQ(got.error(), ErrNetworkRollback) << c.config;
    } else {
      ASSERT_TRUE(got.has_value()) << c.config;
      EXPECT_EQ(*got, std::make_pair(c.format, c.version)) << c.config;
    }
  }
  NetworkSnapshotState garbled;
  garbled.State = "ACTIVE";
  // Well-formed JSON, but an array where an object is expected. The test asks for an error without
  // fixing which one.
  garbled.ConfigurationJSON = encoding::ToBytes("[1]");
  EXPECT_FALSE(networkConfigurationVersion(garbled).has_value());

  // Wraps the configuration in an outer object, because the policy comparison takes whole snapshot
  // documents. An empty cohort leaves the member out.
  const auto doc = [](int session, int epoch, int quota, std::string cohort) {
    return "{\"configuration\":{\"session_generation\":" + std::to_string(session) +
           ",\"schedule_epoch\":" + std::to_string(epoch) + ",\"network_policy\":{\"quota_revision\":" +
           std::to_string(quota) + (cohort.empty() ? "" : ",\"cohort\":\"" + cohort + "\"") + "}}}";
  };
  struct PolicyCase {
    const char* name;
    std::string previous, incoming;
    bool progresses;
  };
  // Schedule epoch 0 is accepted after 7, although 6 after 7 is a step back. The cohort rule works
  // one way: FREE_V1 may not turn into PAID_V1 or disappear, while PAID_V1 may become FREE_V1.
  const PolicyCase policies[] = {
      {"equal", doc(1, 7, 1, "X"), doc(1, 7, 1, "X"), true},
      {"epoch 0 after 7", doc(1, 7, 1, "X"), doc(1, 0, 1, "X"), true},
      {"epoch 6 after 7", doc(1, 7, 1, "X"), doc(1, 6, 1, "X"), false},
      {"session back", doc(2, 7, 1, "X"), doc(1, 7, 1, "X"), false},
      {"quota back", doc(1, 7, 2, "X"), doc(1, 7, 1, "X"), false},
      {"free to paid", doc(1, 7, 1, "FREE_V1"), doc(1, 7, 1, "PAID_V1"), false},
      {"free to none", doc(1, 7, 1, "FREE_V1"), doc(1, 7, 1, ""), false},
      {"paid to free", doc(1, 7, 1, "PAID_V1"), doc(1, 7, 1, "FREE_V1"), true},
      {"undecodable", "{", doc(1, 7, 1, "X"), false},
  };
  for (const auto& c : policies) {
    EXPECT_EQ(networkPolicyProgresses(c.previous, c.incoming), c.progresses) << c.name;
  }
}

TEST_F(NetworkSnapshotTest, AcceptStoresAndReplays) {
  EXPECT_EQ(CurrentNetworkSnapshot(journal(), Background()).error(), ErrRecordNotFound);
  Snap s;
  // The extra 700 microseconds must be gone from the returned state, not just from the row.
  s.stored = T0() + 1h + 700us;
  auto first = accept(s);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->StoredAt, T0() + 1h);
  auto current = CurrentNetworkSnapshot(journal(), Background());
  ASSERT_TRUE(current.has_value()) << current.error().Message();
  // What acceptance returns has to equal what a later read builds from the row, field by field.
  EXPECT_EQ(*current, *first);

  // The same snapshot again returns the stored state with its stored time.
  s.stored = T0() + 5h;
  // The stored time is not part of the document, so the bytes are the same as before and this
  // counts as a repeat.
  auto again = accept(s);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->StoredAt, T0() + 1h);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT stored_at FROM network_snapshot_state"), UnixMilli(T0() + 1h));

  // A newer snapshot with an earlier stored time keeps the stored time.
  Snap next;
  // The configuration is unchanged at version 5 with the same digest, so the guard lets the new
  // revision through.
  next.rev = 2;
  next.stored = T0();
  auto newer = accept(next);
  ASSERT_TRUE(newer.has_value()) << newer.error().Message();
  EXPECT_EQ(newer->StoredAt, T0() + 1h);
  EXPECT_EQ(storedRevision(), 2);
}

TEST_F(NetworkSnapshotTest, DamagedRowsReadAsCorrupt) {
  accepted(Snap{});
  // The replacement has the length of a SHA-256 digest, so the row fails on the comparison with
  // the document and not on its size.
  Tamper("UPDATE network_snapshot_state SET snapshot_sha256 = zeroblob(32)");
  EXPECT_EQ(CurrentNetworkSnapshot(journal(), Background()).error(), ErrJournalCorrupt);
  // A damaged row blocks acceptance too.
  Snap next;
  next.rev = 2;
  // Revision 2 is acceptable in itself. It fails because the stored row has to be read for
  // comparison, and a corrupt row is not treated as an absent one.
  EXPECT_EQ(accept(next).error(), ErrJournalCorrupt);
  // Removes the snapshot row but not the guard rows, so the next snapshot takes a revision above
  // those used so far.
  Tamper("DELETE FROM network_snapshot_state");
  accepted(Snap{.rev = 3});
  // Sixty-four times c is a well-formed digest and passes the form rules. Recomputing the hash of
  // the configuration is what exposes it.
  Tamper("UPDATE network_snapshot_state SET configuration_sha256 = '" + std::string(64, 'c') + "'");
  EXPECT_EQ(CurrentNetworkSnapshot(journal(), Background()).error(), ErrJournalCorrupt);
}

TEST_F(NetworkSnapshotTest, FormatUpgradeOfTheSameRevision) {
  // Both snapshots carry revision 4 with different bytes, which would be refused as changed
  // content if the second were not recognised as a format upgrade.
  accepted(Snap{.rev = 4, .schema = 2, .signature = "sig-2"});
  // Re-issued in format 3, identical apart from the configuration, its
  // digest and the signature.
  accepted(Snap{.rev = 4, .schema = 3, .signature = "sig-3"});
  EXPECT_EQ(Scalar<std::int64_t>("SELECT schema_version FROM network_configuration_format"), 3);

  // Back to format 2, or another format 3 document at that revision: the
  // watermark refuses first.
  auto down = accept(Snap{.rev = 4, .schema = 2, .signature = "sig-2"});
  ASSERT_FALSE(down.has_value());
  // The bare error is expected here. The stored-row comparison would have returned a wrapped one
  // with the text about changed content.
  EXPECT_EQ(down.error(), ErrNetworkRollback);
  auto other = accept(Snap{.rev = 4, .schema = 3, .signature = "sig-4"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ErrNetworkRollback);
  // Differs from the accepted format 3 document in its body alone, signature included, and is
  // still refused.
  auto body = accept(Snap{.rev = 4, .schema = 3, .signature = "sig-3", .body = "\"peers\":[1]"});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), ErrNetworkRollback);
}

TEST_F(NetworkSnapshotTest, ChangedContentIsReportedWhenTheWatermarkHoldsAnotherRevision) {
  accepted(Snap{.rev = 4});
  // The watermark has moved to another host's higher revision, so only the
  // stored state sees the change at revision 4.
  Tamper("UPDATE network_snapshot_watermark SET host_id = 'host-9'");
  // The configuration is the same and in the same format, so neither the configuration guard nor
  // the upgrade rule applies. The signature makes the bytes differ.
  auto got = accept(Snap{.rev = 4, .signature = "sig-other"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "game host network snapshot rollback rejected: snapshot revision 4 changed content");
  // Depends on the refusal above having been rolled back. Had it moved the watermark to host-1 at
  // revision 4, the guard would refuse revision 3 first, with the bare error.
  auto lower = accept(Snap{.rev = 3});
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Message(),
            "game host network snapshot rollback rejected: snapshot revision regressed from 4 to 3");
}

TEST_F(NetworkSnapshotTest, RevisionAndRevocationNeverGoBack) {
  accepted(Snap{.rev = 5, .revocation = 2});
  // The snapshot revision moves forward, from 5 to 6, so the drop in revocation from 2 to 1 is the
  // sole reason for the refusal.
  auto lower_revocation = accept(Snap{.rev = 6, .revocation = 1});
  ASSERT_FALSE(lower_revocation.has_value());
  EXPECT_EQ(lower_revocation.error(), ErrNetworkRollback);
  auto lower_revision = accept(Snap{.rev = 4, .revocation = 2});
  ASSERT_FALSE(lower_revision.has_value());
  EXPECT_EQ(lower_revision.error(), ErrNetworkRollback);
  EXPECT_EQ(storedRevision(), 5);
  // A refusal leaves the guard rows as they were.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT snapshot_revision FROM network_snapshot_watermark"), 5);

  // Revocation: the stored row becomes REVOKED without a configuration.
  auto revoked = make(Snap{.rev = 6, .revocation = 3});
  // make() builds ACTIVE states, so the revoked form is set by hand. Its revocation revision is
  // already 3 and thus meets the REVOKED rule.
  revoked.State = "REVOKED";
  revoked.ExpiresAt = revoked.IssuedAt;
  revoked.ConfigurationJSON.clear();
  revoked.ConfigurationSHA256Hex.clear();
  auto got = accept(revoked);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The column must be NULL and not an empty blob.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT configuration_json IS NULL FROM network_snapshot_state"), 1);
  EXPECT_EQ(CurrentNetworkSnapshot(journal(), Background())->State, "REVOKED");
}

TEST_F(NetworkSnapshotTest, ConfigurationGuard) {
  // Format 4 is refused; format 1 or none is stored without a guard row.
  auto four = accept(Snap{.rev = 1, .schema = 4});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error(), ErrNetworkRollback);
  // Revision 1 is still free, because the refused format 4 snapshot left no watermark behind.
  accepted(Snap{.rev = 1, .schema = 1});
  accepted(Snap{.rev = 2, .schema = 0});
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM network_configuration_guard"), 0);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM network_configuration_format"), 0);

  // The first snapshot in a guarded format; it sets version 5 and its digest as the mark for what
  // follows.
  accepted(Snap{.rev = 3, .schema = 2, .version = 5});
  // The same version with another digest, or a lower version, is refused.
  const std::string changed =
      "game host network snapshot rollback rejected: configuration version regressed or changed digest";
  // Another session generation changes the configuration text and with it the digest, while the
  // version stays at 5. The second attempt lowers the version to 4. Both are refused, so revision
  // 4 can be used again below.
  EXPECT_EQ(accept(Snap{.rev = 4, .schema = 2, .version = 5, .session = 2}).error().Message(), changed);
  EXPECT_EQ(accept(Snap{.rev = 4, .schema = 2, .version = 4}).error().Message(), changed);
  // The same version and digest in another snapshot document passes.
  accepted(Snap{.rev = 4, .schema = 2, .version = 5, .body = "\"peers\":[2]"});

  // Once format 3 was accepted, format 2 is a downgrade for any host or room.
  accepted(Snap{.rev = 5, .schema = 3, .version = 1});
  // Version 9 is higher and room-2 has no guard row yet, so nothing but the format stands against
  // this snapshot. The step to format 3 itself was allowed to start at version 1, although format
  // 2 had reached 5.
  EXPECT_EQ(accept(Snap{.rev = 6, .schema = 2, .version = 9, .room = "room-2"}).error().Message(),
            "game host network snapshot rollback rejected: configuration format downgraded");
}

TEST_F(NetworkSnapshotTest, FormatThreePolicyMustProgress) {
  accepted(Snap{.rev = 1, .schema = 3, .version = 1, .epoch = 7, .cohort = "FREE_V1"});
  // Revision and version both advance and the epoch is equal, which leaves the change of cohort
  // from FREE_V1 to PAID_V1 as the reason.
  auto paid = accept(Snap{.rev = 2, .schema = 3, .version = 2, .epoch = 7, .cohort = "PAID_V1"});
  ASSERT_FALSE(paid.has_value());
  EXPECT_EQ(paid.error(), ErrNetworkRollback);
  // Uses revision 2 and version 2 again after the refusal, and passes because epoch 0 is allowed
  // after 7.
  accepted(Snap{.rev = 2, .schema = 3, .version = 2, .epoch = 0, .cohort = "FREE_V1"});
  // The guard compares with the last accepted document (epoch 0 there).
  accepted(Snap{.rev = 3, .schema = 3, .version = 3, .epoch = 7, .cohort = "FREE_V1"});
  // The mark is now the document with epoch 7, so 6 falls behind it.
  auto back = accept(Snap{.rev = 4, .schema = 3, .version = 4, .epoch = 6, .cohort = "FREE_V1"});
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), ErrNetworkRollback);
  // Another room starts its own guard row.
  accepted(Snap{.rev = 4, .schema = 3, .version = 1, .epoch = 1, .cohort = "PAID_V1", .room = "room-2"});
  // In this room the cohort goes from PAID_V1 to FREE_V1, the direction that is allowed. Room-1's
  // FREE_V1 did not prevent room-2 from starting with PAID_V1.
  accepted(Snap{.rev = 5, .schema = 3, .version = 2, .epoch = 1, .cohort = "FREE_V1", .room = "room-2"});
}

TEST_F(NetworkSnapshotTest, IdentityMustBeTheBoundRemoteNode) {
  const std::string mismatch =
      "game host credential epoch is stale: network snapshot does not match the bound installation identity";
  // The identity is at epoch 1, so 3 is two ahead. The next snapshot, at epoch 2, is one ahead and
  // passes.
  EXPECT_EQ(accept(Snap{.credential_epoch = 3}).error().Message(), mismatch);
  accepted(Snap{.rev = 1, .credential_epoch = 2});
  EXPECT_EQ(accept(Snap{.rev = 2, .host = "host-2"}).error().Message(), mismatch);
  // The owner is not a member of Snap, so it is changed on the finished state. The form stays
  // valid and the identity comparison does the refusing.
  auto other_owner = make(Snap{.rev = 2});
  other_owner.OwnerAccountID = "acct-2";
  EXPECT_EQ(accept(other_owner).error().Message(), mismatch);

  // A new host (after a reset, which keeps the network rows) moves the
  // watermark without comparison.
  ASSERT_FALSE(ResetLocalInstallation(journal(), Background()));
  // After the reset there is no identity to compare with, and its not-found error is passed on
  // before the guard or the stored snapshot is looked at.
  EXPECT_EQ(accept(Snap{.rev = 2}).error(), ErrRecordNotFound);
  bindRemote("install-2", "host-2");
  // The snapshot row from host-1 is still there at revision 1 and is compared whatever its host,
  // so the new host's snapshot needs a revision that is not behind it.
  accepted(Snap{.rev = 2, .host = "host-2"});
  EXPECT_EQ(Scalar<std::string>("SELECT host_id FROM network_snapshot_watermark"), "host-2");

  ASSERT_FALSE(ResetLocalInstallation(journal(), Background()));
  bindRemote("install-3", "host-3", "LOCAL");  // unclaimed LOCAL identity
  // Host, form and revision would do; the identity is neither REMOTE nor bound.
  EXPECT_EQ(accept(Snap{.rev = 3, .host = "host-3"}).error().Message(), mismatch);
}

TEST_F(NetworkSnapshotTest, NetworkKeys) {
  // The 300 microseconds are there to show that the returned creation time is the cut one.
  NetworkKeyState key{.Purpose = "network", .SecretRef = "net-ref", .CreatedAt = T0() + 300us};
  key.PublicKeyX25519.fill(5);
  EXPECT_EQ(LoadNetworkKeyState(journal(), Background(), "network").error(), ErrRecordNotFound);
  auto first = EnsureNetworkKeyState(journal(), Background(), key);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->CreatedAt, T0());

  auto later = key;
  // A later creation time does not make the key a different one, and the first time is kept.
  later.CreatedAt = T0() + 1h;
  auto again = EnsureNetworkKeyState(journal(), Background(), later);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CreatedAt, T0());
  EXPECT_EQ(*LoadNetworkKeyState(journal(), Background(), "network"), *first);

  auto other_key = key;
  // One differing byte out of 32 is enough. The input is well formed, so the conflict with the
  // recorded key is reported as ErrJournalCorrupt and not as an invalid command.
  other_key.PublicKeyX25519[0] = 6;
  EXPECT_EQ(EnsureNetworkKeyState(journal(), Background(), other_key).error(), ErrJournalCorrupt);
  auto other_ref = key;
  other_ref.SecretRef = "net-ref-2";
  EXPECT_EQ(EnsureNetworkKeyState(journal(), Background(), other_ref).error(), ErrJournalCorrupt);

  const std::string invalid = "game host command is invalid: network key state is invalid";
  auto zero = key;
  // No disco key has been recorded, so the refusal must come from the form check and not from a
  // comparison with a row.
  zero.Purpose = "disco";
  zero.PublicKeyX25519.fill(0);
  EXPECT_EQ(EnsureNetworkKeyState(journal(), Background(), zero).error().Message(), invalid);
  auto upper = key;
  // Purposes are compared exactly, including case. The load below makes the same check with its
  // own message.
  upper.Purpose = "Network";
  EXPECT_EQ(EnsureNetworkKeyState(journal(), Background(), upper).error().Message(), invalid);
  EXPECT_EQ(LoadNetworkKeyState(journal(), Background(), "NETWORK").error().Message(),
            "game host command is invalid: network key purpose is invalid");

  // A one-byte blob, which the length check has to catch before the key is copied into its fixed
  // array.
  Tamper("UPDATE network_key_state SET public_key_x25519 = X'05'");
  EXPECT_EQ(LoadNetworkKeyState(journal(), Background(), "network").error(), ErrJournalCorrupt);
}

}  // namespace
}  // namespace qb::gamehost
