#include "platform/process_rights.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <gtest/gtest.h>

namespace qb::platform {
namespace {

TEST(ProcessCapabilities, ReadsTheSetsOfAStatusFile) {
  // The unit's bounding set as the kernel prints it: chown, dac_override,
  // fowner, kill, setgid, setuid, net_admin, net_raw.
  auto caps = ProcessCapabilities::Parse(
      "Name:\tquillbrook-serv\nCapInh:\t0000000000000000\nCapPrm:\t00000000000030eb\nCapEff:\t00000000000030eb\n"
      "CapBnd:\t00000000000030eb\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(caps->Bounding, 0x30ebu);
  for (int c : {kCapChown, kCapDacOverride, kCapFowner, kCapKill, kCapSetgid, kCapSetuid, kCapNetAdmin, kCapNetRaw}) {
    EXPECT_TRUE(caps->Has(c)) << CapabilityName(c);
  }
  EXPECT_FALSE(caps->Has(CAP_SYS_ADMIN));
  EXPECT_EQ(caps->Missing({kCapKill, CAP_SYS_ADMIN, CAP_SYS_PTRACE}),
            (std::vector<std::string>{"CAP_SYS_ADMIN", "CAP_SYS_PTRACE"}));
  EXPECT_EQ(CapabilityName(40), "CAP_40");

  for (const char* bad : {"CapEff:\t30eb\n", "CapPrm:\t0\nCapEff:\tzz\nCapBnd:\t0\nCapAmb:\t0\n",
                          "CapPrm:\t0\nCapEff:\t\nCapBnd:\t0\nCapAmb:\t0\n"}) {
    EXPECT_FALSE(ProcessCapabilities::Parse(bad)) << bad;
  }
}

TEST(ProcessCapabilities, ThisProcessAgreesWithCapget) {
  auto caps = ProcessCapabilities::OfThisProcess();
  ASSERT_TRUE(caps) << caps.error().Message();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  const std::uint64_t effective = data[0].effective | (std::uint64_t{data[1].effective} << 32);
  const std::uint64_t permitted = data[0].permitted | (std::uint64_t{data[1].permitted} << 32);
  EXPECT_EQ(caps->Effective, effective);
  EXPECT_EQ(caps->Permitted, permitted);
}

}  // namespace
}  // namespace qb::platform
