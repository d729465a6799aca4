/*
 * Feeds literal kernel text to the cgroup parsers and compares what comes back, so no cgroup file
 * system is needed. The first test covers finding the process's place from its memberships and
 * mount table, the second the files inside a group.
 */
#include "platform/cgroup_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/resource_group.h"

namespace qb::platform {
namespace {

TEST(CgroupText, PlaceFromTheCgroupFileAndTheMountTable) {
  const auto memberships = ParseCgroupMemberships("4:memory:/a:b/tool-1\n0::/system.slice/q.service\nbroken\n");
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(memberships.size(), 2u);
  EXPECT_EQ(memberships[0].Controllers, "memory");
  EXPECT_EQ(memberships[0].Path, "/a:b/tool-1");
  EXPECT_EQ(memberships[1].Controllers, "");

  // A hybrid host: v1 controllers, one mounted at a folder with a space in
  // its name, and the unified hierarchy beside them.
  const CgroupPlace place = CgroupPlace::From(
      "4:memory:/process_api/af1e\n1:cpu,cpuacct:/\n0::/\n",
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu\\040shares rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "41 36 0:37 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(place.UnifiedMount, "/sys/fs/cgroup/unified");
  EXPECT_EQ(place.UnifiedPath, "/");
  const std::map<std::string, std::pair<std::string, std::string>> v1 = {
      {"memory", {"/sys/fs/cgroup/memory", "/process_api/af1e"}},
      {"cpu", {"/sys/fs/cgroup/cpu shares", "/"}},
      {"cpuacct", {"/sys/fs/cgroup/cpu shares", "/"}},
  };
  // The devices mount is absent because no membership line names that controller, while
  // "cpu,cpuacct" yields one entry per name, with \040 decoded to a space.
  EXPECT_EQ(place.V1, v1);
}

TEST(CgroupText, FilesOfTheHierarchy) {
  EXPECT_EQ(CgroupMembers("977\n4242\n12\n"), (std::vector<pid_t>{12, 977, 4242}));
  // 13 is dropped although valid, because reading ends at "x".
  EXPECT_EQ(CgroupMembers("12\nx\n13\n"), (std::vector<pid_t>{12}));
  EXPECT_TRUE(CgroupListHas("cpuset cpu io memory\n", "memory"));
  // Whole words must match: "memory_x" does not count as "memory".
  EXPECT_FALSE(CgroupListHas("cpuset io memory_x\n", "memory"));
  EXPECT_EQ(CgroupCounter("low 0\nhigh 0\nmax 4\noom 1\noom_kill 2\n", "oom_kill"), 2u);
  EXPECT_EQ(CgroupCounter("usage_usec 5\n", "oom_kill"), 0u);
  EXPECT_TRUE(CgroupUnpopulated("populated 0\nfrozen 0\n"));
  EXPECT_FALSE(CgroupUnpopulated("populated 1\nfrozen 0\n"));
  // Empty text must not pass for an empty group.
  EXPECT_FALSE(CgroupUnpopulated(""));
}

}  // namespace
}  // namespace qb::platform
