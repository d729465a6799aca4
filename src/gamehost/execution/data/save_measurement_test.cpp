#include <gtest/gtest.h>

#include <fstream>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::data {
namespace {

using fixtures::MakeDesired;
using fixtures::T0;

class SaveMeasurementTest : public ::qb::gamehost::fixtures::JournalFixture {
 protected:
  void SetUp() override {
    ::qb::gamehost::fixtures::JournalFixture::SetUp();
    one_ = std::make_unique<backup::testutil::InstanceFixture>(dir_.path() / "root", "inst-1");
    two_ = std::make_unique<backup::testutil::InstanceFixture>(dir_.path() / "root", "inst-2");
    std::ofstream(one_->Save("world.dat"), std::ios::binary) << std::string(1000, 'w');
  }

  Error pass(Time now, std::set<std::string> unloadable = {}) {
    return measureInstanceSaveSets(
        Background(), "host-a", now, journal(),
        [&](const DesiredInstance& d) -> Result<SaveSetRoot> {
          const runtime::InstancePaths& paths = d.InstanceID == "inst-1" ? one_->paths : two_->paths;
          return SaveSetRoot{paths, backup::testutil::HeldDir(paths.Root)};
        },
        [&, unloadable](const Context&, std::string_view, std::string_view instance) -> Result<backup::SaveAction> {
          if (unloadable.contains(std::string(instance))) return Fail(Error::New("no adapter"));
          return one_->action;
        });
  }

  void desire(std::vector<std::pair<std::string, DesiredProcessState>> instances, std::uint64_t revision) {
    DesiredSnapshot d = MakeDesired("host-a", revision);
    for (auto& [id, state] : instances) d.Instances.push_back({.InstanceID = id, .Revision = 1, .State = state});
    ASSERT_FALSE(SaveDesired(journal(), Background(), d));
  }

  std::map<std::string, SaveMeasurement> stored() { return *SaveMeasurements(&journal(), Background(), "host-a"); }

  std::unique_ptr<backup::testutil::InstanceFixture> one_, two_;
};

TEST_F(SaveMeasurementTest, MeasuresAtMostEveryFiveMinutesAndDropsWhatCannotBeMeasured) {
  ASSERT_FALSE(pass(T0())) << "no desired snapshot yet";
  EXPECT_TRUE(stored().empty());

  desire({{"inst-1", DesiredStopped}, {"inst-2", DesiredStopped}}, 1);
  ASSERT_FALSE(pass(T0()));
  auto first = stored();
  ASSERT_EQ(first.size(), 1u) << "an empty save set has no row";
  EXPECT_EQ(first["inst-1"].SaveSetBytes, 1000u);
  EXPECT_EQ(first["inst-1"].MeasuredAt, UnixMilli(T0()));

  // 299,999 ms later the figure is carried over with its own time; at
  // 300,000 ms it is measured again.
  std::ofstream(one_->Save("more.dat"), std::ios::binary) << std::string(24, 'm');
  ASSERT_FALSE(pass(T0() + std::chrono::milliseconds(299999)));
  EXPECT_EQ(stored()["inst-1"], first["inst-1"]);
  ASSERT_FALSE(pass(T0() + std::chrono::milliseconds(300000)));
  EXPECT_EQ(stored()["inst-1"].SaveSetBytes, 1024u);
  EXPECT_EQ(stored()["inst-1"].MeasuredAt, UnixMilli(T0() + std::chrono::milliseconds(300000)));

  // An adapter that cannot be loaded, and an instance gone from the desired
  // state, keep no row.
  ASSERT_FALSE(pass(T0() + std::chrono::minutes(20), {"inst-1"}));
  EXPECT_TRUE(stored().empty());
  ASSERT_FALSE(pass(T0() + std::chrono::minutes(21)));
  EXPECT_EQ(stored().size(), 1u);
  desire({{"inst-2", DesiredStopped}}, 2);
  ASSERT_FALSE(pass(T0() + std::chrono::minutes(22)));
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace qb::gamehost::execution::data
