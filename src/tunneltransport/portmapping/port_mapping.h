// Port mapping on the local gateway, so that peers can reach this PC's
// tunnel port from outside its NAT: NAT-PMP (RFC 6886) and PCP (RFC 6887)
// clients of our own over UDP to the gateway's port 5351, each request one
// exchange with retransmissions (250 ms, doubling, nine sends at most) until
// an answer, the context's end or the last wait; and UPnP IGD, its search
// our own, its description and SOAP requests made with the node's HTTP
// client (the context ends any of them), their answers read within
// kGatewayAnswerLimit by libminiupnpc's parsers.
//
//   auto m = QB_TRY(portmapping::RequestPCPMap(ctx, gateway, self, 41820, 41820, 7200s));
//   // m.External: the address and port peers use; m.Lifetime: renew before it ends
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/time/time.h"

namespace qb::tunneltransport::portmapping {

inline constexpr std::uint16_t kGatewayPort = 5351;
// How long the UPnP search reads the answers to its M-SEARCH (devices are
// asked to answer within a second of it): the search is our own, read in
// slices that look at the context, so it ends by then, at the context's end
// or once kMaxGatewayDevices are held, however many answers arrive.
inline constexpr Duration kUPnPSearchWait = std::chrono::seconds(2);
// At most this many distinct devices on the gateway are asked for their
// description: a gateway has one or two, and a LAN host's replies never grow
// the work.
inline constexpr std::size_t kMaxGatewayDevices = 4;
// The most of a UPnP gateway's answer (a description, a SOAP answer) that
// is read: either is a few kilobytes, and a longer one is refused unread.
inline constexpr std::size_t kGatewayAnswerLimit = 64 * 1024;
// Each request to a UPnP gateway on the LAN: its connect, its answer's head,
// and the whole of it.
inline constexpr Duration kGatewayConnectTimeout = std::chrono::seconds(3);
inline constexpr Duration kGatewayHeadTimeout = std::chrono::seconds(5);
inline constexpr Duration kGatewayRequestTimeout = std::chrono::seconds(10);
// How long the deletion of a mapping nobody will publish (its maker closed)
// may take.
inline constexpr Duration kMappingDeleteWait = std::chrono::seconds(5);

// The gateway answered with a result code other than success.
inline const Error ErrMappingRefused = Error::New("port mapping refused by the gateway");
// No answer, or no valid one, before the deadline.
inline const Error ErrMappingNoAnswer = Error::New("port mapping gateway did not answer");

using pcpNonce = std::array<std::uint8_t, 12>;

struct Mapping {
  std::string Type;  // "natpmp", "pcp" or "upnp"
  netip::AddrPort External;
  std::uint16_t InternalPort = 0;
  Duration Lifetime{};
  std::uint32_t Epoch = 0;  // NAT-PMP and PCP: the gateway's epoch seconds
  // What its deletion names: PCP, the request's nonce; UPnP, the control
  // URL and service type it was made on.
  pcpNonce Nonce{};
  std::string Control;
  std::string Service;
};

// ---- NAT-PMP (RFC 6886) ----

std::vector<std::uint8_t> encodeNATPMPExternalAddressRequest();
// Opcode 1: UDP. A lifetime of 0 deletes the mapping.
std::vector<std::uint8_t> encodeNATPMPMapRequest(std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                                                 std::uint32_t lifetimeSeconds);
struct natpmpResponse {
  std::uint8_t opcode = 0;  // the request's opcode + 128
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  netip::Addr external;      // the external address answer
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t lifetime = 0;
};
Result<natpmpResponse> decodeNATPMPResponse(std::span<const std::uint8_t> packet);

// ---- PCP (RFC 6887) ----

// A MAP request for UDP. A lifetime of 0 deletes the mapping.
std::vector<std::uint8_t> encodePCPMapRequest(netip::Addr client, const pcpNonce& nonce, std::uint16_t internalPort,
                                              std::uint16_t suggestedExternalPort, std::uint32_t lifetimeSeconds);
struct pcpMapResponse {
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  pcpNonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  netip::Addr external;
};
Result<pcpMapResponse> decodePCPMapResponse(std::span<const std::uint8_t> packet);

// ---- what a gateway's answer may name ----

// A UPnP device's URL (its description, a control URL) in the one form the
// port mapping hands to libminiupnpc.
struct deviceURL {
  netip::AddrPort at;  // the address and port the library connects to
  std::string path;    // from the first "/"
  // "http://" + at + path: rebuilt, so the library is never handed a form
  // it could read otherwise.
  std::string String() const;
};
// A device's URL when nothing in it can lead the library elsewhere: "http://",
// an IPv4 address or a bracketed IPv6 one as canonical text, optionally ":"
// and a port of 1 to 65535 without a leading zero, then a path of printable
// ASCII; and the library's own reading of it names the same address, port
// and path. None for anything else: user information ("@", which the library
// takes as part of the host), a name, a zone, an empty, signed or wrapping
// port, no path, a space or control character.
std::optional<deviceURL> readDeviceURL(std::string_view url);
// The lease a NAT-PMP or PCP gateway answered for a mapping asked for
// asked: never longer than asked, as a gateway (or a LAN host answering in
// its place) may name any lifetime up to 2^32-1 s; none for 0, which maps
// nothing.
std::optional<Duration> grantedLease(std::uint32_t answered, Duration asked);
// RFC 6886 section 3.6: whether a gateway that answered `was` seconds since
// the start of its epoch, elapsed ago by this node's clock, has lost its
// mappings (restarted) when it now answers is: is trails the conservative
// estimate, was and seven eighths of the time passed, by more than 2 s.
bool epochWentBack(std::uint32_t was, Duration elapsed, std::uint32_t is);
// The lease a UPnP gateway reports back for a mapping asked for asked: its
// seconds when they are plain decimal digits, more than 0 and less than
// asked; asked otherwise (0 is an unlimited lease; anything else is no
// answer).
Duration heldLease(std::string_view reported, Duration asked);
// Whether an external address a gateway named can be published: a global
// unicast address that is none of this node's own (own).
bool publishableExternal(netip::Addr external, std::span<const netip::Addr> own);
// The addresses of this host's interfaces, loopback and tunnel included.
std::vector<netip::Addr> ownAddresses();

// The LOCATION an SSDP answer to an M-SEARCH names ("HTTP/1.1 200" and a
// LOCATION header, its name in any case, its value without the blanks
// around it); none for anything else.
std::optional<std::string_view> ssdpAnswerLocation(std::string_view datagram);

// The UPnP devices on the gateway that a search's answers name: only an
// answer whose UDP source is the gateway's address counts, so no other host
// of the LAN takes a device's place however soon or often it answers; each
// location it names is read (readDeviceURL) and kept when it is on the
// gateway and not held already, until kMaxGatewayDevices are held. Anything
// else costs one reading and is never kept.
class gatewayDevices {
 public:
  explicit gatewayDevices(netip::Addr gateway) : gateway_(gateway) {}
  // The search's reader: takes one datagram answering it, from source. True
  // once the devices are full, when nothing more is taken.
  bool Read(netip::Addr source, std::string_view datagram);
  // Takes one location the gateway answered with; true once full.
  bool Offer(std::string_view location);
  bool Full() const { return devices_.size() >= kMaxGatewayDevices; }
  // In the order they answered.
  const std::vector<deviceURL>& Devices() const { return devices_; }
  // The answers from another source, with no location, or whose location
  // was not read or is not on the gateway.
  int Refused() const { return refused_; }

 private:
  netip::Addr gateway_;
  std::vector<deviceURL> devices_;
  std::unordered_set<std::string> held_;
  int refused_ = 0;
};

// Sends the M-SEARCH for a UPnP gateway out of client's interface and reads
// the answers (gatewayDevices::Read, each with its source) for wait, until
// the context ends (its error) or the devices are full.
Result<gatewayDevices> searchUPnPGateway(const Context& ctx, netip::Addr gateway, netip::Addr client,
                                         Duration wait = kUPnPSearchWait);

// ---- clients ----
// Each answer comes from the gateway (its address and port), of the size
// and opcode of its request's answer, or is not taken (nor does it shorten
// the wait); a mapping whose external address is not publishable is
// refused (ErrMappingRefused), and its lifetime is at most the one asked. A context that ends while a map request is
// out has the mapping asked for deleted (within kMappingDeleteWait) before
// its error returns: the gateway may have made it.

// The gateway's NAT-PMP answer naming its external address (opcode 128),
// with its epoch; ErrMappingRefused for a refusal. Whoever can send from the
// gateway's address can answer in its place.
Result<natpmpResponse> RequestNATPMPExternalAddress(const Context& ctx, netip::AddrPort gateway);
// Maps the UDP port through NAT-PMP: the external address, then the map.
Result<Mapping> RequestNATPMPMap(const Context& ctx, netip::AddrPort gateway, std::uint16_t internalPort,
                                 std::uint16_t suggestedExternalPort, Duration lifetime);
Result<Mapping> RequestPCPMap(const Context& ctx, netip::AddrPort gateway, netip::Addr client,
                              std::uint16_t internalPort, std::uint16_t suggestedExternalPort, Duration lifetime);
// Maps the UDP port on the UPnP IGD of the gateway: only a device whose
// description and control URLs are on the gateway's address (as
// readDeviceURL reads them) is asked, and the mapping is read back from it
// before it counts. The context is looked at before each request and ends
// any in progress; once the mapping was asked for, a context ended before
// it counts has it deleted as above (when the gateway maps that port to
// client).
Result<Mapping> RequestUPnPMap(const Context& ctx, netip::Addr gateway, netip::Addr client, std::uint16_t internalPort,
                               std::uint16_t suggestedExternalPort, Duration lifetime);
// RequestUPnPMap after its search: locations are the description URLs the
// devices that answered it named, in the order they answered, taken as
// gatewayDevices takes them (one pass, the context looked at for each), and
// the devices held asked in turn.
Result<Mapping> mapOnUPnPGateway(const Context& ctx, std::span<const std::string> locations, netip::Addr gateway,
                                 netip::Addr client, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                                 Duration lifetime);

// Deletes a mapping one of the clients above made (a UPnP one only where
// the gateway still maps its external port to client's internal port):
// for a mapping made as its maker was closed, which nobody will renew.
// gateway: the NAT-PMP and PCP server (its address alone counts for UPnP).
Error DeleteMapping(const Context& ctx, netip::AddrPort gateway, netip::Addr client, const Mapping& m);

}  // namespace qb::tunneltransport::portmapping
