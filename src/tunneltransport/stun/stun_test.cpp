/*
 * Checks the STUN message reader and writer against published test vectors, against seed files on
 * disk and against a running coturn server. The first two tests work on bytes alone: they parse a
 * message, then look at the mapped address or at the refusal. The last one builds three network
 * namespaces joined by two veth links, with the middle one translating addresses, and sends a real
 * request through them. It needs the tools and rights for that and is skipped when turnserver, nft
 * or the first namespace cannot be had.
 */
#include "tunneltransport/stun/stun.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/held_process.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace qb::tunneltransport::stun {
namespace {

using test::RunCommand;
using namespace std::chrono_literals;

// RFC 5769 section 2.2: a binding success response with XOR-MAPPED-ADDRESS
// 192.0.2.1:32853, MESSAGE-INTEGRITY and FINGERPRINT.
std::vector<std::uint8_t> Rfc5769Ipv4() {
  return {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
          0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
          0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
          0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
          0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
}

TEST(Stun, ReadsTheRfc5769ResponseAndRefusesDamage) {
  auto v = Rfc5769Ipv4();
  // A miscounted byte in the table would make the later refusals meaningless, so the size is
  // checked before any offset is used.
  ASSERT_EQ(v.size(), 80u);
  auto r = ParseBindingResponse(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mapped.String(), "192.0.2.1:32853");
  // The transaction ID follows the type, length and cookie fields, so its first byte is byte 8 of
  // the message.
  EXPECT_EQ(r->id[0], 0xb7);
  struct Case {
    const char* name;
    // Offset into the 80 bytes; 79 is the last one.
    std::size_t at;
  } damaged[] = {{"type", 1}, {"cookie", 5}, {"attribute inside", 30}, {"mapped address", 45}, {"fingerprint", 79}};
  for (const auto& c : damaged) {
    auto bad = v;
    // XOR with 0x01 turns over the lowest bit of one byte, so each damaged copy differs from the
    // good message by a single bit. The copy is made anew in each round, so damage does not add
    // up.
    bad[c.at] ^= 0x01;
    EXPECT_FALSE(ParseBindingResponse(bad)) << c.name;
  }
  // Dropping the last 4 of 80 bytes leaves the header as it was.
  EXPECT_FALSE(ParseBindingResponse(std::span(v).first(76)));  // length field no longer fits
  auto req = BindingRequest(r->id);
  EXPECT_TRUE(IsMessage(req));
  EXPECT_FALSE(ParseBindingResponse(req));  // a request is no response
}

// The fuzz target's seeds are what their names say: real requests, answers
// and error answers.
TEST(Stun, FuzzSeedsReadAsTheMessagesTheyAre) {
  // The variable must name the root of the source tree. Without it the test fails instead of being
  // skipped, so the seeds cannot go unchecked unnoticed.
  const char* source = std::getenv("QB_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string dir = std::string(source) + "/src/tunneltransport/stun/fuzz_corpus/stun_fuzz/";
  // A seed that cannot be opened reads as an empty vector, not as an error; the check for empty
  // bytes in the loop is what reports a missing file.
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    const char* mapped;  // nullptr: no binding success response
  } cases[] = {
      {"rfc5769_ipv4", "192.0.2.1:32853"},
      // RFC 5769 section 2.3.
      {"rfc5769_ipv6", "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"rfc5769_request", nullptr},
      {"binding_request", nullptr},
      {"xor_mapped_ipv4", "203.0.113.7:51820"},
      {"xor_mapped_ipv6_no_fingerprint", "[2001:db8::1]:443"},
      {"mapped_only", "198.51.100.2:3478"},
      {"both_mapped", "203.0.113.9:40000"},
      {"error_420", nullptr},
      {"error_401", nullptr},
      {"error_300", nullptr},
      {"binding_indication", nullptr},
      {"allocate_success", nullptr},
  };
  for (const auto& c : cases) {
    auto bytes = read(c.name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_TRUE(IsMessage(bytes)) << c.name;
    auto r = ParseBindingResponse(bytes);
    // Seeds without a mapped address must still have passed IsMessage above: they are well-formed
    // STUN, refused for what they say and not for their shape.
    if (c.mapped == nullptr) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->mapped.String(), c.mapped) << c.name;
    }
  }
}

// A fatal assertion in a helper ends the helper, not the test that called it. After a failed
// command the test goes on to its next step, with the command and its output in the report.
void Must(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

// A client behind a masquerading router asks Debian's coturn, in a third
// namespace, for its address: the answer is the router's outer address.
TEST(Stun, BindingThroughANatAgainstCoturn) {
  if (RunCommand("command -v turnserver && command -v nft").first != 0) GTEST_SKIP() << "coturn or nft missing";
  auto client = test::NetNamespace::Make("qbstc");
  if (!client) GTEST_SKIP() << client.error();
  // Once one namespace could be made, failing to make the other two counts as a failure, not as a
  // reason to skip.
  auto router = test::NetNamespace::Make("qbstr");
  auto server = test::NetNamespace::Make("qbsts");
  ASSERT_TRUE(router && server);
  std::string c = client->Name(), r = router->Name(), s = server->Name();
  // Sends SIGTERM to the server on every way out of the test, failed assertions included. It is
  // declared after the namespaces, so its destructor runs before theirs.
  struct Stop {
    test::HeldProcess server;
    ~Stop() { server.Signal(SIGTERM); }
  } cleanup;
  // Each veth pair has one end in the router: vc to vrc on the client side, vrs to vs on the
  // server side.
  Must("ip -n " + c + " link add vc type veth peer name vrc netns " + r);
  Must("ip -n " + r + " link add vrs type veth peer name vs netns " + s);
  Must("ip -n " + c + " addr add 10.77.0.2/24 dev vc && ip -n " + c + " link set vc up && ip -n " + c +
       " route add default via 10.77.0.1");
  Must("ip -n " + r + " addr add 10.77.0.1/24 dev vrc && ip -n " + r + " addr add 198.18.0.1/24 dev vrs && ip -n " + r +
       " link set vrc up && ip -n " + r + " link set vrs up");
  // Without forwarding the router's kernel would drop packets that arrive on vrc and are meant for
  // the network behind vrs.
  Must("ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1");
  Must("ip netns exec " + r +
       " nft 'add table ip qbnat; add chain ip qbnat post { type nat hook postrouting priority 100; }; add rule ip "
       "qbnat post oifname \"vrs\" masquerade'");
  Must("ip -n " + s + " addr add 198.18.0.2/24 dev vs && ip -n " + s + " link set vs up");
  // The server runs in the background with its output thrown away, which leaves its process ID as
  // the text that is read back.
  auto [rc, out] = RunCommand("ip netns exec " + s +
                              " sh -c 'turnserver -n --listening-ip 198.18.0.2 --listening-port 3478 --no-tls "
                              "--no-dtls --no-cli --log-file stdout >/dev/null 2>&1 & echo $!'");
  ASSERT_EQ(rc, 0) << out;
  // A network namespace does not change process IDs, so the number printed inside is valid out
  // here.
  cleanup.server = test::HeldProcess::Open(std::stoi(out), "turnserver");

  // A socket stays in the network namespace it was created in. Just its creation has to run inside
  // the client; the sends and receives below work from the test's own namespace.
  int fd = client->Within([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  // 300000 microseconds: with 30 attempts the test waits about 9 seconds for a server that stays
  // silent.
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3478);
  ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
  TransactionID txid{};
  // Gives 1, 8, 15 and so on, so bytes that are swapped or shifted in the echoed ID would show.
  for (std::size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto req = BindingRequest(txid);
  std::optional<BindingResponse> resp;
  // Every attempt sends the same request, so a late answer to an earlier one still carries the
  // expected ID.
  for (int attempt = 0; attempt < 30 && !resp; ++attempt) {  // coturn may still be starting
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A timeout gives -1 and an unreadable datagram gives no response; both lead to another
    // attempt.
    if (n > 0) resp = ParseBindingResponse(ByteView(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  ASSERT_TRUE(resp) << "no binding response from coturn";
  EXPECT_EQ(resp->id, txid);
  EXPECT_EQ(resp->mapped.addr().String(), "198.18.0.1");
  // The router picks the outer port, so no fixed number can be expected.
  EXPECT_NE(resp->mapped.port(), 0);
}

}  // namespace
}  // namespace qb::tunneltransport::stun
