/*
 * Drives EnvironmentQueryCore with a fake release resolver and fake host probes over the journal
 * fixture, so a test decides the facts behind the answer. Each ask() builds a new core from the
 * fixture's current state; a test changes releases_, free_ or layout_ and asks again. By default
 * the host fits the release and has just enough disk space, so a test spoils only what it checks.
 * The managed root is the exception: until useLayout() has run there is none.
 */
#include "gamehost/execution/observe/environment_query.h"

#include <gtest/gtest.h>

#include <limits>

#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::observe {
namespace {

using fixtures::JournalFixture;
namespace env = environmentquery;

class FixedReleases final : public EnvironmentReleaseResolver {
 public:
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveEnvironmentRelease(
      const Context&, std::string_view) override {
    // Counted before the check, so refused lookups count too and a zero proves that the resolver
    // was never reached.
    ++calls;
    if (!release) return Fail(ErrEnvironmentReleaseUnavailable);
    return std::pair{*release, policy};
  }
  std::optional<distribution::GameReleaseV1> release;
  distribution::SourcePolicyV2 policy;
  int calls = 0;
};

class EnvironmentQueryTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    distribution::GameReleaseV1 r;
    r.PlatformID = "ubuntu-amd64";
    r.SizeBudget.InstalledBytes = 600;
    r.SizeBudget.RuntimeCopyBytes = 100;
    r.SizeBudget.TemporaryPeakBytes = 200;
    r.SizeBudget.ProtectedDataReserveBytes = 50;
    r.SizeBudget.DownloadBytes = 50;  // 1000 in all
    releases_.release = r;
    probes_.LinuxOSRelease = [] { return std::optional<LinuxOSReleaseFacts>(LinuxOSReleaseFacts{"ubuntu", "24.04"}); };
    probes_.WindowsVCRuntime = [](std::string_view) { return std::optional<std::string>(); };
    // Reads free_ when the probe is called, so a test can change the space between two asks.
    probes_.VolumeFreeBytes = [this](const std::string&) -> Result<std::uint64_t> { return free_; };
  }

  env::Response ask(env::Request request = {}) {
    // An empty release ID is filled in, so emptyRelease_ is the only way to send a request without
    // one.
    if (request.GameReleaseID.empty() && !emptyRelease_) request.GameReleaseID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5e";
    request.RequestID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b60";
    EnvironmentQueryCore core(journal(), releases_, [this] { return layout_; }, probes_, clock_,
                              hostplatform::Info{"UBUNTU", "24.04", "AMD64"}, {"ARCHIVE_V1"}, "host-a");
    auto reply = core.Execute(Background(), request);
    EXPECT_TRUE(reply);
    return *reply;
  }

  // A failed ASSERT leaves only this function: layout_ then stays null and the calling test goes
  // on.
  void useLayout() {
    auto platform = newLocalDirectoryPlatform((dir_.path() / "root").string());
    ASSERT_TRUE(platform);
    auto layout = OpenDirectoryLayout(Background(), StorageRootCandidate{"local-default", 1}, *platform);
    ASSERT_TRUE(layout);
    layout_ = std::make_shared<const DirectoryLayout>(std::move(*layout));
  }

  // The pointer leads into r. Calling find(ask(), ...) and reading a field works only within the
  // same full expression, while the temporary response still lives.
  static const env::Dependency* find(const env::Response& r, std::string_view id) {
    for (const auto& d : r.Dependencies) {
      if (d.DependencyID == id) return &d;
    }
    return nullptr;
  }

  FixedReleases releases_;
  EnvironmentProbes probes_;
  std::uint64_t free_ = 1000;
  bool emptyRelease_ = false;
  std::shared_ptr<const DirectoryLayout> layout_;
};

TEST(RequiredDiskBytesTest, NegativesAreRefusedAndTheSumSaturates) {
  distribution::SizeBudget b;
  b.InstalledBytes = 10;
  b.DownloadBytes = 5;
  EXPECT_EQ(requiredDiskBytes(b), 15u);
  b.RuntimeCopyBytes = -20;  // would have wrapped to a small total before
  EXPECT_EQ(requiredDiskBytes(b), std::nullopt);
  // Three times 2^63-1 is more than the 2^64-1 that fits the result, so the sum must stop at the
  // maximum instead of wrapping.
  b.RuntimeCopyBytes = std::numeric_limits<std::int64_t>::max();
  b.TemporaryPeakBytes = std::numeric_limits<std::int64_t>::max();
  b.ProtectedDataReserveBytes = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(requiredDiskBytes(b), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(EnvironmentQueryTest, UnavailableWithoutAReleaseAndNothingProbed) {
  emptyRelease_ = true;
  env::Response r = ask();
  EXPECT_EQ(r.Status, "UNAVAILABLE");
  EXPECT_TRUE(r.Dependencies.empty());
  EXPECT_EQ(releases_.calls, 0);
}

TEST_F(EnvironmentQueryTest, PlatformMismatchIsTheOnlyEntry) {
  // The host stays ubuntu. The mismatch ends the check, so no disk or capability entry follows,
  // and the one entry carries the platform the release requires, not the host's.
  releases_.release->PlatformID = "windows-server-amd64";
  env::Response r = ask();
  EXPECT_EQ(r.Status, "BLOCKED");
  ASSERT_EQ(r.Dependencies.size(), 1u);
  EXPECT_EQ(r.Dependencies[0].DependencyID, "windows-server-amd64");
  EXPECT_EQ(r.Dependencies[0].ReasonCode, "PLATFORM_UNSUPPORTED");
}

TEST_F(EnvironmentQueryTest, DiskSpace) {
  // No managed layout: the space cannot be measured.
  env::Response none = ask();
  EXPECT_EQ(find(none, "DISK_SPACE")->ReasonCode, "SPACE_UNMEASURABLE");
  EXPECT_EQ(none.Status, "BLOCKED");
  useLayout();
  env::Response exact = ask();  // free space equal to the budget is enough
  EXPECT_EQ(exact.Status, "READY");
  EXPECT_TRUE(find(exact, "DISK_SPACE")->Satisfied);
  EXPECT_EQ(exact.ManagedRootDisplayPath, (dir_.path() / "root").string());
  free_ = 999;
  EXPECT_EQ(find(ask(), "DISK_SPACE")->ReasonCode, "INSUFFICIENT_SPACE");
  // Signed sizes that would have wrapped to "enough" as unsigned sums.
  free_ = std::numeric_limits<std::uint64_t>::max() - 1;
  // Simply added, the parts give 600 - 100 + 200 + 50 + 50 = 800, far below free_; the negative
  // part alone must block.
  releases_.release->SizeBudget.RuntimeCopyBytes = -100;
  env::Response negative = ask();
  EXPECT_EQ(find(negative, "DISK_SPACE")->ReasonCode, "INSUFFICIENT_SPACE");
  EXPECT_EQ(negative.Status, "BLOCKED");
  // The sum saturates at 2^64-1, one more than the 2^64-2 bytes free, so even the clamped value
  // does not fit.
  releases_.release->SizeBudget.RuntimeCopyBytes = std::numeric_limits<std::int64_t>::max();
  releases_.release->SizeBudget.InstalledBytes = std::numeric_limits<std::int64_t>::max();
  releases_.release->SizeBudget.TemporaryPeakBytes = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(find(ask(), "DISK_SPACE")->ReasonCode, "INSUFFICIENT_SPACE");
}

TEST_F(EnvironmentQueryTest, TheDigestCoversTheRequestsAdapterRevision) {
  // The two requests differ only in AdapterRevision, so nothing else can account for different
  // digests.
  env::Request a;
  a.AdapterRevision = 1;
  env::Request b;
  b.AdapterRevision = 2;
  env::Response ra = ask(a);
  env::Response rb = ask(b);
  EXPECT_EQ(ra.Dependencies.size(), rb.Dependencies.size());
  EXPECT_NE(ra.FactsSHA256, rb.FactsSHA256);
  // Sorted by identifier, capability entries included.
  EXPECT_TRUE(std::is_sorted(ra.Dependencies.begin(), ra.Dependencies.end(),
                             [](const auto& x, const auto& y) { return x.DependencyID < y.DependencyID; }));
  EXPECT_NE(find(ra, "CAPABILITY:ARCHIVE_V1"), nullptr);
  EXPECT_EQ(*find(ra, "OS_ABI")->ObservedVersion, "24.04");
  // The test stores no configuration for inst-1, so naming an instance must not by itself report
  // one as retained.
  env::Request instanceOnly;
  instanceOnly.InstanceID = "inst-1";
  EXPECT_FALSE(ask(instanceOnly).RetainedConfiguration);
}

}  // namespace
}  // namespace qb::gamehost::execution::observe
