#include "gamehost/deploy/deployment/localactivity.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qb::gamehost::localactivity {
namespace {

TEST(LocalActivity, ReportsReachTheNearestReporterOneAtATime) {
  Report(Background());  // no reporter: nothing happens

  const Context parent = Background();
  EXPECT_EQ(WithReporter(parent, nullptr).node(), parent.node());

  int outer = 0;
  int inner = 0;
  bool overlapped = false;
  bool inside = false;
  Context ctx = WithReporter(Background(), [&] {
    // The reporter's mutex keeps this single-threaded; a race would show here
    // (and under ThreadSanitizer).
    if (inside) overlapped = true;
    inside = true;
    ++outer;
    inside = false;
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([ctx] {
      for (int j = 0; j < 1000; ++j) Report(ctx);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(outer, 4000);
  EXPECT_FALSE(overlapped);

  Context shadowed = WithReporter(ctx, [&] { ++inner; });
  Report(shadowed);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 4000);
}

}  // namespace
}  // namespace qb::gamehost::localactivity
