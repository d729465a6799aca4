// The mark of this test program's run, for every name a test makes that the
// whole machine shares (network namespaces and links, accounts, cgroups,
// firewall tables, loop devices' images): test runs go on side by side on
// one machine, and one run's names must never meet another's, nor what a
// run that died left behind.
//
//   auto ns = RunCommand("ip netns add qbfw" + qb::test::RunMark());
//
// Eight lower-case letters and digits, the same for the whole process: the
// process's number (five digits in base 36), which no live process shares,
// then three random ones, which a process of another run given the same
// number after this one ended almost never shares. Short enough for a
// network interface's name (15 bytes) after a prefix of up to 7.
#pragma once

#include <string>

namespace qb::test {

std::string RunMark();

}  // namespace qb::test
