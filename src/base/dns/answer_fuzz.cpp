// Arbitrary resolver answers through the DNS-over-TLS answer reader: the
// first two bytes are the query's identifier, the rest the answer. No crash,
// no read past the input; an answer that reads has at least one address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/dns/tls_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned short id = static_cast<unsigned short>(data[0] << 8 | data[1]);
  auto r = qb::dns::ParseIPv4Answer(std::span<const unsigned char>(data + 2, size - 2), id);
  if (r && r->empty()) std::abort();
  return 0;
}
