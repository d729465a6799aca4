#include "platform/sock_diag_answer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace qb::platform {
namespace {

template <typename T>
std::string message(std::uint16_t type, const T& body, std::uint32_t stated = 0) {
  nlmsghdr h{};
  h.nlmsg_len = stated != 0 ? stated : NLMSG_LENGTH(sizeof body);
  h.nlmsg_type = type;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(&body), sizeof body);
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}

std::string socketOf(std::uint16_t sport, std::uint16_t dport) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = 1;
  m.idiag_uid = 1000;
  m.idiag_inode = 4242;
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  return message(SOCK_DIAG_BY_FAMILY, m);
}

std::string refusal(int error) {
  nlmsgerr e{};
  e.error = error;
  return message(NLMSG_ERROR, e);
}

TEST(SockDiagAnswer, OnlyTheConnectionAskedForIsReported) {
  auto found = ReadSockDiagAnswer(socketOf(27015, 51568), 27015, 51568);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->Ended && found->Socket);
  EXPECT_EQ(found->Socket->UID, 1000u);
  EXPECT_EQ(found->Socket->Inode, 4242u);
  // The listener the kernel falls back to, the end of the answer, the
  // kernel's "no such socket": ended, without a socket.
  for (const std::string& none : {socketOf(27015, 0), message(NLMSG_DONE, 0), refusal(-ENOENT)}) {
    auto got = ReadSockDiagAnswer(none, 27015, 51568);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Ended);
    EXPECT_FALSE(got->Socket);
  }
  // An acknowledgement, a refusal too short to hold its code, a socket too
  // short for its record, a length past the receive: read on.
  inet_diag_msg m{};
  for (const std::string& more : {refusal(0), message(NLMSG_ERROR, 0), message(SOCK_DIAG_BY_FAMILY, 0),
                                  message(SOCK_DIAG_BY_FAMILY, m, 4096), std::string()}) {
    auto got = ReadSockDiagAnswer(more, 27015, 51568);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Ended);
  }
  EXPECT_FALSE(ReadSockDiagAnswer(refusal(-EPERM), 27015, 51568));
  for (int odd : {INT_MIN, 5, -5000}) EXPECT_FALSE(ReadSockDiagAnswer(refusal(odd), 27015, 51568)) << odd;
}

}  // namespace
}  // namespace qb::platform
