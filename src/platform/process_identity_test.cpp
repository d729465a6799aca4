#include "platform/process_identity.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process_fd.h"
#include "platform/sid.h"
#include "support/mapping_child.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

constexpr unsigned kNobody = 65534;

TEST(ProcessIdentity, StartMarkerNamesOneStartOfAProcess) {
  test::MappingChild first({});
  ASSERT_TRUE(first.Ready());
  const pid_t pid = first.Pid();
  auto marker = ProcessStartMarker(pid);
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_EQ(ProcessStartMarker(pid).value(), *marker);
  EXPECT_FALSE(marker->empty());
  EXPECT_NE(marker->front(), '0');
  // Nanoseconds since the epoch: after the boot of this machine, before now.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::stoll(*marker), now + 1'000'000'000LL);
  EXPECT_GT(std::stoll(*marker), now - 10LL * 365 * 24 * 3600 * 1'000'000'000LL);

  test::MappingChild second({});
  ASSERT_TRUE(second.Ready());
  EXPECT_GE(std::stoll(ProcessStartMarker(second.Pid()).value()), std::stoll(*marker));

  first.Kill();
  auto gone = ProcessStartMarker(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrProcessGone)) << gone.error().Message();
}

TEST(ProcessIdentity, CredentialsOfAnUnprivilegedAccountAndOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child under another account";
  test::MappingChild child({.Uid = kNobody});
  ASSERT_TRUE(child.Ready());
  auto creds = ReadProcessCredentials(child.Pid());
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->UserSID, SIDForUID(kNobody));
  EXPECT_FALSE(creds->Elevated);
  EXPECT_EQ(creds->Groups, std::vector<std::string>{SIDForGID(kNobody)});

  auto self = ReadProcessCredentials(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(self->UserSID, std::string(kLocalSystemSID));
  EXPECT_TRUE(self->Elevated);
  EXPECT_NE(std::find(self->Groups.begin(), self->Groups.end(), std::string(kAdministratorsGroupSID)),
            self->Groups.end());
}

TEST(ProcessIdentity, MappedFilesListTheLoadedModules) {
  test::TempDir dir;
  const auto module = dir.Write("game/Mods/NativeMods/UE4SS/UE4SS.dll", std::string(4096, 'x'));
  test::MappingChild loaded({.MapFile = module.string()});
  test::MappingChild plain({});
  ASSERT_TRUE(loaded.Ready());
  ASSERT_TRUE(plain.Ready());

  auto files = ProcessMappedFiles(loaded.Pid(), 4096);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_NE(std::find(files->begin(), files->end(), module.string()), files->end());
  EXPECT_EQ(std::count(files->begin(), files->end(), module.string()), 1);

  auto without = ProcessMappedFiles(plain.Pid(), 4096);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(std::find(without->begin(), without->end(), module.string()), without->end());
  EXPECT_FALSE(without->empty());  // the test program itself and its libraries

  auto capped = ProcessMappedFiles(loaded.Pid(), 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 1U);

  const pid_t pid = loaded.Pid();
  loaded.Kill();
  auto gone = ProcessMappedFiles(pid, 4096);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrProcessGone));
}

}  // namespace
}  // namespace qb::platform
