// What any host of the local network may answer the port mapping's search
// for a UPnP gateway: the SSDP reply datagrams, each with its UDP source,
// fed to the search's own reader (gatewayDevices::Read) as the search feeds
// it what it receives, without its socket or its clock. Each datagram comes
// from the gateway or from another host of the LAN. The devices it holds
// must each be named by a reply from the gateway, be on the gateway and be
// distinct, and be no more than kMaxGatewayDevices; the mapping then asks
// them of the loopback gateway, which answers the description and status
// requests with the input's last bytes.
//
// The input: one byte, whose two low bits are the number of datagrams less
// one and whose next four say, for each datagram in turn, that another
// host sent it (set) or the gateway (clear); each datagram, a two-byte
// big-endian length and its bytes (one whose length runs past the end
// takes the rest), where "{gateway}" stands for the loopback gateway's
// address; what is left, the gateway's HTTP answer to every request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/netip/netip.h"
#include "support/fuzz_fault.h"
#include "support/raw_http_server.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace {

using namespace qb;

constexpr std::size_t kMaxDatagrams = 4;
// The most the search reads of one datagram.
constexpr std::size_t kMaxDatagram = 1536;

struct reply {
  bool fromGateway = true;
  std::string datagram;
};

// The gateway; never destroyed, so it serves until the fuzzer's process
// ends. Empty when loopback cannot be listened on.
test::RawHttpServer* theGateway() {
  static test::RawHttpServer* gateway = []() -> test::RawHttpServer* {
    try {
      return new test::RawHttpServer();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ssdp_fuzz: no loopback gateway (%s): every input is skipped\n", e.what());
      return nullptr;
    }
  }();
  return gateway;
}

bool inSomeGatewayReply(std::string_view text, const std::vector<reply>& replies) {
  for (const reply& r : replies) {
    if (r.fromGateway && r.datagram.find(text) != std::string::npos) return true;
  }
  return false;
}

// The gateway's port is chosen when it starts: a reply names it as
// "{gateway}", which becomes the gateway's "http://127.0.0.1:<port>".
void nameTheGateway(std::vector<reply>& replies) {
  static constexpr std::string_view kName = "{gateway}";
  const std::string base = theGateway()->URL("");
  for (reply& r : replies) {
    std::string& text = r.datagram;
    for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + base.size())) {
      text.replace(at, kName.size(), base);
    }
  }
}

void discover(std::vector<reply> replies) {
  namespace portmapping = tunneltransport::portmapping;
  nameTheGateway(replies);
  const auto gateway = *netip::ParseAddr("127.0.0.1");
  const auto other = *netip::ParseAddr("127.0.0.2");
  portmapping::gatewayDevices devices(gateway);
  for (const reply& r : replies) {
    if (devices.Read(r.fromGateway ? gateway : other, r.datagram) != devices.Full()) {
      test::FuzzFault("the reader's answer is not whether the devices are full");
    }
  }
  if (devices.Devices().size() > portmapping::kMaxGatewayDevices) test::FuzzFault("more devices held than the bound");
  std::vector<std::string> held;
  for (const portmapping::deviceURL& d : devices.Devices()) {
    const std::string url = d.String();
    if (d.at.addr() != gateway) test::FuzzFault("a held device is not on the gateway");
    // What the search holds was in a reply of the gateway's: one another
    // host named, or of its own making, would be asked in the gateway's
    // place. (The address and port are the gateway's, rebuilt with the
    // port always named.)
    if (!inSomeGatewayReply(d.path, replies)) test::FuzzFault("a held device's path is in no reply of the gateway");
    for (const std::string& before : held) {
      if (before == url) test::FuzzFault("a device held twice");
    }
    held.push_back(url);
  }
  (void)portmapping::mapOnUPnPGateway(Background(), held, gateway, gateway, 41641, 41641, std::chrono::hours(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::RawHttpServer* gateway = theGateway();
  if (size < 1 || gateway == nullptr) return 0;
  const std::size_t count = data[0] % kMaxDatagrams + 1;
  std::size_t at = 1;
  std::vector<reply> replies;
  while (replies.size() < count && at < size) {
    std::size_t length = data[at] << 8;
    if (at + 1 < size) length |= data[at + 1];
    at += 2;
    if (at > size) at = size;
    if (length > size - at) length = size - at;
    const bool fromOther = (data[0] >> (2 + replies.size())) & 1;
    replies.push_back(reply{.fromGateway = !fromOther,
                            .datagram = std::string(reinterpret_cast<const char*>(data + at),
                                                    length < kMaxDatagram ? length : kMaxDatagram)});
    at += length;
  }
  gateway->SetAnswer(std::string_view(reinterpret_cast<const char*>(data + at), size - at));
  discover(std::move(replies));
  return 0;
}
