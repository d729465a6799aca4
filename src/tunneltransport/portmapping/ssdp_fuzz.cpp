// What any host of the local network may answer the port mapping's search
// for a UPnP gateway: the SSDP reply datagrams, read by the mapping's own
// search as they arrive from the LAN. The target runs in a network
// namespace of its own (root), whose loopback carries multicast: a responder
// joined to 239.255.255.250:1900 answers each M-SEARCH the search sends with
// the input's datagrams, and the search reads them for a short wait (on
// loopback they arrive at once). The devices it holds must each be named by
// a reply, be on the gateway and be distinct, and be no more than
// kMaxGatewayDevices; the mapping then asks them of the loopback gateway,
// which answers the description and status requests with the input's last
// bytes.
//
// The input: one byte, the number of datagrams less one (modulo four);
// each datagram, a two-byte big-endian length and its bytes (one whose
// length runs past the end takes the rest), where "{gateway}" stands for the
// loopback gateway's address; what is left, the gateway's HTTP answer to
// every request.
//
// Without a namespace of its own (not root), the target says so once and
// never sends a search on the host's network: only the description and
// status answers are read.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/netip/netip.h"
#include "support/fuzz_fault.h"
#include "support/netns.h"
#include "support/raw_http_server.h"
#include "support/run_command.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace {

using namespace qb;

// How long the search reads the replies: the responder answers on the
// namespace's loopback at once.
constexpr qb::Duration kSearchWait = std::chrono::milliseconds(20);
constexpr std::size_t kMaxDatagrams = 4;
// More than the library reads of one datagram, so a longer one is cut short
// by the library, as on the LAN.
constexpr std::size_t kMaxDatagram = 4096;

// The LAN host that answers the search. Never destroyed: it answers until
// the fuzzer's process ends.
class searchResponder {
 public:
  // Empty when it cannot listen, with why in reason.
  static searchResponder* Make(std::string& reason) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(reason, "socket", -1);
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1900);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail(reason, "bind :1900", fd);
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return fail(reason, "join 239.255.255.250 on lo", fd);
    }
    auto* responder = new searchResponder(fd);
    std::thread([responder] { responder->serve(); }).detach();
    return responder;
  }

  void SetReplies(std::vector<std::string> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }

 private:
  explicit searchResponder(int fd) : fd_(fd) {}

  static searchResponder* fail(std::string& reason, const char* what, int fd) {
    reason = std::string(what) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }

  void serve() {
    char search[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, search, sizeof search, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (std::string_view(search, static_cast<std::size_t>(n)).substr(0, 9) != "M-SEARCH ") continue;
      std::vector<std::string> replies;
      {
        std::lock_guard lock(mu_);
        replies = replies_;
      }
      for (const std::string& reply : replies) {
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
      }
    }
  }

  const int fd_;
  std::mutex mu_;
  std::vector<std::string> replies_;
};

struct world {
  test::RawHttpServer* gateway = nullptr;
  searchResponder* responder = nullptr;  // none without a namespace of its own
};

world& theWorld() {
  static world w;
  return w;
}

bool inSomeReply(std::string_view text, const std::vector<std::string>& replies) {
  for (const std::string& reply : replies) {
    if (reply.find(text) != std::string::npos) return true;
  }
  return false;
}

// The gateway's port is chosen when it starts: a reply names it as
// "{gateway}", which becomes the gateway's "http://127.0.0.1:<port>".
void nameTheGateway(std::vector<std::string>& replies) {
  static constexpr std::string_view kName = "{gateway}";
  const std::string base = theWorld().gateway->URL("");
  for (std::string& reply : replies) {
    for (std::size_t at = reply.find(kName); at != std::string::npos; at = reply.find(kName, at + base.size())) {
      reply.replace(at, kName.size(), base);
    }
  }
}

void discover(std::vector<std::string> replies) {
  namespace portmapping = tunneltransport::portmapping;
  world& w = theWorld();
  nameTheGateway(replies);
  w.responder->SetReplies(replies);
  const auto gateway = *netip::ParseAddr("127.0.0.1");
  auto devices = portmapping::searchUPnPGateway(Background(), gateway, gateway, kSearchWait);
  if (!devices) return;
  if (devices->Devices().size() > portmapping::kMaxGatewayDevices) test::FuzzFault("more devices held than the bound");
  std::vector<std::string> held;
  for (const portmapping::deviceURL& d : devices->Devices()) {
    const std::string url = d.String();
    if (d.at.addr() != gateway) test::FuzzFault("a held device is not on the gateway");
    // What the search holds was in a reply: a location of its own making
    // would be asked elsewhere. (The address and port are the gateway's,
    // rebuilt with the port always named.)
    if (!inSomeReply(d.path, replies)) test::FuzzFault("a held device's path is in no reply");
    for (const std::string& before : held) {
      if (before == url) test::FuzzFault("a device held twice");
    }
    held.push_back(url);
  }
  (void)portmapping::mapOnUPnPGateway(Background(), held, gateway, gateway, 41641, 41641, std::chrono::hours(2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world& w = theWorld();
  std::string reason = test::EnterNewNetworkNamespace();
  if (reason.empty()) {
    // The search goes to the multicast group; the namespace's loopback
    // carries it to the responder.
    auto [rc, out] = test::RunCommand("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo");
    if (rc != 0) {
      reason = "multicast on the namespace's loopback: " + out;
    } else {
      w.responder = searchResponder::Make(reason);
    }
  }
  if (w.responder == nullptr) {
    std::fprintf(stderr,
                 "ssdp_fuzz: the search replies are not fuzzed, only the description and status answers (%s)\n",
                 reason.c_str());
  }
  try {
    w.gateway = new test::RawHttpServer();
  } catch (const std::exception& e) {
    // A namespace whose loopback could not be brought up has no 127.0.0.1.
    std::fprintf(stderr, "ssdp_fuzz: no loopback gateway (%s): every input is skipped\n", e.what());
    w.responder = nullptr;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  world& w = theWorld();
  if (size < 1 || w.gateway == nullptr) return 0;
  const std::size_t count = data[0] % kMaxDatagrams + 1;
  std::size_t at = 1;
  std::vector<std::string> replies;
  while (replies.size() < count && at < size) {
    std::size_t length = data[at] << 8;
    if (at + 1 < size) length |= data[at + 1];
    at += 2;
    if (at > size) at = size;
    if (length > size - at) length = size - at;
    replies.emplace_back(reinterpret_cast<const char*>(data + at), length < kMaxDatagram ? length : kMaxDatagram);
    at += length;
  }
  w.gateway->SetAnswer(std::string_view(reinterpret_cast<const char*>(data + at), size - at));
  if (w.responder != nullptr) {
    discover(std::move(replies));
  } else {
    UPNPUrls urls{};
    IGDdatas igd{};
    char lan[64] = {};
    if (UPNP_GetIGDFromUrl(w.gateway->URL("/rootDesc.xml").c_str(), &urls, &igd, lan, sizeof lan) != 0) {
      FreeUPNPUrls(&urls);
    }
  }
  return 0;
}
