#include "tunneltransport/portmapping/port_mapping.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/crypto/random.h"
#include "base/http/http.h"

namespace qb::tunneltransport::portmapping {
namespace {

constexpr std::uint8_t kNATPMPVersion = 0;
constexpr std::uint8_t kPCPVersion = 2;
constexpr std::uint8_t kPCPOpMap = 1;
constexpr std::uint8_t kUDP = 17;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}
// PCP carries every address in the 16-byte IPv6 form, IPv4 as mapped.
void putAddr16(std::vector<std::uint8_t>& b, netip::Addr a) {
  const auto bytes = a.As16();
  b.insert(b.end(), bytes.begin(), bytes.end());
}
netip::Addr getAddr16(std::span<const std::uint8_t> p, std::size_t at) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), p.data() + at, 16);
  return netip::Addr::From16(bytes).Unmap();
}

std::uint32_t seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(s, 0xffffffff));
}

// Sends the request to the gateway and waits, resending at 250 ms doubling
// (RFC 6886 section 3.1; RFC 6887 keeps the idea), for an answer `accept`
// takes.
Result<std::vector<std::uint8_t>> exchange(const Context& ctx, netip::AddrPort gateway,
                                           const std::vector<std::uint8_t>& request,
                                           const std::function<bool(std::span<const std::uint8_t>)>& accept) {
  if (!gateway.addr().Is4()) return Fail(Error::New("port mapping gateway must be IPv4"));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("port mapping socket: %s", std::strerror(errno)));
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closeFD{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(gateway.port());
  const auto octets = gateway.addr().As4();
  std::memcpy(&to.sin_addr, octets.data(), 4);
  // Connected: only the gateway's answers arrive.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return Fail(Errorf("port mapping gateway %s: %s", gateway.String(), std::strerror(errno)));
  }
  int wait = 250;
  for (int attempt = 0; attempt < 9; ++attempt, wait *= 2) {
    if (Error err = ctx.Err()) return Fail(err);
    if (send(fd, request.data(), request.size(), 0) < 0 && errno != ECONNREFUSED) {
      return Fail(Errorf("send port mapping request: %s", std::strerror(errno)));
    }
    // A real-time wait, in slices that look at the context: a datagram that
    // is not the answer, however many a LAN host sends, takes none of it.
    auto [waiting, stop] = WithTimeout(ctx, std::chrono::milliseconds(wait));
    struct stopper {
      CancelFunc& stop;
      ~stopper() { stop(); }
    } stopWaiting{stop};
    while (!waiting.Err()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::vector<std::uint8_t> buf(1100);
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;  // an ICMP refusal arrives as an error: keep waiting for the deadline
      // NAT-PMP has no nonce: an answer counts only from the gateway's
      // address and port (the connected socket already filters; this
      // says so where the answer is taken).
      if (fromLen != sizeof from || from.sin_family != AF_INET || from.sin_port != to.sin_port ||
          from.sin_addr.s_addr != to.sin_addr.s_addr) {
        continue;
      }
      buf.resize(static_cast<std::size_t>(n));
      if (accept(buf)) return buf;
    }
  }
  if (Error err = ctx.Err()) return Fail(err);
  return Fail(ErrMappingNoAnswer);
}

// The mapping, when the gateway named an external address that may be
// published.
Result<Mapping> publishable(Mapping m) {
  if (!publishableExternal(m.External.addr(), ownAddresses())) {
    return Fail(Errorf("%w: %s answer names %s, which is not a global address or is this node's own", ErrMappingRefused,
                       m.Type, m.External.addr().String()));
  }
  return m;
}

// The context ended while a map request was out: the gateway may hold the
// mapping asked, which nobody will publish or renew, so it is deleted.
Error endedWhileAsking(const Context& ctx, netip::AddrPort gateway, netip::Addr client, const Mapping& asked) {
  auto [undo, stop] = WithTimeout(Background(), kMappingDeleteWait);
  const Error err = DeleteMapping(undo, gateway, client, asked);
  stop();
  if (err) return Errorf("%w (the %s mapping of port %d may stay: %w)", ctx.Err(), asked.Type, asked.InternalPort, err);
  return ctx.Err();
}

// One to most decimal digits.
bool digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The values of a SOAP answer, as libminiupnpc's reply parser reads them.
using soapValues = std::vector<std::pair<std::string, std::string>>;

std::string_view valueOf(const soapValues& values, std::string_view name) {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return {};
}

soapValues readSOAP(std::string_view body) {
  NameValueParserData parsed{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &parsed);
  soapValues values;
  for (const NameValue* v = parsed.l_head; v != nullptr; v = v->l_next) {
    values.emplace_back(std::string(v->name, strnlen(v->name, sizeof v->name)),
                        std::string(v->value, strnlen(v->value, sizeof v->value)));
  }
  ClearNameValueList(&parsed);
  return values;
}

// A SOAP request's envelope. Every name and value is of our own: the
// actions' and arguments' names, digits, an address, words, and a service
// type connectionServiceType took.
std::string soapEnvelope(std::string_view service, std::string_view action,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body.append(action).append(" xmlns:u=\"").append(service).append("\">");
  for (const auto& [name, value] : args) {
    body.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  }
  body.append("</u:").append(action).append("></s:Body></s:Envelope>\r\n");
  return body;
}

// A UPnP gateway's IGD, asked with the node's own HTTP client: only the
// gateway's address is dialled (no proxy, no name), every answer is read
// within kGatewayAnswerLimit before a parser sees it, and the context ends
// a request in progress.
class igdClient {
 public:
  static Result<igdClient> New(netip::Addr gateway) {
    http::Options o;
    o.use_environment_proxy = false;
    o.http1_only = true;
    o.identity_encoding = true;
    o.max_body_bytes = kGatewayAnswerLimit;
    o.max_header_bytes = kGatewayAnswerLimit / 4;
    o.max_idle_connections = 0;
    o.connect_timeout = kGatewayConnectTimeout;
    o.response_header_timeout = kGatewayHeadTimeout;
    o.total_timeout = kGatewayRequestTimeout;
    const std::string at = gateway.String();
    o.resolve = [at](const Context&, const std::string& host) -> Result<std::string> {
      if (host != at) return Fail(Errorf("%s is not the gateway %s", host, at));
      return at;
    };
    o.verify_connection = [gateway](std::string_view remote, int, std::string_view, int) -> Error {
      if (netip::ParseAddr(remote) != gateway) return Errorf("connected to %s, not the gateway", std::string(remote));
      return {};
    };
    auto client = http::Client::New(std::move(o));
    if (!client) return Fail(Errorf("UPnP gateway client: %w", client.error()));
    return igdClient(std::move(*client));
  }

  // The body of a 200 answer to a GET of url.
  Result<std::string> Fetch(const Context& ctx, const deviceURL& url) const {
    if (Error err = ctx.Err()) return Fail(err);
    auto res = client_.Do(ctx, {.method = "GET", .url = url.String(), .fresh_connection = true});
    if (!res) return Fail(Errorf("UPnP description %s: %w", url.String(), res.error()));
    if (res->status != 200) return Fail(Errorf("UPnP description %s: status %d", url.String(), res->status));
    return std::move(res->body);
  }

  // A SOAP action of service at control, its arguments in order; the
  // answer's values. A fault is ErrMappingRefused with the gateway's error
  // code.
  Result<soapValues> Call(const Context& ctx, const deviceURL& control, std::string_view service,
                          std::string_view action,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> args) const {
    if (Error err = ctx.Err()) return Fail(err);
    http::Request request{.method = "POST",
                          .url = control.String(),
                          .body = soapEnvelope(service, action, args),
                          .fresh_connection = true};
    request.headers.Add("Content-Type", "text/xml; charset=\"utf-8\"");
    request.headers.Add("SOAPAction", "\"" + std::string(service) + "#" + std::string(action) + "\"");
    auto res = client_.Do(ctx, request);
    if (!res) return Fail(Errorf("UPnP %s: %w", std::string(action), res.error()));
    soapValues values = readSOAP(res->body);
    if (res->status != 200) {
      // Of the gateway's fault, only its code's digits are repeated.
      const std::string_view code = valueOf(values, "errorCode");
      return Fail(Errorf("%w: UPnP %s: status %d, error %s", ErrMappingRefused, std::string(action), res->status,
                         std::string(digits(code, 4) ? code : "none")));
    }
    return values;
  }

 private:
  explicit igdClient(http::Client client) : client_(std::move(client)) {}
  http::Client client_;
};

// A WAN connection service of an IGD on the gateway.
struct upnpService {
  deviceURL control;
  std::string type;
};

// The service types a mapping is asked of, and so the only ones written
// into a request: WANIPConnection or WANPPPConnection of any version.
bool connectionServiceType(std::string_view type) {
  for (std::string_view prefix :
       {"urn:schemas-upnp-org:service:WANIPConnection:", "urn:schemas-upnp-org:service:WANPPPConnection:"}) {
    if (!type.starts_with(prefix)) continue;
    return digits(type.substr(prefix.size()), 3);
  }
  return false;
}

// The first connected WAN connection service (IP, then PPP) the description
// at description declares whose control URL is on the gateway; only the
// gateway is asked, for the description and the status alike.
// controlElsewhere learns of a control URL off the gateway. An error when
// the description could not be read, or the context ended.
Result<std::optional<upnpService>> connectedService(const Context& ctx, const igdClient& igd,
                                                    const deviceURL& description, netip::Addr gateway,
                                                    bool& controlElsewhere) {
  const std::string body = QB_TRY(igd.Fetch(ctx, description));
  IGDdatas data{};
  parserootdesc(body.data(), static_cast<int>(body.size()), &data);
  const std::string url = description.String();
  for (const IGDdatas_service* offered : {&data.first, &data.second}) {
    const std::string type(offered->servicetype, strnlen(offered->servicetype, sizeof offered->servicetype));
    if (!connectionServiceType(type)) continue;
    // The library joins the control URL to the description's base (or its
    // URL) for the first service.
    IGDdatas one = data;
    one.first = *offered;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &one, url.c_str(), 0);
    std::optional<deviceURL> control;
    if (urls.controlURL != nullptr) control = readDeviceURL(urls.controlURL);
    FreeUPNPUrls(&urls);
    if (!control || control->at.addr() != gateway) {
      controlElsewhere = true;
      continue;
    }
    auto status = igd.Call(ctx, *control, type, "GetStatusInfo", {});
    if (Error err = ctx.Err()) return Fail(err);
    if (status && valueOf(*status, "NewConnectionStatus") == "Connected") {
      return std::optional(upnpService{.control = std::move(*control), .type = type});
    }
  }
  return std::optional<upnpService>();
}

}  // namespace

std::string deviceURL::String() const { return "http://" + at.String() + path; }

std::optional<deviceURL> readDeviceURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7f;
      })) {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const bool bracketed = authority.starts_with('[');
  std::string_view host;
  std::string_view after;
  if (bracketed) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  std::uint16_t port = 80;
  if (!after.empty()) {
    const std::string_view digits = after.substr(1);
    if (after[0] != ':' || digits.empty() || digits.size() > 5 || digits[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  // Canonical text only: the library resolves the host with the system's
  // resolver, which also takes forms such as "0x7f.1" or "017.0.0.1".
  auto addr = netip::ParseAddr(host);
  if (!addr || addr->Is6() != bracketed || addr->String() != host) return std::nullopt;
  deviceURL read{.at = netip::AddrPort(*addr, port), .path = std::string(rest.substr(slash))};
  // And the library reads it so too: the address it connects to is the
  // host it takes from the URL.
  const std::string text(url);
  char libHost[256] = {};
  unsigned short libPort = 0;
  char* libPath = nullptr;
  unsigned int scope = 0;
  if (parseURL(text.c_str(), libHost, &libPort, &libPath, &scope) != 1 || scope != 0 || libPath == nullptr) {
    return std::nullopt;
  }
  std::string_view libHostText(libHost, strnlen(libHost, sizeof libHost));
  if (bracketed) {
    if (!libHostText.starts_with('[') || !libHostText.ends_with(']')) return std::nullopt;
    libHostText = libHostText.substr(1, libHostText.size() - 2);
  }
  auto libAddr = netip::ParseAddr(libHostText);
  if (!libAddr || !(*libAddr == *addr) || libPort != port || std::string_view(libPath) != read.path) {
    return std::nullopt;
  }
  return read;
}

Duration heldLease(std::string_view reported, Duration asked) {
  std::uint32_t value = 0;
  const char* end = reported.data() + reported.size();
  auto [stop, ec] = std::from_chars(reported.data(), end, value);
  if (reported.empty() || ec != std::errc{} || stop != end || value == 0) return asked;
  return *grantedLease(value, asked);
}

std::optional<Duration> grantedLease(std::uint32_t answered, Duration asked) {
  if (answered == 0) return std::nullopt;
  return std::min<Duration>(std::chrono::seconds(answered), asked);
}

bool epochWentBack(std::uint32_t was, Duration elapsed, std::uint32_t is) {
  const auto passed = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // The gateway's clock may run up to an eighth slower than ours.
  const std::int64_t estimate = std::int64_t{was} + passed * 7 / 8;
  return std::int64_t{is} + 2 < estimate;
}

bool publishableExternal(netip::Addr external, std::span<const netip::Addr> own) {
  if (!external.IsGlobalUnicast()) return false;
  const netip::Addr plain = external.Unmap();
  return std::none_of(own.begin(), own.end(), [&](const netip::Addr& a) { return a.Unmap() == plain; });
}

std::vector<netip::Addr> ownAddresses() {
  std::vector<netip::Addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(netip::Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(netip::Addr::From16(b));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::uint8_t> encodeNATPMPExternalAddressRequest() { return {kNATPMPVersion, 0}; }

std::vector<std::uint8_t> encodeNATPMPMapRequest(std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                                                 std::uint32_t lifetimeSeconds) {
  std::vector<std::uint8_t> b{kNATPMPVersion, 1};
  put16(b, 0);
  put16(b, internalPort);
  put16(b, suggestedExternalPort);
  put32(b, lifetimeSeconds);
  return b;
}

Result<natpmpResponse> decodeNATPMPResponse(std::span<const std::uint8_t> p) {
  // Each response is of one size, a refusal too (RFC 6886 sections 3.2,
  // 3.3 and 3.5): a datagram of another is no answer.
  const std::size_t size = p.size() >= 2 && p[1] == 128 ? 12 : 16;
  if (p.size() != size || p[0] != kNATPMPVersion || (p[1] != 128 && p[1] != 129 && p[1] != 130)) {
    return Fail(Error::New("malformed NAT-PMP response"));
  }
  natpmpResponse r;
  r.opcode = p[1];
  r.result = get16(p, 2);
  r.epoch = get32(p, 4);
  if (r.result != 0) return r;
  if (r.opcode == 128) {
    r.external = netip::Addr::From4({p[8], p[9], p[10], p[11]});
  } else {
    r.internalPort = get16(p, 8);
    r.externalPort = get16(p, 10);
    r.lifetime = get32(p, 12);
  }
  return r;
}

std::vector<std::uint8_t> encodePCPMapRequest(netip::Addr client, const pcpNonce& nonce, std::uint16_t internalPort,
                                              std::uint16_t suggestedExternalPort, std::uint32_t lifetimeSeconds) {
  std::vector<std::uint8_t> b{kPCPVersion, kPCPOpMap, 0, 0};
  put32(b, lifetimeSeconds);
  putAddr16(b, client);
  b.insert(b.end(), nonce.begin(), nonce.end());
  b.push_back(kUDP);
  b.insert(b.end(), 3, 0);
  put16(b, internalPort);
  put16(b, suggestedExternalPort);
  // Any external address: the IPv4-mapped unspecified address.
  putAddr16(b, netip::Addr::From4({0, 0, 0, 0}));
  return b;
}

Result<pcpMapResponse> decodePCPMapResponse(std::span<const std::uint8_t> p) {
  // The MAP response and its options, in words of four bytes, within
  // PCP's 1100 (RFC 6887 sections 7 and 11.1).
  if (p.size() < 60 || p.size() > 1100 || p.size() % 4 != 0 || p[0] != kPCPVersion || p[1] != (0x80 | kPCPOpMap)) {
    return Fail(Error::New("malformed PCP response"));
  }
  pcpMapResponse r;
  r.result = p[3];
  r.lifetime = get32(p, 4);
  r.epoch = get32(p, 8);
  std::memcpy(r.nonce.data(), p.data() + 24, 12);
  r.protocol = p[36];
  r.internalPort = get16(p, 40);
  r.externalPort = get16(p, 42);
  r.external = getAddr16(p, 44);
  return r;
}

Result<natpmpResponse> RequestNATPMPExternalAddress(const Context& ctx, netip::AddrPort gateway) {
  auto answer = QB_TRY(exchange(ctx, gateway, encodeNATPMPExternalAddressRequest(), [](auto p) {
    auto r = decodeNATPMPResponse(p);
    return r && r->opcode == 128;
  }));
  const auto address = *decodeNATPMPResponse(answer);
  if (address.result != 0) return Fail(Errorf("%w: NAT-PMP result %d", ErrMappingRefused, address.result));
  return address;
}

Result<Mapping> RequestNATPMPMap(const Context& ctx, netip::AddrPort gateway, std::uint16_t internalPort,
                                 std::uint16_t suggestedExternalPort, Duration lifetime) {
  const auto address = QB_TRY(RequestNATPMPExternalAddress(ctx, gateway));
  if (Error err = ctx.Err()) return Fail(err);
  const auto request = encodeNATPMPMapRequest(internalPort, suggestedExternalPort, seconds(lifetime));
  auto mapAnswer = exchange(ctx, gateway, request, [&](auto p) {
    auto r = decodeNATPMPResponse(p);
    return r && r->opcode == 129 && (r->result != 0 || r->internalPort == internalPort);
  });
  if (!mapAnswer && ctx.Err()) {
    return Fail(endedWhileAsking(ctx, gateway, netip::Addr::From4({0, 0, 0, 0}),
                                 Mapping{.Type = "natpmp", .InternalPort = internalPort}));
  }
  if (!mapAnswer) return Fail(mapAnswer.error());
  const auto map = *decodeNATPMPResponse(*mapAnswer);
  if (map.result != 0) return Fail(Errorf("%w: NAT-PMP result %d", ErrMappingRefused, map.result));
  const auto lease = grantedLease(map.lifetime, lifetime);
  if (!lease) return Fail(Errorf("%w: NAT-PMP answer maps for no time", ErrMappingRefused));
  return publishable(Mapping{.Type = "natpmp",
                             .External = netip::AddrPort(address.external, map.externalPort),
                             .InternalPort = map.internalPort,
                             .Lifetime = *lease,
                             .Epoch = map.epoch});
}

Result<Mapping> RequestPCPMap(const Context& ctx, netip::AddrPort gateway, netip::Addr client,
                              std::uint16_t internalPort, std::uint16_t suggestedExternalPort, Duration lifetime) {
  pcpNonce nonce{};
  QB_CHECK(crypto::SystemRandom().Fill(nonce));
  if (Error err = ctx.Err()) return Fail(err);
  auto answer = exchange(ctx, gateway,
                         encodePCPMapRequest(client, nonce, internalPort, suggestedExternalPort, seconds(lifetime)),
                         [&](auto p) {
                           auto r = decodePCPMapResponse(p);
                           return r && r->nonce == nonce;
                         });
  if (!answer && ctx.Err()) {
    const Mapping asked{.Type = "pcp",
                        .External = netip::AddrPort(netip::Addr::From4({0, 0, 0, 0}), suggestedExternalPort),
                        .InternalPort = internalPort,
                        .Nonce = nonce};
    return Fail(endedWhileAsking(ctx, gateway, client, asked));
  }
  if (!answer) return Fail(answer.error());
  const auto r = *decodePCPMapResponse(*answer);
  if (r.result != 0) return Fail(Errorf("%w: PCP result %d", ErrMappingRefused, r.result));
  if (r.protocol != kUDP || r.internalPort != internalPort) return Fail(Error::New("PCP answer is for another mapping"));
  const auto lease = grantedLease(r.lifetime, lifetime);
  if (!lease) return Fail(Errorf("%w: PCP answer maps for no time", ErrMappingRefused));
  return publishable(Mapping{.Type = "pcp",
                             .External = netip::AddrPort(r.external, r.externalPort),
                             .InternalPort = r.internalPort,
                             .Lifetime = *lease,
                             .Epoch = r.epoch,
                             .Nonce = nonce});
}

std::optional<std::string_view> ssdpAnswerLocation(std::string_view datagram) {
  // The status line, then header lines up to the blank line; a datagram cut
  // short ends where it ends.
  auto line = [&]() -> std::optional<std::string_view> {
    if (datagram.empty()) return std::nullopt;
    const auto end = datagram.find("\r\n");
    std::string_view one = datagram.substr(0, end);
    datagram = end == std::string_view::npos ? std::string_view() : datagram.substr(end + 2);
    return one;
  };
  auto status = line();
  if (!status || !(status->starts_with("HTTP/1.1 200 ") || status->starts_with("HTTP/1.0 200 ") ||
                   *status == "HTTP/1.1 200" || *status == "HTTP/1.0 200")) {
    return std::nullopt;
  }
  constexpr std::string_view kName = "location";
  for (auto header = line(); header && !header->empty(); header = line()) {
    const auto colon = header->find(':');
    if (colon != kName.size()) continue;
    if (!std::equal(kName.begin(), kName.end(), header->begin(),
                    [](char want, char c) { return want == static_cast<char>(std::tolower(static_cast<unsigned char>(c))); })) {
      continue;
    }
    std::string_view value = header->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

bool gatewayDevices::Read(netip::Addr source, std::string_view datagram) {
  if (Full()) return true;
  const auto location = ssdpAnswerLocation(datagram);
  if (!(source == gateway_) || !location) {
    ++refused_;
    return false;
  }
  return Offer(*location);
}

bool gatewayDevices::Offer(std::string_view location) {
  if (Full()) return true;
  auto device = readDeviceURL(location);
  if (!device || device->at.addr() != gateway_) {
    ++refused_;
    return false;
  }
  // The text the library is handed is what makes two devices one.
  if (!held_.insert(device->String()).second) return false;
  devices_.push_back(std::move(*device));
  return Full();
}

Result<gatewayDevices> searchUPnPGateway(const Context& ctx, netip::Addr gateway, netip::Addr client, Duration wait) {
  if (Error err = ctx.Err()) return Fail(err);
  if (!client.Is4()) return Fail(Error::New("UPnP search needs this PC's IPv4 address"));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errorf("UPnP search socket: %s", std::strerror(errno)));
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closeFD{fd};
  const auto self = client.As4();
  in_addr out{};
  std::memcpy(&out, self.data(), 4);
  // Out of the interface towards the gateway, and no further than the LAN.
  const unsigned char ttl = 2;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return Fail(Errorf("UPnP search socket: %s", std::strerror(errno)));
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  group.sin_addr.s_addr = htonl(0xeffffffa);  // 239.255.255.250
  // The gateway's device, and the services a gateway offers, as a device
  // may answer only for what it is asked by name.
  for (const char* target : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                             "urn:schemas-upnp-org:service:WANIPConnection:1",
                             "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"}) {
    const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") + target +
                               "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
    if (sendto(fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
      return Fail(Errorf("%w: UPnP search: %s", ErrMappingNoAnswer, std::strerror(errno)));
    }
  }
  gatewayDevices devices(gateway);
  // A real-time wait of the kernel for the answers.
  auto [reading, stop] = WithTimeout(ctx, wait);
  struct stopper {
    CancelFunc& stop;
    ~stopper() { stop(); }
  } stopReading{stop};
  char datagram[1536];
  while (!devices.Full()) {
    if (Error err = ctx.Err()) return Fail(err);
    if (reading.Err()) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    // Every answer waiting, each with a look at the context and the wait:
    // a LAN host that never pauses holds the search no longer.
    for (;;) {
      if (ctx.Err() || reading.Err() || devices.Full()) break;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) break;
      if (fromLen != sizeof from || from.sin_family != AF_INET) continue;
      std::array<std::uint8_t, 4> source{};
      std::memcpy(source.data(), &from.sin_addr, 4);
      devices.Read(netip::Addr::From4(source), std::string_view(datagram, static_cast<std::size_t>(n)));
    }
  }
  if (Error err = ctx.Err()) return Fail(err);
  return devices;
}

namespace {

Result<Mapping> mapOnDevices(const Context& ctx, const gatewayDevices& devices, netip::Addr gateway,
                             netip::Addr client, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                             Duration lifetime);

}  // namespace

Result<Mapping> RequestUPnPMap(const Context& ctx, netip::Addr gateway, netip::Addr client, std::uint16_t internalPort,
                               std::uint16_t suggestedExternalPort, Duration lifetime) {
  auto devices = QB_TRY(searchUPnPGateway(ctx, gateway, client));
  return mapOnDevices(ctx, devices, gateway, client, internalPort, suggestedExternalPort, lifetime);
}

Result<Mapping> mapOnUPnPGateway(const Context& ctx, std::span<const std::string> locations, netip::Addr gateway,
                                 netip::Addr client, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                                 Duration lifetime) {
  gatewayDevices devices(gateway);
  for (const std::string& location : locations) {
    if (Error err = ctx.Err()) return Fail(err);
    if (devices.Offer(location)) break;
  }
  return mapOnDevices(ctx, devices, gateway, client, internalPort, suggestedExternalPort, lifetime);
}

namespace {

// The first connected service of the devices on the gateway, asked in the
// order they answered, each once.
Result<upnpService> gatewayService(const Context& ctx, const igdClient& igd, const gatewayDevices& devices,
                                   netip::Addr gateway) {
  // Any host of the LAN may answer the search, as often and as differently
  // as it likes: only the devices the gateway describes itself are asked.
  const std::vector<deviceURL>& onGateway = devices.Devices();
  if (onGateway.empty()) {
    return Fail(Errorf("%w: no UPnP gateway at %s (%d other answers)", ErrMappingNoAnswer, gateway.String(),
                       devices.Refused()));
  }
  bool controlElsewhere = false;
  Error unread;
  for (const deviceURL& device : onGateway) {
    auto service = connectedService(ctx, igd, device, gateway, controlElsewhere);
    if (Error err = ctx.Err()) return Fail(err);
    if (!service) {
      unread = service.error();
    } else if (*service) {
      return std::move(**service);
    }
  }
  // The description may name a control URL anywhere.
  if (controlElsewhere) {
    return Fail(Errorf("%w: the UPnP gateway's control URL is not on %s", ErrMappingRefused, gateway.String()));
  }
  if (unread) return Fail(Errorf("%w: no connected UPnP gateway: %w", ErrMappingNoAnswer, unread));
  return Fail(Errorf("%w: no connected UPnP gateway", ErrMappingNoAnswer));
}

// What the gateway reports mapped on its external UDP port.
struct upnpEntry {
  std::string client;
  std::string internalPort;
  std::string lease;
};
Result<upnpEntry> readBack(const Context& ctx, const igdClient& igd, const upnpService& service,
                           const std::string& externalPort) {
  auto entry = QB_TRY(igd.Call(ctx, service.control, service.type, "GetSpecificPortMappingEntry",
                               {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", "UDP"}}));
  return upnpEntry{.client = std::string(valueOf(entry, "NewInternalClient")),
                   .internalPort = std::string(valueOf(entry, "NewInternalPort")),
                   .lease = std::string(valueOf(entry, "NewLeaseDuration"))};
}

bool mapsTo(const upnpEntry& entry, netip::Addr client, const std::string& internalPort) {
  return netip::ParseAddr(entry.client) == client && entry.internalPort == internalPort;
}

// Deletes the mapping of externalPort where the gateway maps it to client's
// internalPort, and only then: another host's mapping of the port stays.
Error deleteOurs(const Context& ctx, const igdClient& igd, const upnpService& service, const std::string& externalPort,
                 netip::Addr client, const std::string& internalPort) {
  auto entry = readBack(ctx, igd, service, externalPort);
  if (!entry) return entry.error();
  if (!mapsTo(*entry, client, internalPort)) return {};
  auto deleted = igd.Call(ctx, service.control, service.type, "DeletePortMapping",
                          {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", "UDP"}});
  return deleted ? Error() : deleted.error();
}

Result<Mapping> mapOnService(const Context& ctx, const igdClient& igd, const upnpService& service, netip::Addr client,
                             std::uint16_t internalPort, std::uint16_t suggestedExternalPort, Duration lifetime) {
  auto address = QB_TRY(igd.Call(ctx, service.control, service.type, "GetExternalIPAddress", {}));
  auto addr = netip::ParseAddr(valueOf(address, "NewExternalIPAddress"));
  if (!addr) return Fail(Errorf("%w: UPnP gateway gave no external address", ErrMappingRefused));
  const std::string internalText = std::to_string(internalPort);
  const std::string externalText = std::to_string(suggestedExternalPort);
  const std::string clientText = client.String();
  const std::string leaseText = std::to_string(seconds(lifetime));
  auto added = igd.Call(ctx, service.control, service.type, "AddPortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", externalText},
                         {"NewProtocol", "UDP"},
                         {"NewInternalPort", internalText},
                         {"NewInternalClient", clientText},
                         {"NewEnabled", "1"},
                         {"NewPortMappingDescription", "QuillBrook"},
                         {"NewLeaseDuration", leaseText}});
  const Mapping asked{.Type = "upnp",
                      .External = netip::AddrPort(*addr, suggestedExternalPort),
                      .InternalPort = internalPort,
                      .Control = service.control.String(),
                      .Service = service.type};
  if (ctx.Err()) return Fail(endedWhileAsking(ctx, service.control.at, client, asked));
  if (!added) return Fail(Errorf("%w: UPnP add port mapping: %w", ErrMappingRefused, added.error()));
  // A gateway may answer success and map something else, or nothing: the
  // mapping counts as the gateway reports it back.
  auto entry = readBack(ctx, igd, service, externalText);
  if (ctx.Err()) return Fail(endedWhileAsking(ctx, service.control.at, client, asked));
  if (!entry) return Fail(Errorf("%w: UPnP mapping read back: %w", ErrMappingRefused, entry.error()));
  if (!mapsTo(*entry, client, internalText)) {
    return Fail(Errorf("%w: UPnP gateway maps external port %s to %s:%s", ErrMappingRefused, externalText,
                       entry->client, entry->internalPort));
  }
  Mapping made = asked;
  made.Lifetime = heldLease(entry->lease, lifetime);
  return publishable(std::move(made));
}

Result<Mapping> mapOnDevices(const Context& ctx, const gatewayDevices& devices, netip::Addr gateway,
                             netip::Addr client, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                             Duration lifetime) {
  if (Error err = ctx.Err()) return Fail(err);
  const igdClient igd = QB_TRY(igdClient::New(gateway));
  const upnpService service = QB_TRY(gatewayService(ctx, igd, devices, gateway));
  return mapOnService(ctx, igd, service, client, internalPort, suggestedExternalPort, lifetime);
}

}  // namespace

Error DeleteMapping(const Context& ctx, netip::AddrPort at, netip::Addr client, const Mapping& m) {
  const netip::Addr gateway = at.addr();
  if (m.Type == "natpmp") {
    // RFC 6886 section 3.4: lifetime 0 and suggested port 0 delete.
    auto answer = exchange(ctx, at, encodeNATPMPMapRequest(m.InternalPort, 0, 0), [&](auto p) {
      auto r = decodeNATPMPResponse(p);
      return r && r->opcode == 129 && (r->result != 0 || r->internalPort == m.InternalPort);
    });
    return answer ? Error() : answer.error();
  }
  if (m.Type == "pcp") {
    // RFC 6887 section 15: the mapping's nonce and lifetime 0.
    const auto request = encodePCPMapRequest(client, m.Nonce, m.InternalPort, m.External.port(), 0);
    auto answer = exchange(ctx, at, request, [&](auto p) {
      auto r = decodePCPMapResponse(p);
      return r && r->nonce == m.Nonce;
    });
    return answer ? Error() : answer.error();
  }
  if (m.Type != "upnp") return Errorf("no such mapping type %q", m.Type);
  auto control = readDeviceURL(m.Control);
  if (!control || control->at.addr() != gateway || !connectionServiceType(m.Service)) {
    return Errorf("UPnP mapping made on %q, not on the gateway %s", m.Control, gateway.String());
  }
  auto igd = igdClient::New(gateway);
  if (!igd) return igd.error();
  return deleteOurs(ctx, *igd, upnpService{.control = std::move(*control), .type = m.Service},
                    std::to_string(m.External.port()), client, std::to_string(m.InternalPort));
}

}  // namespace qb::tunneltransport::portmapping
