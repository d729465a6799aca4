/*
 * Checks that counting players on a node without an installed credential pair returns the read
 * error before an adapter is loaded.
 */
#include "gamehost/execution/running/health.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/platform/adapter.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::JournalFixture;

// Refuses each load and counts the calls, so a test can tell whether the counter got as far as the
// adapter.
class UnavailableAdapters final : public ConfigAdapterLoader {
 public:
  Result<AdapterSource::Loaded> LoadForInstance(const Context&, std::string_view, std::string_view) override {
    ++calls;
    return Fail(Errorf("%w: adapter source is not composed", ErrAdapterUnavailable));
  }
  const AdapterSource* NativeModSource() const override { return nullptr; }
  int calls = 0;
};

class HealthPlayerCounterJournalTest : public JournalFixture {};

TEST_F(HealthPlayerCounterJournalTest, AnUnboundNodeCannotCount) {
  // The counter cannot be built without a supervisor, but this call returns before it would use
  // one.
  std::shared_ptr<runtime::NativeAdapter> native(hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance()));
  auto supervisor = runtime::NewProcessSupervisor(native, std::make_shared<runtime::JournalStateStore>(journal()),
                                                  &clock_, runtime::SupervisorHooks::None(), log::Logger());
  ASSERT_TRUE(supervisor);
  UnavailableAdapters adapters;
  HealthPlayerCounter counter(journal(), adapters, **supervisor);
  // No installed credential pair: the read error is returned.
  EXPECT_TRUE(Is(counter.CountPlayers(Background(), "inst-1").error(), sqlite::ErrNoRows));
  // A failed load would have come back as an uncounted zero without an error, so the credential
  // pair has to be read first.
  EXPECT_EQ(adapters.calls, 0);
}

}  // namespace
}  // namespace qb::gamehost::execution::running
