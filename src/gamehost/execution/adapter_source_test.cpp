/*
 * Drives AdapterSource over a scripted revision cache and an in-memory evidence cache, with
 * credentials and desired states put in place by the fixture. The scripted answers decide whether
 * the source loads again, and the cache's logs show how often, for what purpose and with what
 * evidence it did. Answers are used up in order, and one call to the source can take two of them.
 */
#include "gamehost/execution/adapter_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fs/fs.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/command/errors.h"
#include "gamehost/execution/execution_test_util.h"

namespace qb::gamehost::execution {
namespace {

using namespace testing;

// A cache that records each load's purpose and whether evidence was given,
// and answers from a script.
class ScriptedCache final : public AdapterRevisionCache {
 public:
  // Logs before it answers, so failed loads are counted too. With the script used up it reports
  // not found, the one failure that would send the source to a revision fetcher.
  Result<adapter::Loaded> Load(const Context&, std::string_view, const adapter::LoadOptions& options) override {
    purposes.push_back(options.Purpose);
    // The registry can be used without a null test because loadVerified sets at least the empty
    // one.
    const bool hasEvidence = options.Evidence->LookupReleaseEvidence("r1").has_value();
    evidence.push_back(hasEvidence);
    if (answers.empty()) return Fail(fs::ErrNotFound);
    Error next = answers.front();
    answers.erase(answers.begin());
    if (next) return Fail(next);
    return adapter::Loaded{};
  }
  std::vector<Error> answers;  // an empty Error: success
  std::vector<adapter::LoadPurpose> purposes;
  std::vector<bool> evidence;
};

class MemoryEvidence final : public AdapterEvidenceCache {
 public:
  Result<std::optional<adapter::RevisionEvidence>> Lookup(std::string_view) override { return stored; }
  // A refused store leaves stored as it was, so a later Lookup still finds nothing and the source
  // has to fetch again.
  Error Store(std::string_view, const adapter::RevisionEvidence& e) override {
    if (refuse) return Error::New("evidence store refused");
    stored = e;
    return {};
  }
  std::optional<adapter::RevisionEvidence> stored;
  bool refuse = false;
};

// The ID is the one ScriptedCache looks up, which is what turns its evidence log from false to
// true.
adapter::RevisionEvidence someEvidence() {
  adapter::RevisionEvidence e;
  e.ReleaseEvidenceID = "r1";
  e.ReleaseEvidence = {.GameID = "valheim", .PlatformIDs = {"ubuntu-amd64"}};
  return e;
}

class AdapterSourceTest : public AssemblyFixture {
 protected:
  std::unique_ptr<AdapterSource> source(AdapterSourceParts parts) {
    auto s = AdapterSource::New(journal_.get(), std::move(parts), env_.verifier, "0.1.111", platform::Current(), false,
                                clock_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  std::shared_ptr<ScriptedCache> cache_ = std::make_shared<ScriptedCache>();
  std::shared_ptr<MemoryEvidence> evidence_ = std::make_shared<MemoryEvidence>();
};

TEST_F(AdapterSourceTest, TheSignedDesiredStateNamesTheAdapterAndItsPurpose) {
  // With no fetcher and no evidence cache, a call that reaches the cache makes exactly one load.
  auto s = source({.Cache = cache_});
  // Not bound yet, and then bound without a desired state: no adapter.
  auto unbound = s->LoadForInstance(Background(), kHost, "inst-1");
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(Is(unbound.error(), ErrAdapterUnavailable)) << unbound.error().Message();
  installPair();
  EXPECT_TRUE(Is(s->LoadForInstance(Background(), kHost, "inst-1").error(), ErrAdapterUnavailable));
  // The host is compared before the desired state is read, so a foreign host is fenced although no
  // state has been saved yet.
  EXPECT_TRUE(Is(s->LoadForInstance(Background(), "host-b", "inst-1").error(), ErrControlFenced));

  saveState(5, DesiredStopped, std::nullopt);
  auto outside = s->LoadForInstance(Background(), kHost, "inst-2");
  ASSERT_FALSE(outside);
  // Several refusals share ErrAdapterUnavailable; the text tells this one apart.
  EXPECT_NE(outside.error().Message().find("instance is outside the signed desired state"), std::string::npos);

  // One success for each of the four loads below. After them the script is empty, which makes the
  // last load of this test fail as not found.
  cache_->answers = {Error{}, Error{}, Error{}, Error{}};
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForInstall(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForUpdate(Background(), kHost, "inst-1"));
  saveState(6, DesiredRunning, std::nullopt);
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  // While the state is stopped, the three calls give configure, create and start; once it is
  // running, LoadForInstance gives start as well.
  EXPECT_EQ(cache_->purposes, (std::vector<adapter::LoadPurpose>{adapter::PurposeConfigure, adapter::PurposeCreate,
                                                                 adapter::PurposeStart, adapter::PurposeStart}));

  // Neither cached nor fetchable: the cache's not-found, as unavailable.
  saveState(7, DesiredStopped, std::nullopt);
  auto missing = s->LoadForInstance(Background(), kHost, "inst-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrAdapterUnavailable));
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound));
}

TEST_F(AdapterSourceTest, MissingEvidenceIsFetchedOnceAndKeptBeforeTheSecondLoad) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  int fetches = 0;
  auto fetch = [&](const Context&, std::string_view) -> Result<adapter::RevisionEvidence> {
    ++fetches;
    return someEvidence();
  };

  // The store fails: the first failure stands and no second load runs.
  evidence_->refuse = true;
  // A single answer: a second load would get not found instead, and both the error check and the
  // load count below would show it.
  cache_->answers = {adapter::ErrManifestEvidence};
  auto s = source({.Cache = cache_, .Evidence = evidence_, .FetchEvidence = fetch});
  auto refused = s->LoadForInstance(Background(), kHost, "inst-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), adapter::ErrManifestEvidence));
  EXPECT_EQ(cache_->purposes.size(), 1u);

  // Stored: the second load has the registries; the next call takes them
  // from the cache and fetches nothing.
  evidence_->refuse = false;
  // The first two answers serve one call, its failed load and the reload with evidence; the third
  // serves the next call.
  cache_->answers = {adapter::ErrManifestEvidence, Error{}, Error{}};
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  // One fetch came from the refused round and one from the stored round; the last call added none.
  EXPECT_EQ(fetches, 2);
  // In order: the refused round's only load, the next call's first load, its reload with the
  // fetched evidence, and the last call's load with the cached evidence.
  EXPECT_EQ(cache_->evidence, (std::vector<bool>{false, false, true, true}));
}

}  // namespace
}  // namespace qb::gamehost::execution
