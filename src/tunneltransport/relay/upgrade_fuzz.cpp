// The relay server's answer to the upgrade, and a client's request as the
// relay reads it, both as the connection hands them over: the bytes up to
// and including the first empty line, within the head limit. No crash, no
// read past the input, and every verdict one of the three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunneltransport/relay/upgrade.h"

namespace {

namespace relay = qb::tunneltransport::relay;

void judge(const qb::Error& err) {
  if (err && !qb::Is(err, relay::ErrUpgradeRejected) && !qb::Is(err, relay::ErrUpgradeMalformed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > relay::kUpgradeHeadLimit) return 0;
  // The head as ReadHead cuts it, and the raw text too: the checks are
  // also called on heads without their blank line.
  judge(relay::CheckUpgradeResponse(text));
  judge(relay::CheckUpgradeRequest(text));
  if (auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
    const std::string_view head = text.substr(0, end + 4);
    const qb::Error response = relay::CheckUpgradeResponse(head);
    judge(response);
    judge(relay::CheckUpgradeRequest(head));
    // An accepted answer switched to the relay protocol: status 101.
    if (!response && head.substr(0, 7) != "HTTP/1.") std::abort();
  }
  return 0;
}
