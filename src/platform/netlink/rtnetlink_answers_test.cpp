#include "platform/netlink/rtnetlink_answers.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qb::platform {
namespace {

// One netlink message as the kernel frames it: its header, a fixed header
// of its kind and attributes, each padded to four bytes.
class messageBytes {
 public:
  messageBytes(std::uint16_t type, std::size_t fixed) : type_(type) { body_.resize(fixed); }
  messageBytes& attr(std::uint16_t type, const std::string& payload) {
    const auto len = static_cast<std::uint16_t>(4 + payload.size());
    body_.append(reinterpret_cast<const char*>(&len), 2).append(reinterpret_cast<const char*>(&type), 2).append(payload);
    body_.resize((body_.size() + 3) & ~std::size_t{3});
    return *this;
  }
  // The message with the length its header states, by default its own.
  std::string bytes(std::uint32_t stated = 0) const {
    nlmsghdr h{};
    h.nlmsg_len = stated != 0 ? stated : static_cast<std::uint32_t>(NLMSG_HDRLEN + body_.size());
    h.nlmsg_type = type_;
    h.nlmsg_flags = NLM_F_MULTI;
    std::string out = std::string(reinterpret_cast<const char*>(&h), sizeof h) + body_;
    out.resize(NLMSG_ALIGN(out.size()));
    return out;
  }

 private:
  std::uint16_t type_;
  std::string body_;
};

std::string done() { return messageBytes(NLMSG_DONE, 4).bytes(); }

TEST(RtnetlinkAnswers, ShortMessagesAndAttributesAreNeverReadPast) {
  const std::string mtu2("\x10\x00", 2), mtu4("\xdc\x05\x00\x00", 4);
  const std::string receive =
      messageBytes(RTM_NEWLINK, sizeof(ifinfomsg)).attr(IFLA_IFNAME, std::string("eth0\0", 5)).attr(IFLA_MTU, mtu4).bytes() +
      // A name without its zero and an MTU of two bytes.
      messageBytes(RTM_NEWLINK, sizeof(ifinfomsg)).attr(IFLA_IFNAME, "game0").attr(IFLA_MTU, mtu2).bytes() +
      // Too short for its fixed header: passed over.
      messageBytes(RTM_NEWLINK, 2).bytes() + done();
  std::vector<LinkInfo> links;
  auto ended = rtnetlinkanswers::Links(receive, links);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(*ended);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Name, "eth0");
  EXPECT_EQ(links[0].MTU, 1500u);
  EXPECT_EQ(links[1].Name, "game0");
  EXPECT_EQ(links[1].MTU, 0u);

  // A stated length of 2^31 or more, or past the receive, ends what is read.
  for (std::uint32_t stated : {0x80000000u, 0xd20affffu, 4096u}) {
    std::vector<LinkInfo> none;
    const std::string bad = messageBytes(RTM_NEWLINK, sizeof(ifinfomsg)).attr(IFLA_IFNAME, "x").bytes(stated) + done();
    auto read = rtnetlinkanswers::Links(bad, none);
    ASSERT_TRUE(read) << stated;
    EXPECT_FALSE(*read) << stated;
    EXPECT_TRUE(none.empty()) << stated;
  }
}

}  // namespace
}  // namespace qb::platform
