// What a UPnP gateway answers, which any host of the local network can
// answer in its place: the bytes go to libminiupnpc's SOAP and description
// parsers as a body, as the port mapping hands them the answers its own
// HTTP client read (upnp_map_fuzz.cpp drives them through the mapping). The
// library's own calls are asked too, the tests' loopback HTTP server
// answering every request with the bytes after the first, which chooses
// the call (the description fetch and the status call it leads to, the
// external address, the mapping itself, the status alone). An external
// address the library hands back is read as the mapping reads it, and reads
// back the same from its own form. (The SSDP search replies are read by the
// mapping's own reader: ssdp_fuzz.cpp.)
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/netip/netip.h"
#include "support/fuzz_fault.h"
#include "support/raw_http_server.h"

namespace {

using namespace qb;

constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The gateway: answers every request with the bytes it was given. Never
// destroyed, so it serves until the fuzzer's process ends.
test::RawHttpServer& theGateway() {
  static test::RawHttpServer* gateway = new test::RawHttpServer();
  return *gateway;
}

// The external address as the mapping reads it.
void readExternal(const char* text) {
  auto addr = qb::netip::ParseAddr(text);
  if (!addr) return;
  auto again = qb::netip::ParseAddr(addr->String());
  if (!again || !(*again == *addr)) qb::test::FuzzFault("an external address reads back as another");
}

// Only a control URL of the gateway's own is called: one the description
// names elsewhere would leave the machine.
bool ours(const char* url) {
  const std::string base = theGateway().URL("");
  return url != nullptr && std::strncmp(url, base.c_str(), base.size()) == 0 && url[base.size()] == '/';
}

void body(std::string_view bytes) {
  NameValueParserData pdata{};
  ParseNameValue(bytes.data(), static_cast<int>(bytes.size()), &pdata);
  if (const char* v = GetValueFromNameValueList(&pdata, "NewExternalIPAddress")) readExternal(v);
  (void)GetValueFromNameValueList(&pdata, "errorCode");
  ClearNameValueList(&pdata);
  IGDdatas data{};
  parserootdesc(bytes.data(), static_cast<int>(bytes.size()), &data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  body(bytes);
  test::RawHttpServer& gateway = theGateway();
  gateway.SetAnswer(bytes);
  const std::string control = gateway.URL("/ctl/IPConn");
  switch (data[0] % 4) {
    case 0: {
      UPNPUrls urls{};
      IGDdatas igd{};
      char lan[64] = {};
      const int found = UPNP_GetIGDFromUrl(gateway.URL("/rootDesc.xml").c_str(), &urls, &igd, lan, sizeof lan);
      if (found != 0) {
        char status[64] = {};
        char lastError[64] = {};
        unsigned int uptime = 0;
        if (ours(urls.controlURL)) {
          (void)UPNP_GetStatusInfo(urls.controlURL, igd.first.servicetype, status, &uptime, lastError);
        }
        FreeUPNPUrls(&urls);
      }
      break;
    }
    case 1: {
      char external[40] = {};
      if (UPNP_GetExternalIPAddress(control.c_str(), kService, external) == UPNPCOMMAND_SUCCESS) readExternal(external);
      break;
    }
    case 2:
      (void)UPNP_AddPortMapping(control.c_str(), kService, "41641", "41641", "192.168.1.20", "QuillBrook", "UDP",
                                nullptr, "3600");
      break;
    default: {
      char status[64] = {};
      char lastError[64] = {};
      unsigned int uptime = 0;
      (void)UPNP_GetStatusInfo(control.c_str(), kService, status, &uptime, lastError);
      break;
    }
  }
  return 0;
}
