#include "gamehost/nodestate/node/trust_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;

trust::State sampleState() {
  trust::State s;
  s.Config.Version = 1;
  s.Config.Revision = 7;
  s.Config.ManifestRoots = {{"root-a", "AAAA"}};
  s.Config.HostCARoots = {{"ca-1", "BBBB"}};
  s.Config.ControlEndpoint = {"wss://control.example.com", "/v1/control"};
  s.Config.TransferEndpoint = {"wss://transfer.example.com", "/v1/transfer"};
  s.ConfigDigest.fill(1);
  s.ConfigChangedAt = Time(std::chrono::seconds(1704067200)) + 120ms;
  s.RetiredManifestRoots = std::map<std::string, bool>{{"old-b", true}, {"old-a", false}};
  s.RetiredCARoots = std::map<std::string, bool>{};
  s.ManifestRootBindings = std::map<std::string, std::string>{{"root-a", "AAAA"}};
  s.Manifests = std::map<std::string, trust::Watermark>{{"mods", {3, {}, {0x01, 0x02}}}, {"keys", {1, {}, {}}}};
  return s;
}

TEST(TrustStateDocument, WritesMembersInFieldOrderWithSortedMapsAndNulls) {
  trust::State s;
  s.ConfigDigest[0] = 255;
  s.ConfigChangedAt = Time(std::chrono::seconds(1704067200)) + 120ms;
  s.RetiredManifestRoots = std::map<std::string, bool>{{"b", true}, {"a", false}};
  s.RetiredCARoots = std::map<std::string, bool>{};
  s.Manifests = std::map<std::string, trust::Watermark>{{"p", {2, {}, {0xFF}}}, {"o", {1, {}, {}}}};
  auto got = trust::MarshalState(s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::string zeros31;
  for (int i = 0; i < 31; ++i) zeros31 += ",0";
  const std::string digest = "[255" + zeros31 + "]";
  const std::string zero = "[0" + zeros31 + "]";
  EXPECT_EQ(*got,
            R"({"Config":{"version":0,"revision":0,"manifest_roots":null,"host_ca_roots":null,)"
            R"("control_endpoint":{"origin":"","path":""},"transfer_endpoint":{"origin":"","path":""}},)"
            R"("ConfigDigest":)" + digest +
                R"(,"ConfigChangedAt":"2024-01-01T00:00:00.12Z","RetiredManifestRoots":{"a":false,"b":true},)"
                R"("RetiredCARoots":{},"ManifestRootBindings":null,"CARootBindings":null,"KeyBindings":null,)"
                R"("KeyPurposes":null,"Manifests":{"o":{"Revision":1,"Digest":)" +
                zero + R"(,"Wire":null},"p":{"Revision":2,"Digest":)" + zero +
                R"(,"Wire":"/w=="}},"ModSources":null})");
}

TEST(TrustStateDocument, RoundTripsAndIgnoresUnknownMembers) {
  auto s = sampleState();
  auto text = trust::MarshalState(s);
  ASSERT_TRUE(text.has_value());
  auto back = trust::UnmarshalState(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
  // A map written as {} comes back made (the verifier tells it from null).
  ASSERT_TRUE(back->RetiredCARoots.has_value());
  EXPECT_FALSE(back->KeyBindings.has_value());

  auto extra = trust::UnmarshalState(R"({"Future":{"x":1},"Config":{"version":1,"revision":2}})");
  ASSERT_TRUE(extra.has_value()) << extra.error().Message();
  EXPECT_EQ(extra->Config.Revision, 2);
}

class TrustStoreTest : public JournalFixture {};

TEST_F(TrustStoreTest, FirstUpdateSeesEmptyStateAndStoresItsDigest) {
  bool saw_empty = false;
  Error err = Update(journal(), Background(), [&](trust::State& s) -> Error {
    saw_empty = s == trust::State{};
    s = sampleState();
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(saw_empty);

  auto json = Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state");
  auto digest = Scalar<encoding::Bytes>("SELECT state_sha256 FROM public_trust_state");
  auto want = crypto::Sha256Sum(json);
  EXPECT_EQ(digest, encoding::Bytes(want.begin(), want.end()));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state"), UnixMilli(clock_.Now()));

  auto read = TrustState(journal(), Background());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, sampleState());

  // The next update sees what the last one committed.
  trust::State seen;
  ASSERT_FALSE(Update(journal(), Background(), [&](trust::State& s) -> Error {
    seen = s;
    return {};
  }));
  EXPECT_EQ(seen, sampleState());
}

TEST_F(TrustStoreTest, FailingChangeWritesNothing) {
  ASSERT_FALSE(Update(journal(), Background(), [](trust::State& s) -> Error {
    s = sampleState();
    return {};
  }));
  const auto before = Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state");
  const auto at = Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state");
  clock_.Advance(5s);
  const Error refusal = Error::New("refused");
  Error err = Update(journal(), Background(), [&](trust::State& s) -> Error {
    s.Config.Revision = 99;
    return refusal;
  });
  EXPECT_EQ(err, refusal);
  EXPECT_EQ(Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state"), before);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state"), at);

  // A read hands over the committed state, passes the reader's error back
  // and writes nothing: the row's time stays.
  trust::State seen;
  ASSERT_FALSE(Read(journal(), Background(), [&](const trust::State& s) -> Error {
    seen = s;
    return {};
  }));
  EXPECT_EQ(seen, sampleState());
  EXPECT_EQ(Read(journal(), Background(), [&](const trust::State&) -> Error { return refusal; }), refusal);
  EXPECT_EQ(Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state"), before);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state"), at);

  // An unchanged state still moves the row's time.
  ASSERT_FALSE(Update(journal(), Background(), [](trust::State&) -> Error { return {}; }));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state"), at + 5000);
}

// A build before the change record rewrites the state without it, as it
// read it, at each start (a downgrade): the next read of this build finds
// the record of that very stamp again. Once such a build changed the
// configuration itself (another stamp and digest), nothing is made up: the
// record stays absent.
TEST_F(TrustStoreTest, TheChangeRecordOutlivesARewriteByABuildWithoutIt) {
  // What such a build writes: the same state without the member, with its
  // own digest of the document.
  auto rewriteWithout = [&](trust::State s) {
    s.ConfigChangedFrom.reset();
    const std::string document = *trust::MarshalState(s);
    const auto digest = crypto::Sha256Sum(document);
    ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) -> Error {
      return db.Exec("UPDATE public_trust_state SET state_json = ?, state_sha256 = ? WHERE singleton_id = 1",
                     encoding::AsBytes(document), encoding::Bytes(digest.begin(), digest.end()));
    }));
  };
  struct row {
    const char* name;
    std::int64_t from;  // the revision the stored stamp's change came from
  };
  for (const row& r : {row{"the first start's stamp", 0}, row{"a change from revision 6", 6},
                       row{"a change from beyond the record's range", 5000}}) {
    SCOPED_TRACE(r.name);
    trust::State stored = sampleState();
    stored.ConfigChangedFrom = r.from;
    ASSERT_FALSE(Update(journal(), Background(), [&](trust::State& s) -> Error {
      s = stored;
      return {};
    }));
    rewriteWithout(stored);
    auto read = TrustState(journal(), Background());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->ConfigChangedFrom, std::min<std::int64_t>(r.from, 4095)) << "kept: a change or the first stamp";

    // That build's own change: a new stamp and configuration.
    trust::State changed = stored;
    changed.Config.Revision = 8;
    changed.ConfigDigest.fill(2);
    changed.ConfigChangedAt = stored.ConfigChangedAt + 1h;
    rewriteWithout(changed);
    read = TrustState(journal(), Background());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_FALSE(read->ConfigChangedFrom.has_value()) << "the record of another stamp is not taken for this one";
  }
}

TEST_F(TrustStoreTest, NothingStoredAndMissingChange) {
  auto read = TrustState(journal(), Background());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ErrRecordNotFound);
  EXPECT_EQ(Update(journal(), Background(), nullptr), ErrTrustStoreUnavailable);
  EXPECT_EQ(Read(journal(), Background(), nullptr), ErrTrustStoreUnavailable);
  // Before the first write a reader sees the empty state, and nothing is made.
  bool saw_empty = false;
  ASSERT_FALSE(Read(journal(), Background(), [&](const trust::State& s) -> Error {
    saw_empty = s == trust::State{};
    return {};
  }));
  EXPECT_TRUE(saw_empty);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM public_trust_state"), 0);
}

TEST_F(TrustStoreTest, DamagedRowBlocksReadsAndUpdates) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"digest of 31 bytes", "UPDATE public_trust_state SET state_sha256 = substr(state_sha256, 1, 31)"},
      {"json altered", "UPDATE public_trust_state SET state_json = CAST(replace(CAST(state_json AS TEXT), "
                       "'\"revision\":7', '\"revision\":8') AS BLOB)"},
      {"json undecodable",
       "UPDATE public_trust_state SET state_json = X'7B', state_sha256 = "
       "X'021FB596DB81E6D02BF3D2586EE3981FE519F275C0AC9CA76BBCF2EBB4097D96'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Update(journal(), Background(), [](trust::State& s) -> Error {
      s = sampleState();
      return {};
    }));
    Tamper(c.sql);
    auto read = TrustState(journal(), Background());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ErrJournalCorrupt);
    bool called = false;
    Error err = Update(journal(), Background(), [&](trust::State&) -> Error {
      called = true;
      return {};
    });
    EXPECT_EQ(err, ErrJournalCorrupt);
    EXPECT_FALSE(called);
    err = Read(journal(), Background(), [&](const trust::State&) -> Error {
      called = true;
      return {};
    });
    EXPECT_EQ(err, ErrJournalCorrupt);
    EXPECT_FALSE(called);
    Tamper("DELETE FROM public_trust_state");
  }
}

TEST_F(TrustStoreTest, ConcurrentUpdatesEachSeeTheLastCommit) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Error err = Update(journal(), Background(), [](trust::State& s) -> Error {
          ++s.Config.Revision;
          return {};
        });
        if (err) ++failures;
        if (!TrustState(journal(), Background()).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(TrustState(journal(), Background())->Config.Revision, kThreads * kEach);
}

}  // namespace
}  // namespace qb::gamehost
