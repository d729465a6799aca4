// A real local game host runtime with a trust configuration, and the mod
// manager's state opened below its root: the set-up the local mod
// management tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context/context.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/localmods/local_mod_management.h"

namespace qb::desktop::service {

struct localModsFixture : runtimeFixture {
  test::TestCA ca;
  OpenedLocalGameHost host;
  OpenedLocalModManagement mods;

  void openAll() {
    auto o = open({trustConfig(ca)});
    ASSERT_TRUE(o) << o.error().Message();
    host = std::move(*o);
    auto m = OpenLocalModManagement(Background(), host.runtime->ServiceLayout());
    ASSERT_TRUE(m) << m.error().Message();
    mods = std::move(*m);
    ASSERT_EQ(mods.Options.size(), 1u);
  }
  void closeAll() {
    if (mods.Close) EXPECT_FALSE(mods.Close());
    host.runtime.reset();
    if (host.close) EXPECT_FALSE(host.close());
  }
  std::filesystem::path stateRoot() const { return std::filesystem::path(root) / "state" / "modmanager"; }
};

}  // namespace qb::desktop::service
