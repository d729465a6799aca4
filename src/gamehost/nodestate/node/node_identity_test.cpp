#include "gamehost/nodestate/node/node_identity.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/node/credential_test_util.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::T0;

NodeIdentity candidate() {
  return NodeIdentity{.InstallationID = "install-1",
                      .NodeID = "node-1",
                      .AuthenticationSecretRef = "auth-ref-1",
                      .SigningSecretRef = "sign-ref",
                      .AgreementSecretRef = "agree-ref",
                      .CreatedAt = T0() + 1239us};
}

Fingerprint fp(std::uint8_t b) { return fixtures::FilledFingerprint(b); }

InstalledCredentialPair pair(std::uint64_t epoch = 1, std::string auth = "auth-ref-1") {
  return fixtures::LocalCredentialPair(epoch, std::move(auth));
}

class NodeIdentityTest : public JournalFixture {
 protected:
  NodeIdentity ensure(NodeIdentity c = candidate()) {
    auto got = EnsureNodeIdentity(journal(), Background(), c);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(NodeIdentity{});
  }
};

TEST_F(NodeIdentityTest, EnsureStoresUnclaimedAtMillisecondsAndReplays) {
  auto c = candidate();
  c.UpdatedAt = T0() + 1h;  // ignored
  auto first = ensure(c);
  EXPECT_EQ(first.Kind, "LOCAL");
  EXPECT_EQ(first.BindingState, "UNCLAIMED");
  EXPECT_EQ(first.CreatedAt, T0() + 1ms);
  EXPECT_EQ(first.UpdatedAt, T0() + 1ms);
  EXPECT_EQ(Scalar<std::string>("SELECT node_kind FROM node_identity"), "LOCAL");

  auto read = LoadNodeIdentity(journal(), Background());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, first);

  // The same candidate later returns the stored row with its stored times.
  auto again = candidate();
  again.CreatedAt = T0() + 5h;
  EXPECT_EQ(ensure(again), first);
}

TEST_F(NodeIdentityTest, EnsureRefusals) {
  struct Case {
    const char* name;
    void (*mutate)(NodeIdentity&);
    const char* message;
  };
  const std::string invalid = "game host command is invalid: node identity is invalid";
  const std::string claimed = "game host command is invalid: new node identity must be unclaimed";
  const Case cases[] = {
      {"bad installation id", [](NodeIdentity& c) { c.InstallationID = "-x"; }, "invalid"},
      {"empty agreement ref", [](NodeIdentity& c) { c.AgreementSecretRef.clear(); }, "invalid"},
      {"zero creation time", [](NodeIdentity& c) { c.CreatedAt = Time{}; }, "invalid"},
      {"creation below a millisecond", [](NodeIdentity& c) { c.CreatedAt = Time{} + 900us; }, "invalid"},
      {"host id", [](NodeIdentity& c) { c.HostID = "host-1"; }, "claimed"},
      {"owner", [](NodeIdentity& c) { c.OwnerAccountID = "acct"; }, "claimed"},
      {"epoch", [](NodeIdentity& c) { c.CredentialEpoch = 1; }, "claimed"},
      {"bound state", [](NodeIdentity& c) { c.BindingState = "BOUND"; }, "claimed"},
      {"unknown kind", [](NodeIdentity& c) { c.Kind = "local"; }, "claimed"},
  };
  for (const auto& c : cases) {
    auto id = candidate();
    c.mutate(id);
    auto got = EnsureNodeIdentity(journal(), Background(), id);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidCommand)) << c.name;
    EXPECT_EQ(got.error().Message(), std::string(c.message) == "invalid" ? invalid : claimed) << c.name;
  }
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM node_identity"), 0);

  auto remote = candidate();
  remote.Kind = "REMOTE";
  remote.BindingState = "UNCLAIMED";
  EXPECT_EQ(ensure(remote).Kind, "REMOTE");
}

TEST_F(NodeIdentityTest, EnsureRefusesAnotherIdentityAlsoAfterBinding) {
  ensure();
  for (auto mutate : std::initializer_list<void (*)(NodeIdentity&)>{
           [](NodeIdentity& c) { c.InstallationID = "install-2"; },
           [](NodeIdentity& c) { c.NodeID = "node-2"; },
           [](NodeIdentity& c) { c.SigningSecretRef = "sign-2"; },
           [](NodeIdentity& c) { c.Kind = "REMOTE"; },
       }) {
    auto c = candidate();
    mutate(c);
    auto got = EnsureNodeIdentity(journal(), Background(), c);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrSequenceConflict));
    EXPECT_EQ(got.error().Message(),
              "game host command sequence conflicts with journal: installation identity already exists");
  }
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pair()).has_value());
  // The bound row's node ID is now its host ID, so the first candidate no
  // longer matches it.
  auto got = EnsureNodeIdentity(journal(), Background(), candidate());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrSequenceConflict));
}

TEST_F(NodeIdentityTest, InstallBindsTheIdentityAndReplaysTheSamePair) {
  const auto created = ensure();
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background()).error(), ErrRecordNotFound);

  auto bound = InstallLocalCredentialPair(journal(), Background(), pair());
  ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  EXPECT_EQ(bound->BindingState, "BOUND");
  EXPECT_EQ(bound->HostID, "host-1");
  EXPECT_EQ(bound->NodeID, "host-1");
  EXPECT_EQ(bound->OwnerProfileID, "prof-1");
  EXPECT_EQ(bound->CredentialEpoch, 1u);
  EXPECT_EQ(bound->UpdatedAt, T0() + 1s);
  EXPECT_EQ(bound->CreatedAt, created.CreatedAt);
  EXPECT_EQ(bound->InstallationID, created.InstallationID);
  EXPECT_EQ(*LoadNodeIdentity(journal(), Background()), *bound);

  auto stored = LoadInstalledCredentialPair(journal(), Background());
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  auto want = pair();
  want.InstalledAt = T0() + 1s;
  EXPECT_EQ(*stored, want);

  // The same pair with a later install time is a replay.
  auto later = pair();
  later.InstalledAt = T0() + 2h;
  auto replay = InstallLocalCredentialPair(journal(), Background(), later);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  EXPECT_EQ(*replay, *bound);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT installed_at FROM installed_credential_pair"), UnixMilli(T0() + 1s));

  // Differing only in the expiry by a millisecond is another pair.
  auto other = pair();
  other.InstalledAt = T0() + 2h;
  other.ExpiresAt += 1ms;
  auto refused = InstallLocalCredentialPair(journal(), Background(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "game host credential epoch is stale: credential epoch is already bound to another pair");
  // ... while a sub-millisecond difference is the same stored pair.
  other.ExpiresAt = pair().ExpiresAt + 300us;
  EXPECT_TRUE(InstallLocalCredentialPair(journal(), Background(), other).has_value());

  // A higher epoch for the same host and owner moves the binding on.
  auto next = pair(2, "auth-ref-2");
  next.InstalledAt = T0() + 3h;
  next.ControlFingerprint = fp(3);
  auto advanced = InstallLocalCredentialPair(journal(), Background(), next);
  ASSERT_TRUE(advanced.has_value()) << advanced.error().Message();
  EXPECT_EQ(advanced->CredentialEpoch, 2u);
  EXPECT_EQ(advanced->AuthenticationSecretRef, "auth-ref-2");
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background())->ControlFingerprint, fp(3));
}

TEST_F(NodeIdentityTest, InstallRefusals) {
  ensure();
  const std::string invalid = "game host command is invalid: node credential pair is invalid";
  const std::string cannot = "game host credential epoch is stale: node credential pair cannot replace current identity";
  struct Case {
    const char* name;
    void (*mutate)(InstalledCredentialPair&);
    std::string message;
  };
  const Case cases[] = {
      {"node id differs", [](InstalledCredentialPair& p) { p.NodeID = "host-2"; }, invalid},
      {"fingerprints equal", [](InstalledCredentialPair& p) { p.TransferFingerprint = p.ControlFingerprint; },
       invalid},
      {"zero fingerprint", [](InstalledCredentialPair& p) { p.ControlFingerprint = fp(0); }, invalid},
      {"expiry at install time", [](InstalledCredentialPair& p) { p.ExpiresAt = p.InstalledAt; }, invalid},
      {"expiry within the install millisecond",
       [](InstalledCredentialPair& p) { p.ExpiresAt = T0() + 1s + 900us; }, invalid},
      {"epoch 0", [](InstalledCredentialPair& p) { p.CredentialEpoch = 0; }, invalid},
      {"empty bundle", [](InstalledCredentialPair& p) { p.BundleJSON.clear(); }, invalid},
      {"no endpoint", [](InstalledCredentialPair& p) { p.TransferEndpoint.clear(); }, invalid},
      {"epoch 2 onto unclaimed", [](InstalledCredentialPair& p) { p.CredentialEpoch = 2; }, cannot},
      {"other key onto unclaimed", [](InstalledCredentialPair& p) { p.AuthenticationSecretRef = "auth-x"; }, cannot},
      {"installed before the identity", [](InstalledCredentialPair& p) { p.InstalledAt = T0(); }, cannot},
  };
  for (const auto& c : cases) {
    auto p = pair();
    c.mutate(p);
    auto got = InstallLocalCredentialPair(journal(), Background(), p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }

  auto remote = pair();
  remote.Kind = "REMOTE";
  remote.OwnerProfileID.clear();
  EXPECT_EQ(InstallLocalCredentialPair(journal(), Background(), remote).error(), ErrInvalidCommand);
  EXPECT_EQ(InstallRemoteCredentialPair(journal(), Background(), pair()).error(), ErrInvalidCommand);
  auto remote_with_profile = remote;
  remote_with_profile.OwnerProfileID = "prof-1";
  EXPECT_EQ(InstallRemoteCredentialPair(journal(), Background(), remote_with_profile).error(), ErrInvalidCommand);
  // A REMOTE pair of the right form still cannot bind a LOCAL identity.
  EXPECT_EQ(InstallRemoteCredentialPair(journal(), Background(), remote).error().Message(), cannot);

  // Once bound: another host, another owner or a lower epoch is refused.
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pair(1)).has_value());
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pair(3, "auth-3")).has_value());
  auto other_host = pair(4, "auth-4");
  other_host.HostID = other_host.NodeID = "host-2";
  auto other_owner = pair(4, "auth-4");
  other_owner.OwnerProfileID = "prof-2";
  for (const auto& p : {other_host, other_owner, pair(2, "auth-2")}) {
    auto got = InstallLocalCredentialPair(journal(), Background(), p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), cannot);
  }
  EXPECT_EQ(LoadNodeIdentity(journal(), Background())->CredentialEpoch, 3u);

  EXPECT_EQ(BindLocalHost(journal(), Background(), "host-1", "host-1", 1).error().Message(),
            "game host credential epoch is stale: complete credential pair is required");
}

TEST_F(NodeIdentityTest, DamagedRowsReadAsCorrupt) {
  ensure();
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pair()).has_value());
  Tamper("UPDATE installed_credential_pair SET bundle_json = X'7B7D20'");
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background()).error(), ErrJournalCorrupt);
  Tamper("UPDATE installed_credential_pair SET bundle_json = X'7B7D', control_fingerprint = X'01'");
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background()).error(), ErrJournalCorrupt);

  Tamper("UPDATE node_identity SET updated_at = created_at - 1");
  EXPECT_EQ(LoadNodeIdentity(journal(), Background()).error(), ErrJournalCorrupt);
  Tamper("UPDATE node_identity SET updated_at = created_at, node_id = 'node-1'");
  EXPECT_EQ(LoadNodeIdentity(journal(), Background()).error(), ErrJournalCorrupt);
}

TEST_F(NodeIdentityTest, ResetClearsAllButPreservedTables) {
  ensure();
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pair()).has_value());
  Tamper(R"sql(
    CREATE TABLE "odd""name" (x INTEGER);
    INSERT INTO "odd""name" VALUES (1);
    INSERT INTO host_watermarks(host_id) VALUES ('host-1');
    INSERT INTO network_tunnel_port_state VALUES (1, 41850, 1, 1);
    INSERT INTO network_key_state VALUES ('network', 'ref', zeroblob(32), 1);
    INSERT INTO public_trust_state VALUES (1, X'7B7D', zeroblob(32), 1);
  )sql");
  const auto ledger = Scalar<std::int64_t>("SELECT COUNT(*) FROM gamehost_schema_migrations");

  Error err = ResetLocalInstallation(journal(), Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(LoadNodeIdentity(journal(), Background()).error(), ErrRecordNotFound);
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background()).error(), ErrRecordNotFound);
  for (const char* table : {"\"odd\"\"name\"", "host_watermarks", "network_tunnel_port_state"}) {
    EXPECT_EQ(Scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM network_key_state"), 1);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM public_trust_state"), 1);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM gamehost_schema_migrations"), ledger);

  // A fresh identity can be created afterwards.
  auto fresh = candidate();
  fresh.InstallationID = "install-2";
  EXPECT_EQ(ensure(fresh).InstallationID, "install-2");
}

TEST_F(NodeIdentityTest, ResetRefusesCyclicTablesAndKeepsEverything) {
  ensure();
  Tamper(R"sql(
    CREATE TABLE cycle_a (id INTEGER PRIMARY KEY, b INTEGER REFERENCES cycle_b(id));
    CREATE TABLE cycle_b (id INTEGER PRIMARY KEY, a INTEGER REFERENCES cycle_a(id));
  )sql");
  Error err = ResetLocalInstallation(journal(), Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "game host journal reset table dependencies form a cycle");
  EXPECT_TRUE(LoadNodeIdentity(journal(), Background()).has_value());
}

TEST_F(NodeIdentityTest, DeleteOrderPutsChildrenFirstInCatalogueOrder) {
  Tamper(R"sql(
    CREATE TABLE o_parent (id INTEGER PRIMARY KEY);
    CREATE TABLE o_child (id INTEGER PRIMARY KEY, p INTEGER REFERENCES o_parent(id), s INTEGER REFERENCES o_child(id));
    CREATE TABLE o_free (id INTEGER PRIMARY KEY, k INTEGER REFERENCES node_update_state(singleton_id));
  )sql");
  auto order = journal().With(Background(), [](RuntimeStatement& db) {
    return journalResetDeleteOrder(db, {"o_parent", "o_free", "o_child"});
  });
  ASSERT_TRUE(order.has_value()) << order.error().Message();
  // A parent later in the same pass follows its child in that pass; the
  // self-reference and the reference to a table outside the list are ignored.
  EXPECT_EQ(*order, (std::vector<std::string>{"o_free", "o_child", "o_parent"}));
}

}  // namespace
}  // namespace qb::gamehost
