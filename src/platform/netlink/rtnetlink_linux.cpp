/*
 * Speaks to the Linux kernel over netlink to list and change links, IPv4 addresses and routes, and
 * to read routing rules, reverse-path filters, nftables tables and ipsets. A public call builds a
 * message, and request or dump opens a socket of its own for it and hands the answers to a
 * callback that gathers them through a data pointer. The callbacks are stateless: what they gather
 * lives in the caller's object, and dump empties it before it asks an interrupted listing again.
 * The functions in rtnetlinkanswers feed the same callbacks from bytes a caller already holds,
 * without a socket.
 */
#include "platform/netlink/rtnetlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netconf.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "platform/netlink/rtnetlink_answers.h"

namespace qb::platform {
namespace {

// Compared by identity: readAnswer wraps it with %w, and dump asks again on this error alone,
// returning any other at once.
const Error errDumpInterrupted = Error::New("the kernel interrupted the dump: it changed while being listed");
// EINVAL and EACCES, which a route look-up answers for a blackhole and a
// prohibit route.
const Error errInvalid = Error::New(std::strerror(EINVAL));
// errnoError wraps both with %w, so that RouteToIPv4 can tell them from other failures and answer
// ErrNetlinkNoRoute instead.
const Error errDenied = Error::New(std::strerror(EACCES));

// Sorts an errno into the errors callers can test for with Is, with what as the prefix. ENODEV,
// for example, becomes ErrNetlinkNotFound with the system's text in brackets; a number of no group
// keeps its text alone and matches none of them.
Error errnoError(std::string_view what, int err) {
  // Copied at once, since strerror may reuse its buffer on a later call.
  const std::string text = std::strerror(err);
  if (err == EEXIST) return Errorf("%s: %w", what, ErrNetlinkExists);
  if (err == ENOENT || err == ESRCH || err == ENODEV || err == EADDRNOTAVAIL) {
    return Errorf("%s: %w (%s)", what, ErrNetlinkNotFound, text);
  }
  // No way to the destination is kept apart from ErrNetlinkNotFound, which stands for an object
  // that is missing.
  if (err == ENETUNREACH || err == EHOSTUNREACH) return Errorf("%s: %w (%s)", what, ErrNetlinkNoRoute, text);
  if (err == EINVAL) return Errorf("%s: %w", what, errInvalid);
  if (err == EACCES) return Errorf("%s: %w", what, errDenied);
  return Errorf("%s: %s", what, text);
}

// Hands each message of one receive to cb: true when the answer ended in it.
// libmnl reports a part of a dump the kernel flagged NLM_F_DUMP_INTR as
// EINTR: what was listed may be inconsistent, and the dump is asked again.
// The length of the messages at the start of buf that are framed whole.
// libmnl reads a message length of 2^31 or more as a negative one, which
// always fits, and then steps that far: such a message (the kernel never
// sends one) ends what is read, as a length past the end does.
std::size_t framedLength(const char* buf, std::size_t n) {
  // Steps from header to header. With 40 bytes, a first message of 20 and a second that states
  // 0x80000000, the second exceeds the 20 left, so the result is 20 and libmnl sees the first
  // alone.
  std::size_t at = 0;
  // Once a whole header fits, at is below n, so n - at in the next check cannot wrap.
  while (at + sizeof(nlmsghdr) <= n) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
    // A length below the header's own size also ends the walk: a stated 0 would leave at where it
    // is and loop without end.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > n - at) break;
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
  // The last message may lack its padding: one of 18 bytes in a buffer of 18 moves at to 20, and
  // the result must stay within the buffer.
  return std::min(at, n);
}

// True means the answer is complete (an acknowledgement or the end of a dump), false that more
// receives follow. A receive with no whole message at its start is false as well, as no callback
// runs and nothing stops the read.
Result<bool> readAnswer(char* buf, std::size_t n, unsigned seq, unsigned portid, mnl_cb_t cb, void* data,
                        std::string_view what) {
  const int rc = mnl_cb_run(buf, framedLength(buf, n), seq, portid, cb, data);
  // Tested ahead of errnoError, which would turn EINTR into a plain text error that dump could not
  // recognise and retry.
  if (rc < 0 && errno == EINTR) return Fail(Errorf("%s: %w", what, errDumpInterrupted));
  if (rc < 0) return Fail(errnoError(what, errno));
  return rc == MNL_CB_STOP;
}

// The same over bytes of a caller's, copied where a message header may be
// read in place.
Result<bool> readAnswer(std::string_view bytes, mnl_cb_t cb, void* data, std::string_view what) {
  // A vector of headers gives the copy a header's alignment, which a string_view does not promise.
  // The extra element rounds up: 20 bytes need 20 / 16 + 1 = 2 headers, and empty input still has
  // one to point at.
  std::vector<nlmsghdr> aligned(bytes.size() / sizeof(nlmsghdr) + 1);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  // A sequence number and port id of 0 turn off libmnl's check of both, so bytes from any request
  // are accepted here.
  return readAnswer(reinterpret_cast<char*>(aligned.data()), bytes.size(), 0, 0, cb, data, what);
}

// One netlink socket per request: requests are rare (a few per apply) and
// a private socket keeps concurrent callers apart without a lock.
class socketHandle {
 public:
  // A failed open leaves nl_ null and the reason in errno, so open() has to follow before anything
  // else can overwrite errno.
  explicit socketHandle(int protocol = NETLINK_ROUTE) : nl_(mnl_socket_open2(protocol, SOCK_CLOEXEC)) {}
  ~socketHandle() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  // To be called once before run: it reports the constructor's failure and binds the socket, which
  // gives it the port id that run compares answers with.
  Error open() {
    if (nl_ == nullptr) return errnoError("open netlink socket", errno);
    // The kernel picks the port id, so several sockets of one process do not collide.
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return errnoError("bind netlink socket", errno);
    return {};
  }

  // Sends one message and reads until the kernel's acknowledgement or the
  // end of a dump, handing each answer to cb.
  Error run(nlmsghdr* msg, std::string_view what, mnl_cb_t cb = nullptr, void* data = nullptr) {
    // The counter keeps two requests of one socket within the same second apart; libmnl refuses an
    // answer that carries another number.
    const unsigned seq = ++seq_ + static_cast<unsigned>(time(nullptr));
    msg->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl_, msg, msg->nlmsg_len) < 0) return errnoError(what, errno);
    const unsigned portid = mnl_socket_get_portid(nl_);
    // libmnl reports a receive larger than the buffer as an error, so a cut-off answer is not
    // taken for a whole one.
    std::vector<char> buf(32768);
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      // A signal interrupted the wait, not the dump: the request is still under way, so it is read
      // on and not sent again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError(what, errno);
      // Leaves the loop on a failure or on the end of the answer. A request must therefore ask for
      // an acknowledgement (NLM_F_ACK) or a dump (NLM_F_DUMP); with neither, a request that
      // succeeds would leave this loop waiting for an end that does not come.
      if (QB_TRY(readAnswer(buf.data(), static_cast<std::size_t>(n), seq, portid, cb, data, what))) return {};
    }
  }

 private:
  // Owned by this object; null when the socket could not be opened.
  mnl_socket* nl_;
  unsigned seq_ = 0;
};

// A request under construction. hdr points into buf, so a message is handed on by reference: a
// copy's hdr would still point into the first one's buffer.
struct message {
  std::vector<char> buf = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* hdr;
  message(std::uint16_t type, std::uint16_t flags) {
    // Clears the header and sets its length to the bare header, so it must come before the type
    // and flags are written.
    hdr = mnl_nlmsg_put_header(buf.data());
    hdr->nlmsg_type = type;
    hdr->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  // Appends the fixed header of the message's kind, zeroed, and returns it to be filled in. Call
  // it once and before any attribute: both are placed at the current end of the message, and the
  // kernel looks for attributes after the fixed header.
  template <typename T>
  T* extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(hdr, sizeof(T)));
  }
};

// One exchange on a socket that lives as long as the call. The protocol has to fit the message:
// NETLINK_ROUTE for links, addresses, routes and rules, NETLINK_NETFILTER for ipsets and nftables.
Error request(message& m, std::string_view what, mnl_cb_t cb = nullptr, void* data = nullptr,
              int protocol = NETLINK_ROUTE) {
  socketHandle s(protocol);
  QB_CHECK(s.open());
  return s.run(m.hdr, what, cb, data);
}

// A dump changes under its reader whenever another process adds or removes
// a link, an address, a route or a firewall table meanwhile; the kernel then
// flags it interrupted, and the whole dump is asked again from a clean
// slate (restart empties what the callback gathered). A bounded number of
// tries: a table that changes without pause still ends in an error.
constexpr int kDumpTries = 16;

// Returns the first outcome that is not an interruption, success included. The same message serves
// each try, as run stamps a new sequence number on it before sending.
Error dump(message& m, std::string_view what, mnl_cb_t cb, void* data, const std::function<void()>& restart,
           int protocol = NETLINK_ROUTE) {
  Error err;
  for (int attempt = 0; attempt < kDumpTries; ++attempt) {
    // The callbacks add to what is there, so without this the entries listed before the
    // interruption would appear twice.
    if (attempt > 0 && restart) restart();
    err = request(m, what, cb, data, protocol);
    if (!Is(err, errDumpInterrupted)) return err;
  }
  // Reached when the last try was interrupted too; what the callback gathered is then incomplete
  // and callers drop it.
  return err;
}

// Collects a message's attributes into tb[0..Max] by type, skipping types
// this kernel header does not know.
template <int Max>
int collectAttr(const nlattr* attr, void* data) {
  // data must be an array of Max + 1 null pointers, since a type the message lacks is left
  // untouched. Of two attributes of one type the later one stays.
  auto* tb = static_cast<const nlattr**>(data);
  // Skipping answers OK, because an error here would end the parse and lose the attributes that
  // follow.
  if (mnl_attr_type_valid(attr, Max) < 0) return MNL_CB_OK;
  // libmnl strips the nested and byte-order flags from the type, so a flagged attribute still
  // lands at its plain number, within the array.
  tb[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

// The message's fixed header, when the message is long enough to hold it.
template <typename T>
const T* fixedHeader(const nlmsghdr* nlh) {
  // framedLength has let through only messages of at least a header's length, so the payload
  // length cannot wrap below zero. The callbacks pass over a message for which this is null.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(T)) return nullptr;
  return static_cast<const T*>(mnl_nlmsg_get_payload(nlh));
}

// A string attribute's text up to its terminating zero, or its whole
// payload when the zero is missing.
std::string attrString(const nlattr* attr) {
  // The payload length bounds the search: "eth0" with its zero (5 bytes) and "game0" without one
  // (5 bytes) both give their text, and nothing after the attribute is read.
  const auto* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(text, ::strnlen(text, mnl_attr_get_payload_len(attr)));
}

// A 32-bit attribute's value; 0 when the payload is not 4 bytes.
std::uint32_t attrU32(const nlattr* attr) {
  // A missing attribute gives 0 too, so callers may pass a table's entry unchecked. The bytes are
  // taken as they lie: an address stays in network order and compares directly with be32's result.
  if (attr == nullptr || mnl_attr_get_payload_len(attr) != sizeof(std::uint32_t)) return 0;
  return mnl_attr_get_u32(attr);
}

// Appends one LinkInfo for each message that holds an ifinfomsg. Fields whose attribute is missing
// keep LinkInfo's defaults.
int linkCallback(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<LinkInfo>*>(data);
  const auto* ifm = fixedHeader<ifinfomsg>(nlh);
  if (ifm == nullptr) return MNL_CB_OK;
  const nlattr* tb[IFLA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifm), collectAttr<IFLA_MAX>, tb);
  LinkInfo link;
  link.Index = static_cast<std::uint32_t>(ifm->ifi_index);
  link.Up = (ifm->ifi_flags & IFF_UP) != 0;
  link.Loopback = (ifm->ifi_flags & IFF_LOOPBACK) != 0;
  if (tb[IFLA_IFNAME] != nullptr) link.Name = attrString(tb[IFLA_IFNAME]);
  if (tb[IFLA_IFALIAS] != nullptr) link.Alias = attrString(tb[IFLA_IFALIAS]);
  if (tb[IFLA_MTU] != nullptr) link.MTU = attrU32(tb[IFLA_MTU]);
  if (tb[IFLA_LINKINFO] != nullptr) {
    const nlattr* info[IFLA_INFO_MAX + 1] = {};
    // Attributes nest here: IFLA_LINKINFO holds the kind and IFLA_INFO_DATA, which in turn holds
    // the settings of that kind.
    mnl_attr_parse_nested(tb[IFLA_LINKINFO], collectAttr<IFLA_INFO_MAX>, info);
    if (info[IFLA_INFO_KIND] != nullptr) link.Kind = attrString(info[IFLA_INFO_KIND]);
    // The numbers inside IFLA_INFO_DATA have a meaning of their own for each kind, so they may be
    // read as IFLA_BR_ values for a bridge alone.
    if (link.Kind == "bridge" && info[IFLA_INFO_DATA] != nullptr) {
      const nlattr* br[IFLA_BR_MAX + 1] = {};
      mnl_attr_parse_nested(info[IFLA_INFO_DATA], collectAttr<IFLA_BR_MAX>, br);
      if (br[IFLA_BR_VLAN_FILTERING] != nullptr && mnl_attr_get_payload_len(br[IFLA_BR_VLAN_FILTERING]) >= 1) {
        link.VlanFiltering = mnl_attr_get_u8(br[IFLA_BR_VLAN_FILTERING]) != 0;
      }
    }
  }
  // The length is checked first, since mnl_attr_get_u32 reads four bytes whatever the attribute
  // holds.
  if (tb[IFLA_MASTER] != nullptr && mnl_attr_get_payload_len(tb[IFLA_MASTER]) == 4) {
    link.Master = mnl_attr_get_u32(tb[IFLA_MASTER]);
  }
  if (tb[IFLA_LINK] != nullptr && mnl_attr_get_payload_len(tb[IFLA_LINK]) == 4) link.Lower = mnl_attr_get_u32(tb[IFLA_LINK]);
  // The attribute's presence says that the lower link is in another network namespace; Lower is
  // then an index there and may equal that of an unrelated link here.
  link.LowerElsewhere = tb[IFLA_LINK_NETNSID] != nullptr;
  out->push_back(std::move(link));
  return MNL_CB_OK;
}

// Changes an existing link: without NLM_F_CREATE, RTM_NEWLINK does not make a new one. fill adds
// the change itself, as flags in the ifinfomsg or as attributes, and runs before setLink returns,
// so it may capture the caller's locals by reference.
Error setLink(std::uint32_t index, std::string_view what, const std::function<void(message&, ifinfomsg*)>& fill) {
  message m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = m.extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  fill(m, ifm);
  return request(m, what);
}

std::uint32_t be32(const netip::Addr& a) {
  auto o = a.As4();
  std::uint32_t v;
  std::memcpy(&v, o.data(), 4);
  return v;
}

// What addrCallback works on: the link asked for, 0 for every link, and the addresses found so
// far.
struct addrDump {
  std::uint32_t index;
  std::vector<IPv4Address> out;
};

int addrCallback(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<addrDump*>(data);
  const auto* ifa = fixedHeader<ifaddrmsg>(nlh);
  if (ifa == nullptr || ifa->ifa_family != AF_INET) return MNL_CB_OK;
  // The filter by link is applied here, so the addresses of other links in the same answer are
  // dropped.
  if (dump->index != 0 && ifa->ifa_index != dump->index) return MNL_CB_OK;
  const nlattr* tb[IFA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifa), collectAttr<IFA_MAX>, tb);
  // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the link's own, so
  // the local one goes first.
  const nlattr* a = tb[IFA_LOCAL] != nullptr ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
  if (a == nullptr || mnl_attr_get_payload_len(a) != 4) return MNL_CB_OK;
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), mnl_attr_get_payload(a), 4);
  dump->out.push_back({ifa->ifa_index, netip::Addr::From4(octets), ifa->ifa_prefixlen, ifa->ifa_scope});
  return MNL_CB_OK;
}

// Shared by adding and deleting, which differ in type and flags. It sends universe scope for both,
// whatever scope the given address carries.
Error addressRequest(std::uint16_t type, std::uint16_t flags, const IPv4Address& address, std::string_view what) {
  // Checked before anything is sent: be32 needs an IPv4 address, and a prefix length outside 0 to
  // 32 would be cut to one byte below, 256 turning into 0.
  if (!address.Addr.Is4() || address.Index == 0 || address.PrefixLength < 0 || address.PrefixLength > 32) {
    return Errorf("%s: the address must be IPv4 on a link", what);
  }
  message m(type, NLM_F_ACK | flags);
  auto* ifa = m.extra<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(address.PrefixLength);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = address.Index;
  // Local and peer address are the same, which is how an ordinary address without a peer is
  // stated.
  mnl_attr_put_u32(m.hdr, IFA_LOCAL, be32(address.Addr));
  mnl_attr_put_u32(m.hdr, IFA_ADDRESS, be32(address.Addr));
  return request(m, what);
}

// Shared by adding and deleting. It works in the main table, the one routeCallback searches, so
// IPv4RouteExists can find what was added here.
Error routeRequest(std::uint16_t type, std::uint16_t flags, const IPv4Route& route, std::string_view what) {
  // An invalid Gateway is allowed and means that the destination is reached directly on the link;
  // a valid one has to be IPv4.
  if (!route.Destination.addr().Is4() || route.Destination.bits() < 0 || route.Destination.bits() > 32 ||
      route.Index == 0 || (route.Gateway.IsValid() && !route.Gateway.Is4())) {
    return Errorf("%s: the route must be IPv4 on a link", what);
  }
  message m(type, NLM_F_ACK | flags);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<unsigned char>(route.Destination.bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  // Without a gateway the destination is a neighbour on the link, hence link scope; with one it
  // lies beyond the link.
  rtm->rtm_scope = route.Gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(m.hdr, RTA_DST, be32(route.Destination.addr()));
  mnl_attr_put_u32(m.hdr, RTA_OIF, route.Index);
  mnl_attr_put_u32(m.hdr, RTA_PRIORITY, route.Metric);
  if (route.Gateway.IsValid()) mnl_attr_put_u32(m.hdr, RTA_GATEWAY, be32(route.Gateway));
  return request(m, what);
}

// What routeCallback works on. want is borrowed and must outlive the dump.
struct routeMatch {
  const IPv4Route* want;
  bool found = false;
};

// Keeps the family beside the name, as tables of two families may share one name. A message
// without a name adds nothing.
int tableCallback(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<NftablesTableName>*>(data);
  const auto* g = fixedHeader<nfgenmsg>(nlh);
  if (g == nullptr) return MNL_CB_OK;
  const nlattr* tb[NFTA_TABLE_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*g), collectAttr<NFTA_TABLE_MAX>, tb);
  if (tb[NFTA_TABLE_NAME] != nullptr) out->push_back({g->nfgen_family, attrString(tb[NFTA_TABLE_NAME])});
  return MNL_CB_OK;
}

// Sets found when a route of the main table agrees in destination, prefix length, link, metric and
// gateway. It does not set it back to false, so a match stays whatever routes follow.
int routeCallback(const nlmsghdr* nlh, void* data) {
  auto* m = static_cast<routeMatch*>(data);
  const auto* rtm = fixedHeader<rtmsg>(nlh);
  if (rtm == nullptr || rtm->rtm_family != AF_INET || rtm->rtm_table != RT_TABLE_MAIN) return MNL_CB_OK;
  if (rtm->rtm_dst_len != m->want->Destination.bits()) return MNL_CB_OK;
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), collectAttr<RTA_MAX>, tb);
  const std::uint32_t dst = attrU32(tb[RTA_DST]);
  const std::uint32_t oif = attrU32(tb[RTA_OIF]);
  const std::uint32_t prio = attrU32(tb[RTA_PRIORITY]);
  const std::uint32_t gw = attrU32(tb[RTA_GATEWAY]);
  // 0 stands for no gateway, matching what attrU32 gives for a route without RTA_GATEWAY.
  const std::uint32_t wantGW = m->want->Gateway.IsValid() ? be32(m->want->Gateway) : 0;
  if (dst == be32(m->want->Destination.addr()) && oif == m->want->Index && prio == m->want->Metric && gw == wantGW) {
    m->found = true;
  }
  return MNL_CB_OK;
}

// An address attribute of 4 or 16 bytes; invalid for any other length.
netip::Addr attrAddr(const nlattr* attr) {
  // An absent attribute is an invalid address too, which the hops use for "no gateway".
  if (attr == nullptr) return {};
  const std::size_t n = mnl_attr_get_payload_len(attr);
  if (n == 4) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), mnl_attr_get_payload(attr), 4);
    return netip::Addr::From4(a);
  }
  if (n == 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), mnl_attr_get_payload(attr), 16);
    return netip::Addr::From16(a);
  }
  return {};
}

// A hop's gateway: RTA_GATEWAY, or RTA_VIA for one of another family (an
// IPv6 neighbour of an IPv4 route).
netip::Addr gatewayOf(const nlattr* const* tb) {
  // Works on a table of RTA_MAX + 1 entries, from the whole message or from one hop of a multipath
  // route.
  if (tb[RTA_GATEWAY] != nullptr) return attrAddr(tb[RTA_GATEWAY]);
  if (const nlattr* via = tb[RTA_VIA]; via != nullptr && mnl_attr_get_payload_len(via) >= sizeof(rtvia)) {
    const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(via));
    const std::size_t n = mnl_attr_get_payload_len(via) - sizeof(rtvia);
    // Family and length have to agree. The check also bounds the copy below to the array's 16
    // bytes.
    if ((v->rtvia_family == AF_INET && n == 4) || (v->rtvia_family == AF_INET6 && n == 16)) {
      std::array<std::uint8_t, 16> a{};
      std::memcpy(a.data(), v->rtvia_addr, n);
      if (n == 4) return netip::Addr::From4({a[0], a[1], a[2], a[3]});
      return netip::Addr::From16(a);
    }
  }
  return {};
}

// One IPv4 route message of the kinds that decide where a packet goes, with
// its destination (in network order) and its hops as it lists them: its one
// (RTA_OIF, RTA_GATEWAY), or each of its multipath (RTA_MULTIPATH), whole
// within the attribute.
std::optional<IPv4RouteTo> routeOf(const nlmsghdr* nlh, std::uint32_t& destination) {
  // destination is written only once the message has passed the checks below, so a caller may use
  // it when a route is returned.
  const auto* rtm = fixedHeader<rtmsg>(nlh);
  // The upper bound on the prefix matters to routesToCallback, which shifts by 32 minus this
  // length.
  if (rtm == nullptr || rtm->rtm_family != AF_INET || rtm->rtm_dst_len > 32) return std::nullopt;
  // Local, broadcast and other kinds are passed over. The three refusing kinds stay, since a
  // packet may end at them.
  if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_UNREACHABLE && rtm->rtm_type != RTN_BLACKHOLE &&
      rtm->rtm_type != RTN_PROHIBIT) {
    return std::nullopt;
  }
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), collectAttr<RTA_MAX>, tb);
  destination = attrU32(tb[RTA_DST]);
  // rtm_table has eight bits, so a table such as 1000 is told by RTA_TABLE, which therefore goes
  // first.
  IPv4RouteTo route{.Table = tb[RTA_TABLE] != nullptr ? attrU32(tb[RTA_TABLE]) : rtm->rtm_table,
                    .PrefixLength = rtm->rtm_dst_len,
                    .Metric = attrU32(tb[RTA_PRIORITY]),
                    .Unicast = rtm->rtm_type == RTN_UNICAST,
                    .NexthopID = attrU32(tb[RTA_NH_ID])};
  // Index 0 is no link: a blackhole route, for one, gets no hop here.
  if (const std::uint32_t oif = attrU32(tb[RTA_OIF]); oif != 0) route.Hops.push_back({oif, gatewayOf(tb)});
  if (const nlattr* multipath = tb[RTA_MULTIPATH]) {
    const auto* at = static_cast<const char*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    // Each hop is an rtnexthop followed by its own attributes. Two hops of 16 bytes each (8 of
    // header, 8 for a gateway) take left from 32 to 16 to 0.
    while (left >= sizeof(rtnexthop)) {
      rtnexthop hop;
      // Copied out, so that reading the hop does not depend on its alignment in the buffer.
      std::memcpy(&hop, at, sizeof hop);
      // A length below the header's would make the subtraction below wrap, and one past left would
      // read beyond the attribute. The hops read so far are kept.
      if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
      const nlattr* nested[RTA_MAX + 1] = {};
      mnl_attr_parse_payload(at + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0), collectAttr<RTA_MAX>, nested);
      if (hop.rtnh_ifindex > 0) route.Hops.push_back({static_cast<std::uint32_t>(hop.rtnh_ifindex), gatewayOf(nested)});
      // The last hop may lack its padding: with 14 bytes left and a length of 14 the aligned step
      // is 16, which would wrap left around.
      const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(hop.rtnh_len), left);
      at += step;
      left -= step;
    }
  }
  return route;
}

// answered tells a choice the kernel gave from the default one, which RouteToIPv4 reports as no
// route found.
struct routeAnswer {
  IPv4RouteChoice choice;
  bool answered = false;
};

// Reads the answer to a look-up of one address: the link, the source address and the one hop the
// kernel chose for it.
int routeGetCallback(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<routeAnswer*>(data);
  const auto* rtm = fixedHeader<rtmsg>(nlh);
  if (rtm == nullptr || rtm->rtm_family != AF_INET) return MNL_CB_OK;
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), collectAttr<RTA_MAX>, tb);
  out->answered = true;
  out->choice.Local = rtm->rtm_type == RTN_LOCAL;
  if (tb[RTA_OIF] != nullptr) out->choice.Index = attrU32(tb[RTA_OIF]);
  if (tb[RTA_PREFSRC] != nullptr && mnl_attr_get_payload_len(tb[RTA_PREFSRC]) == 4) {
    out->choice.Source = attrAddr(tb[RTA_PREFSRC]);
  }
  // Replaces the list with the chosen hop; RouteToIPv4 widens it afterwards to every hop of the
  // matched route.
  out->choice.Hops = {{out->choice.Index, gatewayOf(tb)}};
  return MNL_CB_OK;
}

// The route a look-up with RTM_F_FIB_MATCH matched.
int routeMatchCallback(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::optional<IPv4RouteTo>*>(data);
  std::uint32_t destination = 0;
  // A message routeOf refuses leaves out as it was, so an empty optional means that no usable
  // route was told. The destination is not needed here.
  if (auto route = routeOf(nlh, destination)) *out = std::move(route);
  return MNL_CB_OK;
}

// One nexthop object of a listing (RTM_GETNEXTHOP), by its id.
int nexthopCallback(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::map<std::uint32_t, rtnetlinkanswers::NexthopObject>*>(data);
  const auto* nhm = fixedHeader<nhmsg>(nlh);
  if (nhm == nullptr) return MNL_CB_OK;
  const nlattr* tb[NHA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*nhm), collectAttr<NHA_MAX>, tb);
  const std::uint32_t id = attrU32(tb[NHA_ID]);
  // 0 also results from a missing or wrongly sized id, and a route's NexthopID of 0 means that it
  // uses no object.
  if (id == 0) return MNL_CB_OK;
  rtnetlinkanswers::NexthopObject object;
  object.Blackhole = tb[NHA_BLACKHOLE] != nullptr;
  if (const nlattr* group = tb[NHA_GROUP]) {
    const auto* at = static_cast<const char*>(mnl_attr_get_payload(group));
    // A group is a plain array of nexthop_grp entries of 8 bytes. Of a payload of 20 bytes two are
    // read, and the last 4, which hold no whole entry, are left.
    for (std::size_t left = mnl_attr_get_payload_len(group); left >= sizeof(nexthop_grp); left -= sizeof(nexthop_grp)) {
      nexthop_grp member;
      std::memcpy(&member, at, sizeof member);
      if (member.id != 0) object.Group.push_back(member.id);
      at += sizeof(nexthop_grp);
    }
  }
  // Without a link the object keeps an empty Hop, so a Hop that is set names a real link.
  if (const std::uint32_t oif = attrU32(tb[NHA_OIF]); oif != 0) {
    object.Hop = IPv4NextHop{oif, attrAddr(tb[NHA_GATEWAY])};
  }
  (*out)[id] = std::move(object);
  return MNL_CB_OK;
}

// The hops of a route of a nexthop object: the object's one, or each of its
// group's members' (a group holds single nexthops only); what the route
// listed itself where the object is not known.
void resolveNexthops(IPv4RouteTo& route, const std::map<std::uint32_t, rtnetlinkanswers::NexthopObject>& objects) {
  if (route.NexthopID == 0) return;
  const auto it = objects.find(route.NexthopID);
  if (it == objects.end()) return;
  // Gathered apart from route.Hops, so the hops the route listed survive when nothing can be
  // resolved.
  std::vector<IPv4NextHop> hops;
  if (it->second.Hop) hops.push_back(*it->second.Hop);
  // One level is enough. A route of object 7 with group {1, 2}, where 1 leaves by link 3 and 2 by
  // link 4, gets the hops 3 and 4; a member that is not listed is left out.
  for (std::uint32_t member : it->second.Group) {
    const auto m = objects.find(member);
    if (m != objects.end() && m->second.Hop) hops.push_back(*m->second.Hop);
  }
  if (it->second.Blackhole) route.Unicast = false;
  // A blackhole replaces the hops even with an empty list, since packets leave by no link.
  if (!hops.empty() || it->second.Blackhole) route.Hops = std::move(hops);
}

// The kernel's nexthop objects, where any route uses one: none listed on a
// kernel without them, whose routes then keep the hops they list.
void resolveNexthops(std::vector<IPv4RouteTo>& routes) {
  // Spares the extra listing in the common case that no route refers to an object.
  if (std::none_of(routes.begin(), routes.end(), [](const IPv4RouteTo& r) { return r.NexthopID != 0; })) return;
  message m(RTM_GETNEXTHOP, NLM_F_DUMP);
  auto* nhm = m.extra<nhmsg>();
  nhm->nh_family = AF_UNSPEC;
  std::map<std::uint32_t, rtnetlinkanswers::NexthopObject> objects;
  // A failure is not passed on: the routes keep the hops they listed, and the caller still gets
  // its routes.
  if (dump(m, "list nexthop objects", nexthopCallback, &objects, [&] { objects.clear(); })) return;
  for (IPv4RouteTo& route : routes) resolveNexthops(route, objects);
}

// Sums up all rules in two flags that are set and not cleared here, so the order of the rules does
// not matter. A restarted dump has to reset them.
int ruleCallback(const nlmsghdr* nlh, void* data) {
  auto* policy = static_cast<IPv4RoutingPolicy*>(data);
  const auto* frh = fixedHeader<fib_rule_hdr>(nlh);
  if (frh == nullptr || frh->family != AF_INET) return MNL_CB_OK;
  const nlattr* tb[FRA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*frh), collectAttr<FRA_MAX>, tb);
  for (int kind : {FRA_FWMARK, FRA_FWMASK}) {
    if (tb[kind] != nullptr && mnl_attr_get_payload_len(tb[kind]) == 4 && mnl_attr_get_u32(tb[kind]) != 0) {
      policy->readsMarks = true;
    }
  }
  // The kernel writes a table above 255 as FRA_TABLE only.
  const std::uint32_t table = tb[FRA_TABLE] != nullptr ? attrU32(tb[FRA_TABLE]) : frh->table;
  // The three tables every system has. A rule that leads to another table may send a packet by
  // routes the main table does not show.
  const bool ownTable = table == RT_TABLE_LOCAL || table == RT_TABLE_MAIN || table == RT_TABLE_DEFAULT;
  // -1 (all bits set) is a rule that suppresses nothing.
  const bool suppresses = tb[FRA_SUPPRESS_PREFIXLEN] != nullptr && attrU32(tb[FRA_SUPPRESS_PREFIXLEN]) != 0xffffffffu;
  // Any one of these is enough. "lookup 100" counts because of its table, and "lookup main
  // suppress_prefixlength 0" because it skips the main table's default route although the table is
  // a usual one.
  if (policy->readsMarks || suppresses || (frh->action == FR_ACT_TO_TBL && !ownTable) || frh->action == FR_ACT_GOTO) {
    policy->sendsElsewhere = true;
  }
  return MNL_CB_OK;
}

// One link's (or all's) reverse-path filter of an IPv4 netconf message.
int netconfCallback(const nlmsghdr* nlh, void* data) {
  auto* filters = static_cast<IPv4ReversePathFilters*>(data);
  const auto* ncm = fixedHeader<netconfmsg>(nlh);
  if (ncm == nullptr || ncm->ncm_family != AF_INET) return MNL_CB_OK;
  const nlattr* tb[NETCONFA_MAX + 1] = {};
  // netconfmsg is a single byte, but the attributes begin at the next multiple of four.
  mnl_attr_parse(nlh, NLMSG_ALIGN(sizeof(*ncm)), collectAttr<NETCONFA_MAX>, tb);
  // Both values are needed, so a message that lacks either, or has it in another size, changes
  // nothing.
  for (int kind : {NETCONFA_IFINDEX, NETCONFA_RP_FILTER}) {
    if (tb[kind] == nullptr || mnl_attr_get_payload_len(tb[kind]) != 4) return MNL_CB_OK;
  }
  // Read as signed, because the kernel uses negative numbers for entries that are no link:
  // 0xffffffff is -1, NETCONFA_IFINDEX_ALL.
  const auto index = static_cast<std::int32_t>(mnl_attr_get_u32(tb[NETCONFA_IFINDEX]));
  const auto filter = static_cast<int>(static_cast<std::int32_t>(mnl_attr_get_u32(tb[NETCONFA_RP_FILTER])));
  if (index == NETCONFA_IFINDEX_ALL) {
    filters->all = filter;
  } else if (index > 0) {
    // Index 0 and the remaining negative numbers, such as that of the default for new links, fall
    // through both branches and are not recorded.
    filters->links[static_cast<std::uint32_t>(index)] = filter;
  }
  return MNL_CB_OK;
}

// What routesToCallback works on. routes is borrowed from the caller, who empties that vector when
// the dump restarts.
struct routesTo {
  std::uint32_t destination;  // in network order
  std::vector<IPv4RouteTo>* routes;
};

// One listed route, when its prefix holds the destination.
int routesToCallback(const nlmsghdr* nlh, void* data) {
  // Keeps every route that covers the destination, of any table and prefix length, and does not
  // pick the best.
  auto* want = static_cast<routesTo*>(data);
  std::uint32_t destination = 0;
  auto route = routeOf(nlh, destination);
  if (!route) return MNL_CB_OK;
  const std::uint32_t mask = route->PrefixLength == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - route->PrefixLength));
  if (((destination ^ want->destination) & mask) != 0) return MNL_CB_OK;
  want->routes->push_back(std::move(*route));
  return MNL_CB_OK;
}

// One element of an ipset's listing (an IPSET_ATTR_DATA of its ADT): an
// address and its prefix, nothing else that narrows what it holds.
void ipsetElement(const nlattr* element, std::uint8_t netmask, IpSetListing& set) {
  // Adds the element to Members where it has a readable address. Plain becomes false when Members
  // does not tell the whole of what the set holds, and is not set back to true here.
  const nlattr* tb[IPSET_ATTR_ADT_MAX + 1] = {};
  if (mnl_attr_parse_nested(element, collectAttr<IPSET_ATTR_ADT_MAX>, tb) < 0) {
    set.Plain = false;
    return;
  }
  // What only counts, times or tags a member leaves what it holds alone.
  for (int kind = 1; kind <= IPSET_ATTR_ADT_MAX; ++kind) {
    if (tb[kind] == nullptr) continue;
    if (kind == IPSET_ATTR_IP || kind == IPSET_ATTR_CIDR || kind == IPSET_ATTR_TIMEOUT ||
        kind == IPSET_ATTR_CADT_LINENO || kind == IPSET_ATTR_BYTES || kind == IPSET_ATTR_PACKETS ||
        kind == IPSET_ATTR_COMMENT || kind == IPSET_ATTR_SKBMARK || kind == IPSET_ATTR_SKBPRIO ||
        kind == IPSET_ATTR_SKBQUEUE || kind == IPSET_ATTR_PAD) {
      continue;
    }
    // A member that excepts its addresses from the set (nomatch) is one of
    // its flags; flags of none are nothing.
    if (kind == IPSET_ATTR_CADT_FLAGS && attrU32(tb[kind]) == 0) continue;
    set.Plain = false;
  }
  if (tb[IPSET_ATTR_IP] == nullptr) {
    set.Plain = false;
    return;
  }
  // The address is nested once more, under an attribute that names its family.
  const nlattr* ip[IPSET_ATTR_IPADDR_MAX + 1] = {};
  if (mnl_attr_parse_nested(tb[IPSET_ATTR_IP], collectAttr<IPSET_ATTR_IPADDR_MAX>, ip) < 0) {
    set.Plain = false;
    return;
  }
  IpSetMember member;
  int bits = 0;
  if (const nlattr* v4 = ip[IPSET_ATTR_IPADDR_IPV4]; v4 != nullptr && mnl_attr_get_payload_len(v4) == 4) {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), mnl_attr_get_payload(v4), 4);
    member.Addr = netip::Addr::From4(octets);
    bits = 32;
  } else if (const nlattr* v6 = ip[IPSET_ATTR_IPADDR_IPV6]; v6 != nullptr && mnl_attr_get_payload_len(v6) == 16) {
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), mnl_attr_get_payload(v6), 16);
    member.Addr = netip::Addr::From16(octets);
    bits = 128;
  } else {
    set.Plain = false;
    return;
  }
  // Three sources, the later one winning: the full length, the set's netmask, the element's own
  // prefix. For IPv4 with a netmask of 24 that gives 24, or 16 if the element states 16; with
  // neither it is 32.
  member.PrefixLength = bits;
  if (netmask != 0) member.PrefixLength = std::min<int>(netmask, bits);
  if (const nlattr* cidr = tb[IPSET_ATTR_CIDR]) {
    // A prefix longer than the address, such as 33 for IPv4, drops the element instead of being
    // cut to fit, so members keep to 0 to 32 or 0 to 128.
    if (mnl_attr_get_payload_len(cidr) != 1 || mnl_attr_get_u8(cidr) > bits) {
      set.Plain = false;
      return;
    }
    member.PrefixLength = mnl_attr_get_u8(cidr);
  }
  set.Members.push_back(member);
}

// One message of an ipset's listing: its type and family in the first,
// members in each.
int ipsetCallback(const nlmsghdr* nlh, void* data) {
  // Adds to the listing message by message, so Type and Family stay as they are where a later
  // message does not repeat them.
  auto* set = static_cast<IpSetListing*>(data);
  // An nfnetlink type holds the subsystem in its upper byte and the command in its lower one;
  // ListIpSet builds its request in the same way.
  if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_IPSET || (nlh->nlmsg_type & 0xff) != IPSET_CMD_LIST) return MNL_CB_OK;
  const auto* g = fixedHeader<nfgenmsg>(nlh);
  if (g == nullptr) return MNL_CB_OK;
  const nlattr* tb[IPSET_ATTR_CMD_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*g), collectAttr<IPSET_ATTR_CMD_MAX>, tb);
  if (tb[IPSET_ATTR_TYPENAME] != nullptr) set->Type = attrString(tb[IPSET_ATTR_TYPENAME]);
  if (const nlattr* family = tb[IPSET_ATTR_FAMILY]; family != nullptr && mnl_attr_get_payload_len(family) == 1) {
    set->Family = mnl_attr_get_u8(family);
  }
  std::uint8_t netmask = 0;
  if (const nlattr* header = tb[IPSET_ATTR_DATA]) {
    const nlattr* created[IPSET_ATTR_CREATE_MAX + 1] = {};
    if (mnl_attr_parse_nested(header, collectAttr<IPSET_ATTR_CREATE_MAX>, created) >= 0) {
      if (const nlattr* mask = created[IPSET_ATTR_NETMASK]; mask != nullptr && mnl_attr_get_payload_len(mask) == 1) {
        netmask = mnl_attr_get_u8(mask);
      }
    }
  }
  if (const nlattr* adt = tb[IPSET_ATTR_ADT]) {
    // The nested attributes as libmnl walks them, each whole within the
    // ADT's payload.
    const auto* at = static_cast<const char*>(mnl_attr_get_payload(adt));
    std::size_t left = mnl_attr_get_payload_len(adt);
    while (left >= sizeof(nlattr)) {
      const auto* element = reinterpret_cast<const nlattr*>(at);
      // The length counts the attribute's own header, so a smaller one would not move the walk on.
      // Elements before a broken one are kept.
      if (element->nla_len < sizeof(nlattr) || element->nla_len > left) break;
      if (mnl_attr_get_type(element) == IPSET_ATTR_DATA) ipsetElement(element, netmask, *set);
      // Limited to left, so that missing padding after the last element does not make left wrap.
      const std::size_t step = std::min<std::size_t>(MNL_ALIGN(element->nla_len), left);
      at += step;
      left -= step;
    }
  }
  return MNL_CB_OK;
}

}  // namespace

// Lists one set by name. Read Plain before relying on Members, as it tells whether they describe
// the set fully.
Result<IpSetListing> ListIpSet(std::string_view name) {
  // IPSET_MAXNAMELEN counts the terminating zero, so the longest name is one character shorter.
  if (name.empty() || name.size() >= IPSET_MAXNAMELEN) {
    return Fail(Errorf("list ipset %q: not a name of an ipset", std::string(name)));
  }
  message m(static_cast<std::uint16_t>((NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST), NLM_F_DUMP);
  auto* g = m.extra<nfgenmsg>();
  g->nfgen_family = NFPROTO_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  // The ipset subsystem refuses a request that does not state its protocol version.
  mnl_attr_put_u8(m.hdr, IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
  mnl_attr_put_strz(m.hdr, IPSET_ATTR_SETNAME, std::string(name).c_str());
  IpSetListing set;
  // The restart assigns a fresh listing, which brings back the type, family and Plain as well as
  // the members.
  QB_CHECK(dump(m, "list ipset " + std::string(name), ipsetCallback, &set, [&] { set = {}; }, NETLINK_NETFILTER));
  return set;
}

// Reduces the IPv4 rules to what ruleCallback keeps of them; the rules themselves are not
// returned.
Result<IPv4RoutingPolicy> IPv4RoutingRules() {
  message m(RTM_GETRULE, NLM_F_DUMP);
  auto* frh = m.extra<fib_rule_hdr>();
  frh->family = AF_INET;
  IPv4RoutingPolicy policy;
  QB_CHECK(dump(m, "list routing rules", ruleCallback, &policy, [&] { policy = {}; }));
  return policy;
}

// Asks twice: first for the route the kernel picks for this destination, then for the whole entry
// it matched, to learn all its hops. An invalid from leaves the source open. A failure of the
// first look-up is returned, one of the second is not.
Result<IPv4RouteChoice> RouteToIPv4(const netip::Addr& destination, const netip::Addr& from) {
  if (!destination.Is4()) return Fail(Error::New("route to " + destination.String() + ": not an IPv4 address"));
  if (from.IsValid() && !from.Is4()) return Fail(Error::New("route from " + from.String() + ": not an IPv4 address"));
  message m(RTM_GETROUTE, NLM_F_ACK);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  // All 32 bits count: the look-up is for a single address, not for a network.
  rtm->rtm_dst_len = 32;
  const auto bytes = destination.As4();
  mnl_attr_put(m.hdr, RTA_DST, 4, bytes.data());
  if (from.IsValid()) {
    rtm->rtm_src_len = 32;
    const auto source = from.As4();
    mnl_attr_put(m.hdr, RTA_SRC, 4, source.data());
  }
  routeAnswer answer;
  // The kernel answers a look-up that ends at a blackhole route EINVAL, at
  // a prohibit route EACCES: the request itself is well formed.
  if (Error err = request(m, "route to " + destination.String(), routeGetCallback, &answer)) {
    if (Is(err, errInvalid) || Is(err, errDenied)) {
      return Fail(Errorf("route to %s: %w (a blackhole or prohibit route)", destination.String(), ErrNetlinkNoRoute));
    }
    return Fail(err);
  }
  // The request can be acknowledged without a usable IPv4 route message, which is not the same as
  // the kernel refusing it.
  if (!answer.answered) return Fail(Errorf("route to %s: the kernel gave no route: %w", destination.String(), ErrNetlinkNotFound));
  // An address of this machine leaves by no link, so the hops are emptied and the second look-up
  // is left out.
  if (answer.choice.Local) {
    answer.choice.Hops.clear();
    return answer.choice;
  }
  // The same look-up once more for the whole route it matched: a multipath
  // route's every hop, not only the one chosen for this packet. Where the
  // kernel cannot say, the chosen one alone.
  rtm->rtm_flags |= RTM_F_FIB_MATCH;
  // m is sent again with one more flag: rtm points into its buffer, which the first request left
  // in place.
  std::optional<IPv4RouteTo> matched;
  if (!request(m, "route to " + destination.String(), routeMatchCallback, &matched) && matched && matched->Unicast) {
    std::vector<IPv4RouteTo> one{std::move(*matched)};
    // The matched entry may name a nexthop object instead of listing hops, so it is resolved
    // before Hops is judged empty.
    resolveNexthops(one);
    if (!one.front().Hops.empty()) answer.choice.Hops = std::move(one.front().Hops);
  }
  // Keeps the rule that the chosen link is among the hops. The table may have changed between the
  // two look-ups, or the matched hops may not name that link; it is then added without a gateway.
  if (!answer.choice.LeavesBy(answer.choice.Index)) answer.choice.Hops.push_back({answer.choice.Index, {}});
  return answer.choice;
}

// False for an empty list, as for a local destination.
bool IPv4RouteChoice::LeavesBy(std::uint32_t index) const {
  return std::any_of(Hops.begin(), Hops.end(), [&](const IPv4NextHop& h) { return h.Index == index; });
}

// The kernel applies the higher of the two values: with all at 1, a link at 0 has 1 and a link at
// 2 keeps 2. No value for a link the listing did not name, which differs from 0, filtering off.
std::optional<int> IPv4ReversePathFilters::Of(std::uint32_t index) const {
  const auto it = links.find(index);
  if (it == links.end()) return std::nullopt;
  return std::max(all, it->second);
}

// Fetches the value for all links and that of each link in one dump; Of combines them.
Result<IPv4ReversePathFilters> ListIPv4ReversePathFilters() {
  message m(RTM_GETNETCONF, NLM_F_DUMP);
  auto* ncm = m.extra<netconfmsg>();
  ncm->ncm_family = AF_INET;
  IPv4ReversePathFilters filters;
  QB_CHECK(dump(m, "list IPv4 reverse-path filters", netconfCallback, &filters, [&] { filters = {}; }));
  return filters;
}

// Returns every route whose prefix covers the destination, in the order the kernel lists them, so
// choosing among tables, prefixes and metrics is left to the caller.
Result<std::vector<IPv4RouteTo>> IPv4RoutesTo(const netip::Addr& destination) {
  if (!destination.Is4()) return Fail(Error::New("routes to " + destination.String() + ": not an IPv4 address"));
  // A dump of the routes of every table: the kernel filters none out.
  message m(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  std::vector<IPv4RouteTo> routes;
  routesTo want{be32(destination), &routes};
  QB_CHECK(dump(m, "list IPv4 routes", routesToCallback, &want, [&] { routes.clear(); }));
  // Comes after the dump, as it needs the finished list to know whether any route uses a nexthop
  // object, and it makes a request of its own.
  resolveNexthops(routes);
  return routes;
}

// Lists the links of the current network namespace; LinkByName searches this same list.
Result<std::vector<LinkInfo>> ListLinks() {
  message m(RTM_GETLINK, NLM_F_DUMP);
  auto* rt = m.extra<rtgenmsg>();
  rt->rtgen_family = AF_PACKET;
  std::vector<LinkInfo> links;
  QB_CHECK(dump(m, "list links", linkCallback, &links, [&] { links.clear(); }));
  return links;
}

// Fetches the whole listing on each call and compares names exactly. Alternative names are not
// looked at.
Result<LinkInfo> LinkByName(std::string_view name) {
  auto links = QB_TRY(ListLinks());
  for (auto& link : links) {
    if (link.Name == name) return std::move(link);
  }
  return Fail(Errorf("link %s: %w", name, ErrNetlinkNotFound));
}

// Goes by index alone. A link that is already gone comes back as ErrNetlinkNotFound, by way of
// ENODEV.
Error DeleteLink(std::uint32_t index) {
  message m(RTM_DELLINK, NLM_F_ACK);
  auto* ifm = m.extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(index);
  return request(m, "delete link");
}

Error SetLinkUp(std::uint32_t index) {
  return setLink(index, "set link up", [](message&, ifinfomsg* ifm) {
    // ifi_change is the mask of the flags to alter, so the link's other flags stay as they are.
    ifm->ifi_change = IFF_UP;
    ifm->ifi_flags = IFF_UP;
  });
}

Error SetLinkAlias(std::uint32_t index, std::string_view alias) {
  // A string_view need not end in a zero, which mnl_attr_put_strz looks for. The copy lives until
  // setLink has returned.
  const std::string text(alias);
  return setLink(index, "set link alias",
                 [&](message& m, ifinfomsg*) { mnl_attr_put_strz(m.hdr, IFLA_IFALIAS, text.c_str()); });
}

// No range is checked here; an MTU the link cannot take comes back as the kernel's error.
Error SetLinkMTU(std::uint32_t index, std::uint32_t mtu) {
  return setLink(index, "set link MTU", [&](message& m, ifinfomsg*) { mnl_attr_put_u32(m.hdr, IFLA_MTU, mtu); });
}

// An index of 0 lists the addresses of all links, since addrCallback then filters none out.
Result<std::vector<IPv4Address>> ListIPv4Addresses(std::uint32_t index) {
  message m(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = m.extra<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  addrDump found{index, {}};
  QB_CHECK(dump(m, "list IPv4 addresses", addrCallback, &found, [&] { found.out.clear(); }));
  return std::move(found.out);
}

// With NLM_F_EXCL an address the link already has is not replaced but answered ErrNetlinkExists,
// which a caller can tell from a failure.
Error AddIPv4Address(const IPv4Address& address) {
  return addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address, "add IPv4 address");
}

// An address that is not there is answered ErrNetlinkNotFound, by way of EADDRNOTAVAIL.
Error DeleteIPv4Address(const IPv4Address& address) {
  return addressRequest(RTM_DELADDR, 0, address, "delete IPv4 address");
}

// NLM_F_EXCL refuses a route where one of the same destination and metric exists, even by another
// gateway, and the caller gets ErrNetlinkExists.
Error AddIPv4Route(const IPv4Route& route) {
  return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, "add IPv4 route");
}

// A route that is not there is answered ErrNetlinkNotFound, by way of ESRCH.
Error DeleteIPv4Route(const IPv4Route& route) { return routeRequest(RTM_DELROUTE, 0, route, "delete IPv4 route"); }

// Asks for an exact match in the main table, unlike IPv4RoutesTo, which accepts any covering
// prefix of any table.
Result<bool> IPv4RouteExists(const IPv4Route& route) {
  message m(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  routeMatch match{&route};
  // The flag is reset on a restart, as the route may have gone since the interrupted listing
  // showed it.
  QB_CHECK(dump(m, "list IPv4 routes", routeCallback, &match, [&] { match.found = false; }));
  return match.found;
}

Result<std::vector<NftablesTableName>> ListNftablesTables() {
  message m(static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE), NLM_F_DUMP);
  auto* g = m.extra<nfgenmsg>();
  // An unspecified family lists the tables of all families; tableCallback records which one each
  // belongs to.
  g->nfgen_family = AF_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  std::vector<NftablesTableName> tables;
  QB_CHECK(dump(m, "list nftables tables", tableCallback, &tables, [&] { tables.clear(); }, NETLINK_NETFILTER));
  return tables;
}

namespace rtnetlinkanswers {

// Adds to links, so the receives of one answer can be passed in turn until the result is true.
Result<bool> Links(std::string_view bytes, std::vector<LinkInfo>& links) {
  return readAnswer(bytes, linkCallback, &links, "list links");
}

Result<bool> IPv4Addresses(std::string_view bytes, std::uint32_t index, std::vector<IPv4Address>& addresses) {
  // The addresses given are moved in and moved back below, on failure too, so earlier receives'
  // entries are kept.
  addrDump found{index, std::move(addresses)};
  auto done = readAnswer(bytes, addrCallback, &found, "list IPv4 addresses");
  addresses = std::move(found.out);
  return done;
}

Result<bool> IPv4Routes(std::string_view bytes, const IPv4Route& want, bool& found) {
  // Starts from the caller's found, so a match in an earlier receive is not lost when a later one
  // has none.
  routeMatch match{&want, found};
  auto done = readAnswer(bytes, routeCallback, &match, "list IPv4 routes");
  found = match.found;
  return done;
}

Result<bool> RouteChoice(std::string_view bytes, std::optional<IPv4RouteChoice>& choice) {
  routeAnswer answer;
  // A choice from an earlier receive is carried on, so fields a further message does not state
  // keep their values.
  if (choice) answer = {*choice, true};
  auto done = readAnswer(bytes, routeGetCallback, &answer, "route");
  if (answer.answered) choice = answer.choice;
  return done;
}

Result<bool> RoutingRules(std::string_view bytes, IPv4RoutingPolicy& policy) {
  return readAnswer(bytes, ruleCallback, &policy, "list routing rules");
}

Result<bool> RoutesTo(std::string_view bytes, const netip::Addr& destination, std::vector<IPv4RouteTo>& routes) {
  // Checked here as well as in IPv4RoutesTo, since be32 takes an IPv4 address.
  if (!destination.Is4()) return Fail(Error::New("routes to " + destination.String() + ": not an IPv4 address"));
  routesTo want{be32(destination), &routes};
  return readAnswer(bytes, routesToCallback, &want, "list IPv4 routes");
}

Result<bool> RouteMatch(std::string_view bytes, std::optional<IPv4RouteTo>& route) {
  return readAnswer(bytes, routeMatchCallback, &route, "route");
}

// Fills the map by id; an id that comes again replaces the earlier object.
Result<bool> NexthopObjects(std::string_view bytes, std::map<std::uint32_t, NexthopObject>& objects) {
  return readAnswer(bytes, nexthopCallback, &objects, "list nexthop objects");
}

Result<bool> ReversePathFilters(std::string_view bytes, IPv4ReversePathFilters& filters) {
  return readAnswer(bytes, netconfCallback, &filters, "list IPv4 reverse-path filters");
}

Result<bool> NftablesTables(std::string_view bytes, std::vector<NftablesTableName>& tables) {
  return readAnswer(bytes, tableCallback, &tables, "list nftables tables");
}

// Pass a fresh listing for each new set: members are appended, and a Plain that has become false
// stays so.
Result<bool> IpSet(std::string_view bytes, IpSetListing& set) {
  return readAnswer(bytes, ipsetCallback, &set, "list ipset");
}

}  // namespace rtnetlinkanswers

}  // namespace qb::platform
