#include "base/sync/mutex.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/core/native_mod_tools_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/chan/signal.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/execution/execution_test_util.h"

namespace qb::gamehost::execution {
namespace {

using testutil::AssemblyFixture;

// A cache that records each load's purpose and whether evidence was given,
// and answers from a script.
class ScriptedCache final : public AdapterRevisionCache {
 public:
  Result<adapter::Loaded> Load(const Context&, std::string_view, const adapter::LoadOptions& options) override {
    purposes.push_back(options.Purpose);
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
  Error Store(std::string_view, const adapter::RevisionEvidence& e) override {
    if (refuse) return Error::New("evidence store refused");
    stored = e;
    return {};
  }
  std::optional<adapter::RevisionEvidence> stored;
  bool refuse = false;
};

adapter::RevisionEvidence someEvidence() {
  adapter::RevisionEvidence e;
  e.ReleaseEvidenceID = "r1";
  e.ReleaseEvidence = {.GameID = "valheim", .PlatformIDs = {"ubuntu-amd64"}};
  return e;
}

class AdapterSourceTest : public AssemblyFixture {
 protected:
  std::unique_ptr<AdapterSource> source(AdapterSourceParts parts) {
    auto s = AdapterSource::New(*journal_, std::move(parts), env_.verifier, "0.1.111", hostplatform::Current(), false,
                                clock_, nativeModTools_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }
  std::shared_ptr<ScriptedCache> cache_ = std::make_shared<ScriptedCache>();
  std::shared_ptr<MemoryEvidence> evidence_ = std::make_shared<MemoryEvidence>();
  std::shared_ptr<NativeModToolsSlot> nativeModTools_ = std::make_shared<NativeModToolsSlot>();
};

// Native mod tools that answer with a planted error and can hold the first
// call made while hold is set until the test releases it.
class HeldNativeModTools final : public NativeModTools {
 public:
  Error PrepareNativeModInstaller(const Context&, std::string_view instance_id, const fs::Dir&,
                                  const runtime::InstancePaths&, const adapter::Loaded&, bool enabled) override {
    calls.emplace_back(instance_id);
    installerOn = enabled;
    if (hold.exchange(false)) {
      entered.Close();
      release.Wait();
      finished = true;
    }
    return answer;
  }
  Error answer = Error::New("the deploy road's tools answered");
  std::atomic<bool> hold{false};
  sync::Signal entered;
  sync::Signal release;
  std::atomic<bool> finished{false};
  std::vector<std::string> calls;
  bool installerOn = false;
};

// Native mod tools whose call stands, like one inside a tool package
// download, until its context ends, and then answers with why it ended.
class DownloadingNativeModTools final : public NativeModTools {
 public:
  Error PrepareNativeModInstaller(const Context& ctx, std::string_view, const fs::Dir&,
                                  const runtime::InstancePaths&, const adapter::Loaded&, bool) override {
    entered.Close();
    ctx.Done().Wait();
    return Errorf("fetch the tool package: %w", Cause(ctx));
  }
  sync::Signal entered;
};

TEST_F(AdapterSourceTest, TheSignedDesiredStateNamesTheAdapterAndItsPurpose) {
  auto s = source({.Cache = cache_});
  // Not bound yet, and then bound without a desired state: no adapter.
  auto unbound = s->LoadForInstance(Background(), kHost, "inst-1");
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(Is(unbound.error(), ErrAdapterUnavailable)) << unbound.error().Message();
  installPair();
  EXPECT_TRUE(Is(s->LoadForInstance(Background(), kHost, "inst-1").error(), ErrAdapterUnavailable));
  EXPECT_TRUE(Is(s->LoadForInstance(Background(), "host-b", "inst-1").error(), ErrControlFenced));

  saveState(5, DesiredStopped, std::nullopt);
  auto outside = s->LoadForInstance(Background(), kHost, "inst-2");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Message().find("instance is outside the signed desired state"), std::string::npos);

  cache_->answers = {Error{}, Error{}, Error{}, Error{}};
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForInstall(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForUpdate(Background(), kHost, "inst-1"));
  saveState(6, DesiredRunning, std::nullopt);
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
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
  cache_->answers = {adapter::ErrManifestEvidence};
  auto s = source({.Cache = cache_, .Evidence = evidence_, .FetchEvidence = fetch});
  auto refused = s->LoadForInstance(Background(), kHost, "inst-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), adapter::ErrManifestEvidence));
  EXPECT_EQ(cache_->purposes.size(), 1u);

  // Stored: the second load has the registries; the next call takes them
  // from the cache and fetches nothing.
  evidence_->refuse = false;
  cache_->answers = {adapter::ErrManifestEvidence, Error{}, Error{}};
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  ASSERT_TRUE(s->LoadForInstance(Background(), kHost, "inst-1"));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(cache_->evidence, (std::vector<bool>{false, false, true, true}));
}

// A cache two loads share: the revision is missing until a fetch activates
// it, and then loads only with the evidence "r1". It fires a signal once
// two threads have each missed it, and once two have each loaded it without
// the evidence.
class SharedCache final : public AdapterRevisionCache {
 public:
  Result<adapter::Loaded> Load(const Context&, std::string_view, const adapter::LoadOptions& options) override {
    sync::MutexLock lock(mu_);
    if (!activated_) {
      if (missed_.insert(std::this_thread::get_id()).second && missed_.size() == 2) bothMissed.Close();
      return Fail(fs::ErrNotFound);
    }
    if (!options.Evidence->LookupReleaseEvidence("r1")) {
      if (unproven_.insert(std::this_thread::get_id()).second && unproven_.size() == 2) bothUnproven.Close();
      return Fail(adapter::ErrManifestEvidence);
    }
    return adapter::Loaded{};
  }
  void Activate() {
    sync::MutexLock lock(mu_);
    activated_ = true;
  }
  sync::Signal bothMissed, bothUnproven;

 private:
  sync::Mutex mu_;
  bool activated_ GUARDED_BY(mu_) = false;
  std::set<std::thread::id> missed_, unproven_;
};

class LockedEvidence final : public AdapterEvidenceCache {
 public:
  Result<std::optional<adapter::RevisionEvidence>> Lookup(std::string_view) override {
    sync::MutexLock lock(mu_);
    return stored_;
  }
  Error Store(std::string_view, const adapter::RevisionEvidence& e) override {
    sync::MutexLock lock(mu_);
    stored_ = e;
    return {};
  }

 private:
  sync::Mutex mu_;
  std::optional<adapter::RevisionEvidence> stored_ GUARDED_BY(mu_);
};

// Two loads of one instance on two threads at once; their errors.
std::vector<Error> loadTwiceAtOnce(AdapterSource& s, std::string_view host) {
  std::vector<Error> errors(2);
  std::vector<std::thread> loads;
  for (int i = 0; i < 2; ++i) {
    loads.emplace_back([&, i] {
      auto loaded = s.LoadForInstance(Background(), host, "inst-1");
      if (!loaded) errors[i] = loaded.error();
    });
  }
  for (std::thread& t : loads) t.join();
  return errors;
}

// The heartbeat's measurement and a command load one revision at once: the
// first fetch of the bundle and of the evidence each waits until the other
// load has found them missing too, and still each is fetched once.
TEST_F(AdapterSourceTest, ConcurrentLoadsOfOneRevisionShareEachFetch) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  auto cache = std::make_shared<SharedCache>();
  std::atomic<int> bundles = 0, evidence = 0;
  AdapterRevisionFetcher fetch = [&](const Context& ctx, std::string_view revision,
                                     const adapter::LoadOptions& options) -> Result<adapter::Loaded> {
    if (++bundles == 1) cache->bothMissed.Wait();
    cache->Activate();
    return cache->Load(ctx, revision, options);
  };
  AdapterEvidenceFetcher fetchEvidence = [&](const Context&, std::string_view) -> Result<adapter::RevisionEvidence> {
    if (++evidence == 1) cache->bothUnproven.Wait();
    return someEvidence();
  };
  auto s = source({.Cache = cache,
                   .Fetch = fetch,
                   .Evidence = std::make_shared<LockedEvidence>(),
                   .FetchEvidence = fetchEvidence});
  std::vector<Error> errors = loadTwiceAtOnce(*s, kHost);
  for (const Error& err : errors) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(bundles.load(), 1);
  EXPECT_EQ(evidence.load(), 1);
}

// A fetch whose own load gave up (its context ended) answers only that
// load: the other load, still live, fetches again and gets the adapter.
TEST_F(AdapterSourceTest, AFetchThatGaveUpIsNoAnswerForALoadThatGoesOn) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  auto cache = std::make_shared<SharedCache>();
  auto evidence = std::make_shared<LockedEvidence>();
  ASSERT_FALSE(evidence->Store("r1", someEvidence()));
  std::atomic<int> bundles = 0;
  AdapterRevisionFetcher fetch = [&](const Context& ctx, std::string_view revision,
                                     const adapter::LoadOptions& options) -> Result<adapter::Loaded> {
    if (++bundles == 1) {
      cache->bothMissed.Wait();
      return Fail(Errorf("fetch adapter bundle: %w", ErrDeadlineExceeded));
    }
    cache->Activate();
    return cache->Load(ctx, revision, options);
  };
  auto s = source({.Cache = cache, .Fetch = fetch, .Evidence = evidence});
  std::vector<Error> errors = loadTwiceAtOnce(*s, kHost);
  EXPECT_NE(static_cast<bool>(errors[0]), static_cast<bool>(errors[1]));
  for (const Error& err : errors) {
    if (err) EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  }
  EXPECT_EQ(bundles.load(), 2);
}

// As the service's fetch does, a bundle fetch verifies before it activates:
// without the evidence it fails and activates nothing. The heartbeat's
// measurement looked the evidence up before another load stored it; an
// install that found it joins the measurement's fetch, which fails for want
// of evidence the install has, and must fetch under its own terms rather
// than take that failure as its own.
TEST_F(AdapterSourceTest, AFetchThatFailedUnderOtherTermsIsNoAnswerForAWaitingLoad) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  auto cache = std::make_shared<SharedCache>();
  sync::Signal measurementMissed, installMissed, measurementFetching;
  class LateEvidence final : public AdapterEvidenceCache {
   public:
    Result<std::optional<adapter::RevisionEvidence>> Lookup(std::string_view) override {
      if (lookups_++ == 0) return std::nullopt;  // the first lookup precedes the store
      return someEvidence();
    }
    Error Store(std::string_view, const adapter::RevisionEvidence&) override { return {}; }

   private:
    std::atomic<int> lookups_ = 0;
  };
  class MissingCache final : public AdapterRevisionCache {
   public:
    MissingCache(SharedCache& inner, sync::Signal& without, sync::Signal& with)
        : inner_(inner), without_(without), with_(with) {}
    Result<adapter::Loaded> Load(const Context& ctx, std::string_view revision,
                                 const adapter::LoadOptions& options) override {
      Result<adapter::Loaded> got = inner_.Load(ctx, revision, options);
      if (!got && Is(got.error(), fs::ErrNotFound)) {
        (options.Evidence->LookupReleaseEvidence("r1") ? with_ : without_).Close();
      }
      return got;
    }

   private:
    SharedCache& inner_;
    sync::Signal& without_;
    sync::Signal& with_;
  };
  auto missing = std::make_shared<MissingCache>(*cache, measurementMissed, installMissed);
  std::atomic<int> bundles = 0;
  AdapterRevisionFetcher fetch = [&](const Context& ctx, std::string_view revision,
                                     const adapter::LoadOptions& options) -> Result<adapter::Loaded> {
    ++bundles;
    if (!options.Evidence->LookupReleaseEvidence("r1")) {
      measurementFetching.Close();
      installMissed.Wait();  // the install now waits on this fetch
      return Fail(Errorf("verify fetched adapter: %w", adapter::ErrManifestEvidence));
    }
    cache->Activate();
    return cache->Load(ctx, revision, options);
  };
  auto s = source({.Cache = missing,
                   .Fetch = fetch,
                   .Evidence = std::make_shared<LateEvidence>(),
                   .FetchEvidence = [](const Context&, std::string_view) -> Result<adapter::RevisionEvidence> {
                     return someEvidence();
                   }});
  Error measured, installed;
  std::thread measurement([&] {
    auto loaded = s->LoadForInstance(Background(), kHost, "inst-1");
    if (!loaded) measured = loaded.error();
  });
  // The install comes once the measurement's fetch is under way (after its
  // miss alone, the install could fetch first and the measurement find the
  // cache filled: a right answer, but not this case).
  std::thread install([&] {
    measurementFetching.Wait();
    auto loaded = s->LoadForInstall(Background(), kHost, "inst-1");
    if (!loaded) installed = loaded.error();
  });
  measurement.join();
  install.join();
  EXPECT_FALSE(installed) << installed.Message();
  EXPECT_FALSE(measured) << measured.Message();
  EXPECT_GE(bundles.load(), 2);
}

// The caches the service runs with sit in their folders under the cache
// root, and each fetch releases the client it was given, also when the
// client cannot be used.
TEST_F(AdapterSourceTest, ServiceCachesAndFetchersReleaseTheirClients) {
  int released = 0;
  AuthenticatedClientFactory factory = [&](const Context&) -> Result<AuthenticatedClient> {
    AuthenticatedClient c;
    c.Pair.ControlEndpoint = "https://control.example.com/not-the-control-path";
    c.Client = std::make_shared<http::Client>(*http::Client::New({}));
    c.Release = [&] { ++released; };
    return c;
  };
  const std::string root = (dir_.path() / "service").string();
  auto adapters = OpenAdapterSourceParts(root, factory);
  ASSERT_TRUE(adapters) << adapters.error().Message();
  auto sources = OpenDistributionSourceParts(root, factory, env_.verifier, clock_);
  ASSERT_TRUE(sources) << sources.error().Message();
  for (const char* folder : {"adapters", "adapter-evidence", "distribution-sources"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "service" / folder)) << folder;
  }
  auto bundle = adapters->Fetch(Background(), std::string(64, 'a'), adapter::LoadOptions{});
  ASSERT_FALSE(bundle);
  EXPECT_NE(bundle.error().Message().find("adapter client requires a verified LOCAL_CONTROL endpoint"),
            std::string::npos);
  EXPECT_FALSE(adapters->FetchEvidence(Background(), std::string(64, 'a')));
  EXPECT_FALSE(sources->Fetch(Background(), "valheim_official"));
  EXPECT_EQ(released, 3);
  // A failing factory has nothing to release.
  auto none = OpenAdapterSourceParts(root, [](const Context&) -> Result<AuthenticatedClient> {
    return Fail(Error::New("no pair"));
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Fetch(Background(), std::string(64, 'a'), adapter::LoadOptions{}));
  auto relative = OpenAdapterSourceParts("relative/root", factory);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "adapter cache root must be canonical and absolute");
}

TEST_F(AdapterSourceTest, AStartReachesTheNativeModToolsOnlyWhileTheDeployRoadHasGivenThem) {
  // Without the place of the tools the source is not made at all.
  auto none = AdapterSource::New(*journal_, {.Cache = cache_}, env_.verifier, "0.1.111", hostplatform::Current(),
                                 false, clock_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "game host adapter source requires the native mod tools");

  auto s = source({.Cache = cache_});
  const runtime::InstancePaths paths;
  const adapter::Loaded loaded;
  auto prepare = [&] { return s->prepareNativeModRuntime(Background(), "inst-1", fs::Dir(), paths, loaded, true); };
  // Before the deploy road fills the place: refused, as an unavailable tool.
  Error early = prepare();
  EXPECT_TRUE(Is(early, ErrNativeModToolsNotGiven)) << early.Message();
  EXPECT_TRUE(Is(early, tools::ErrToolsUnavailable));

  HeldNativeModTools tools;
  ASSERT_FALSE(nativeModTools_->Fill(tools));
  Error answered = prepare();
  EXPECT_TRUE(Is(answered, tools.answer)) << answered.Message();
  EXPECT_EQ(tools.calls, std::vector<std::string>{"inst-1"});
  EXPECT_TRUE(tools.installerOn);
  // One deploy road fills it, once.
  HeldNativeModTools other;
  EXPECT_TRUE(nativeModTools_->Fill(other));
  EXPECT_TRUE(Is(prepare(), tools.answer));

  // The road going waits for a call in progress, and every call after it
  // began to go is refused without reaching the tools: a start that comes
  // meanwhile neither reaches a road on its way out nor keeps it from going.
  tools.hold = true;
  std::jthread start([&] { EXPECT_TRUE(Is(prepare(), tools.answer)); });
  tools.entered.Wait();
  std::atomic<bool> emptied{false};
  std::jthread going([&] {
    nativeModTools_->Empty();
    emptied = true;
  });
  // Until the going road takes the tools away a call still reaches them;
  // bounded by attempts, each yielding to it.
  Error later = prepare();
  for (int attempt = 0; attempt < 1'000'000 && !Is(later, ErrNativeModToolsNotGiven); ++attempt) {
    std::this_thread::yield();
    later = prepare();
  }
  EXPECT_TRUE(Is(later, ErrNativeModToolsNotGiven)) << "a call after the road began to go reached its tools";
  EXPECT_FALSE(emptied) << "the place was emptied while its tools ran";
  const std::size_t reached = tools.calls.size();
  tools.release.Close();
  start.join();
  going.join();
  EXPECT_TRUE(emptied);
  EXPECT_TRUE(tools.finished);
  EXPECT_TRUE(Is(prepare(), ErrNativeModToolsNotGiven));
  EXPECT_EQ(tools.calls.size(), reached);
  EXPECT_TRUE(other.calls.empty());
  EXPECT_TRUE(nativeModTools_->Fill(other)) << "an emptied place is not filled again";
}

TEST_F(AdapterSourceTest, TheRoadGoingCancelsTheCallsInTheNativeModToolsInsteadOfWaitingThemOut) {
  auto s = source({.Cache = cache_});
  const runtime::InstancePaths paths;
  const adapter::Loaded loaded;
  DownloadingNativeModTools tools;
  ASSERT_FALSE(nativeModTools_->Fill(tools));
  // The start's own context stays live throughout: only the slot's child of
  // it is cancelled, so the start learns the road went, not that it was
  // itself cancelled.
  auto [startCtx, cancelStart] = WithCancel(Background());
  Error answered;
  std::jthread start(
      [&] { answered = s->prepareNativeModRuntime(startCtx, "inst-1", fs::Dir(), paths, loaded, true); });
  tools.entered.Wait();
  // Empty from another thread: it returns only once the call did, and the
  // call returns only once Empty cancelled it.
  std::jthread going([&] { nativeModTools_->Empty(); });
  going.join();
  start.join();
  EXPECT_TRUE(Is(answered, ErrCanceled)) << answered.Message();
  EXPECT_FALSE(startCtx.Err()) << "the caller's own context was cancelled";
  Error later = s->prepareNativeModRuntime(Background(), "inst-2", fs::Dir(), paths, loaded, true);
  EXPECT_TRUE(Is(later, ErrNativeModToolsNotGiven)) << later.Message();
  cancelStart();
}

}  // namespace
}  // namespace qb::gamehost::execution
