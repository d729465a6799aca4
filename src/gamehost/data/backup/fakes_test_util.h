// Test doubles of the executor's collaborators: a repository platform that
// measures and verifies what the test says and publishes with a real rename,
// and an instance controller that records what it was asked.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gamehost/data/backup/executor.h"
#include "platform/directory_chain.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::backup::testutil {

class FakePlatform : public RepositoryPlatform {
 public:
  DiskMeasurement measurement{.TotalBytes = 2'000'000'000'000ULL,
                              .AvailableBytes = 1'000'000'000'000ULL,
                              .MeasuredAt = gamehost::fixtures::T0()};
  Error measure_error;
  std::optional<RepositoryIdentity> identity;  // the authorisation's own when unset
  Error verify_error;
  // Runs before a publish; a failure stops it.
  std::function<Error(const ArchivePublication&)> before_publish;
  std::vector<ArchivePublication> published;  // the paths only
  // Stands for the repository's folder when set (a test's own handle).
  std::function<Result<fs::Dir>(const std::string& root)> open_root;

  Result<DiskMeasurement> MeasureRepository(const Context&, const fs::Dir& root) override {
    if (measure_error) return Fail(measure_error);
    if (!root.valid()) return Fail(Error::New("repository root is not held"));
    return measurement;
  }
  Result<RepositoryIdentity> VerifyRepository(const Context&, const RepositoryAuthorization& a) override {
    if (verify_error) return Fail(verify_error);
    if (identity) return *identity;
    return RepositoryIdentity{a.Root, a.OwnerIdentity, a.VolumeIdentity, a.DirectoryIdentity, a.ACLIdentity, true,
                              true};
  }
  // The tests' repositories are the test's own folders: opened from "/"
  // without following a link anywhere.
  Result<HeldRepository> OpenRepository(const Context& ctx, const RepositoryAuthorization& a) override {
    RepositoryIdentity seen = QB_TRY(VerifyRepository(ctx, a));
    if (open_root) {
      fs::Dir root = QB_TRY(open_root(a.Root));
      return HeldRepository{std::move(seen), std::move(root)};
    }
    platform::DirectoryChain chain = QB_TRY(platform::OpenDirectoryChain(a.Root, platform::ChainAccess::Readable));
    const int fd = ::fcntl(chain.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::New("hold repository root"));
    return HeldRepository{std::move(seen), fs::Dir::FromFd(fd, a.Root)};
  }
  Error PublishArchive(const Context&, const ArchivePublication& p) override {
    if (before_publish) QB_CHECK(before_publish(p));
    QB_CHECK(publishArchiveBeneath(p));
    ArchivePublication done = p;
    done.StagingDir = nullptr;
    done.TargetDir = nullptr;
    published.push_back(std::move(done));
    return {};
  }
};

class FakeController : public InstanceController {
 public:
  bool running = false;
  Error stop_error, consistency_error, start_error, validate_error;
  std::vector<std::string> calls;

  // Called as each step is asked for ("running", "stop"), before it acts.
  std::function<void(std::string_view step)> on_step;

  Result<bool> IsRunning(const Context&, std::string_view) override {
    if (on_step) on_step("running");
    return running;
  }
  Error StopForMaintenance(const Context&, std::string_view) override {
    if (on_step) on_step("stop");
    calls.push_back("stop");
    if (stop_error) return stop_error;
    running = false;
    return {};
  }
  Error CreateLiveConsistencyPoint(const Context&, std::string_view, std::string_view profile) override {
    calls.push_back("consistency:" + std::string(profile));
    return consistency_error;
  }
  Error StartAfterMaintenance(const Context&, std::string_view) override {
    calls.push_back("start");
    if (start_error) return start_error;
    running = true;
    return {};
  }
  Error ValidateRestoredSave(const Context&, std::string_view, const Metadata&) override {
    calls.push_back("validate");
    return validate_error;
  }
  // The tests' roots are the test's own folders: opened from "/" without
  // following a link anywhere.
  Result<fs::Dir> OpenInstanceRoot(const Context&, std::string_view, const std::string& root) override {
    if (open_root) return open_root(root);
    platform::DirectoryChain chain = QB_TRY(platform::OpenDirectoryChain(root, platform::ChainAccess::Readable));
    const int fd = ::fcntl(chain.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::New("hold instance root"));
    return fs::Dir::FromFd(fd, root);
  }
  // Stands for the instance's storage when set.
  std::function<Result<fs::Dir>(const std::string& root)> open_root;
};

}  // namespace qb::gamehost::backup::testutil
