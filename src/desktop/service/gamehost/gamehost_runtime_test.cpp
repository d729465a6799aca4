#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "gamehost/command/errors.h"
#include "gamehost/node/storage_root_state.h"
#include "gamehost/platform/adapter.h"
#include "gamehost/trust/state.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

TEST(LocalGameHostCore, OpensAnUnclaimedNodeAndSeedsItsStorageRoot) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  const auto identity = runtime.Identity();
  EXPECT_EQ(identity.BindingState, gamehost::NodeUnclaimed);
  EXPECT_FALSE(identity.InstallationID.empty());
  EXPECT_TRUE(runtime.TrustVerifier().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(f.root + "/instance-console"));
  auto state = gamehost::LoadStorageRootState(runtime.Journal(), Background());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->RootID, "local-default");
  EXPECT_EQ(state->Revision, 1u);
  EXPECT_EQ(state->Path, f.root);
  EXPECT_EQ(*localGameHostRootIdentity(f.root), state->Identity);
  // Without an execution layer or a bound identity nothing is advertised.
  EXPECT_TRUE(runtime.Capabilities().empty());
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());

  // Opened again: the same identity, not a new one.
  auto again = f.open({trustConfig(ca)});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->runtime->Identity(), identity);
  again->runtime.reset();
  EXPECT_FALSE(again->close());
}

TEST(LocalGameHostCore, RefusesWhatItCannotOpen) {
  runtimeFixture f;
  test::TestCA ca;
  std::shared_ptr<gamehost::runtime::NativeAdapter> native =
      gamehost::platform::CurrentForLocalDesktopWithConsoleHelper("");
  auto none = OpenLocalGameHostCore(Background(), f.root, nullptr, native);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "local game host secret store and native adapter are required");

  for (std::string bad : {std::string("relative/gamehost"), f.root + "/", f.root + "/../gamehost"}) {
    auto refused = OpenLocalGameHostCore(Background(), bad, f.secrets, native);
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(f.root));

  auto two = f.open({trustConfig(ca), trustConfig(ca)});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "only one game host public trust configuration is allowed");
  // The journal was closed again: a new opening takes its lock.
  auto one = f.open({trustConfig(ca)});
  ASSERT_TRUE(one) << one.error().Message();
  one->runtime.reset();
  EXPECT_FALSE(one->close());

  auto broken = f.open({"{}"});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("initialize game host public trust: "), std::string::npos);
}

TEST(LocalGameHostRuntime, StartAndDrainFollowTheirStates) {
  runtimeFixture f;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  // An unbound node starts no control loop.
  ASSERT_FALSE(runtime.Start(Background()));
  EXPECT_FALSE(runtime.controlTaskSet());
  Error again = runtime.Start(Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "local game host runtime has already started or drained");
  EXPECT_FALSE(runtime.Drain(Background()));
  EXPECT_FALSE(runtime.Drain(Background()));
  EXPECT_TRUE(runtime.Start(Background()));
  EXPECT_TRUE(runtime.SwitchManagedLayout(runtime.ServiceLayout()));
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

TEST(LocalGameHostRuntime, DrainBeforeStartRefusesALaterStart) {
  runtimeFixture f;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(opened->runtime->Drain(Background()));
  EXPECT_TRUE(opened->runtime->Start(Background()));
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// Random bytes of a fixed value, to reach both ends of the jitter.
class fixedRandom final : public crypto::RandomSource {
 public:
  explicit fixedRandom(std::uint16_t value) : value_(value) {}
  Error Fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? value_ >> 8 : value_ & 0xff;
    return {};
  }

 private:
  std::uint16_t value_;
};

class failingRandom final : public crypto::RandomSource {
 public:
  Error Fill(std::span<std::uint8_t>) override { return Error::New("no randomness"); }
};

TEST(LocalGameHostRuntime, BackoffJitterStaysWithinTwentyPercent) {
  struct row {
    std::uint16_t r;
    Duration expected;
  };
  // r mod 4001 picks the factor 0.8 + (r mod 4001) / 10000.
  for (const row& c : {row{0, 400ms}, row{4000, 600ms}, row{4001, 400ms}, row{2000, 500ms}}) {
    fixedRandom random(c.r);
    EXPECT_EQ(LocalGameHostRuntime::jitteredControlBackoff(500ms, random), c.expected) << c.r;
  }
  failingRandom failing;
  EXPECT_EQ(LocalGameHostRuntime::jitteredControlBackoff(30s, failing), 30s);
}

}  // namespace
}  // namespace qb::desktop::service
