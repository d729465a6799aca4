// The port mapping's own checks of what a UPnP gateway answers, which any
// host of the local network can answer in its place: RequestUPnPMap after
// its search (mapOnUPnPGateway), handed the locations the search found and
// asking a loopback gateway that answers its requests in turn with the
// input's answers (the description, the status, the external address, the
// mapping, the mapping read back). What it reads of them is the product's:
// every location and control URL, the status, the external address, the
// mapping read back and its lease. (libminiupnpc's readers of the same
// bytes are upnp_fuzz.cpp's.)
//
// A second listener, on 127.0.0.2, stands for another host of the LAN: a
// location or a description may name it, and any connection to it is a
// fault (the kernel queues it before the library's connect returns; it is
// never accepted). So is a mapping taken that is not the one asked for,
// whose external address may not be published, or whose lease is none or
// longer than the one asked for; and a URL taken that reads back as
// another.
//
// The input: sections, each a two-byte big-endian length and its bytes
// (one whose length runs past the end takes the rest); the first, the
// locations the search found, one a line; each further one, the gateway's
// HTTP answer to its next request (the last taken again for any later one).
// "{gateway}" stands for the loopback gateway's "127.0.0.1:<port>",
// "{other}" for the other host's "127.0.0.2:<port>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "support/fuzz_fault.h"
#include "support/raw_http_server.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace portmapping = qb::tunneltransport::portmapping;

namespace {

using namespace qb;
using namespace std::chrono_literals;

constexpr std::size_t kMaxLocations = 4;
constexpr std::size_t kMaxAnswers = 8;
constexpr std::uint16_t kPort = 41641;
constexpr Duration kLifetime = 7200s;

struct world {
  test::RawHttpServer* gateway = nullptr;
  int other = -1;  // the other host's listener
  std::string gatewayName;
  std::string otherName;
};

// Never destroyed: the gateway serves until the fuzzer's process ends.
world& theWorld() {
  static world* w = [] {
    auto* made = new world();
    made->gateway = new test::RawHttpServer();
    made->gatewayName = "127.0.0.1:" + std::to_string(made->gateway->port());
    made->other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t length = sizeof at;
    if (made->other < 0 || ::bind(made->other, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(made->other, 64) != 0 || ::getsockname(made->other, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      std::fprintf(stderr, "upnp_map_fuzz: cannot listen on 127.0.0.2\n");
      std::abort();
    }
    made->otherName = "127.0.0.2:" + std::to_string(ntohs(at.sin_port));
    return made;
  }();
  return *w;
}

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void name(std::string& text) {
  replaceAll(text, "{gateway}", theWorld().gatewayName);
  replaceAll(text, "{other}", theWorld().otherName);
}

bool otherHostAsked() {
  pollfd p{theWorld().other, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  world& w = theWorld();
  std::vector<std::string> sections;
  for (std::size_t at = 0; at < size && sections.size() < 1 + kMaxAnswers;) {
    std::size_t length = data[at] << 8;
    if (at + 1 < size) length |= data[at + 1];
    at = at + 2 > size ? size : at + 2;
    if (length > size - at) length = size - at;
    sections.emplace_back(reinterpret_cast<const char*>(data + at), length);
    name(sections.back());
    at += length;
  }
  if (sections.empty()) return 0;
  std::vector<std::string> locations;
  for (std::size_t at = 0; at <= sections[0].size() && locations.size() < kMaxLocations;) {
    const std::size_t end = std::min(sections[0].find('\n', at), sections[0].size());
    locations.push_back(sections[0].substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& location : locations) {
    if (auto read = portmapping::readDeviceURL(location)) {
      auto again = portmapping::readDeviceURL(read->String());
      if (!again || again->String() != read->String()) test::FuzzFault("a device's URL reads back as another");
    }
  }
  w.gateway->SetAnswers(std::vector<std::string>(sections.begin() + 1, sections.end()));
  const auto gateway = *netip::ParseAddr("127.0.0.1");
  const auto client = *netip::ParseAddr("172.31.90.2");
  auto m = portmapping::mapOnUPnPGateway(Background(), locations, gateway, client, kPort, kPort, kLifetime);
  if (otherHostAsked()) test::FuzzFault("a request went to a host that is not the gateway");
  if (m) {
    if (m->Type != "upnp" || m->InternalPort != kPort || m->External.port() != kPort) {
      test::FuzzFault("a mapping taken is not the one asked for");
    }
    if (!portmapping::publishableExternal(m->External.addr(), portmapping::ownAddresses())) {
      test::FuzzFault("a mapping taken names an external address that may not be published");
    }
    if (m->Lifetime <= Duration::zero() || m->Lifetime > kLifetime) test::FuzzFault("a mapping's lease is out of bounds");
  }
  return 0;
}
