// The relay server's answer to the upgrade, and a client's request as the
// relay reads it, both as the connection hands them over: the bytes up to
// and including the first empty line, within the head limit. No crash, no
// read past the input, and every verdict one of the three. The same bytes
// also arrive through the connection's head reader in pieces (the first
// byte chooses their size): the head it takes ends at the first blank line
// and within the limit, and what follows it stays, untouched, for the frames.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tunneltransport/relay/upgrade.h"

namespace {

namespace relay = qb::tunneltransport::relay;

void judge(const qb::Error& err) {
  if (err && !qb::Is(err, relay::ErrUpgradeRejected) && !qb::Is(err, relay::ErrUpgradeMalformed)) std::abort();
}

void takeInPieces(std::string_view text, std::size_t piece) {
  std::vector<std::uint8_t> received;
  std::size_t fed = 0;
  while (fed < text.size()) {
    const std::size_t n = std::min(piece, text.size() - fed);
    received.insert(received.end(), text.begin() + fed, text.begin() + fed + n);
    fed += n;
    auto head = relay::TakeUpgradeHead(received);
    if (!head) {
      if (!qb::Is(head.error(), relay::ErrUpgradeMalformed) || fed < relay::kUpgradeHeadLimit) std::abort();
      return;
    }
    if (!*head) continue;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos || **head != text.substr(0, end + 4) || (*head)->size() > relay::kUpgradeHeadLimit ||
        std::string_view(reinterpret_cast<const char*>(received.data()), received.size()) !=
            text.substr(end + 4, fed - end - 4)) {
      std::abort();
    }
    return;
  }
  // Everything arrived without a blank line within the limit.
  if (text.substr(0, std::min(text.size(), relay::kUpgradeHeadLimit)).find("\r\n\r\n") != std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0) takeInPieces(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 97);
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
