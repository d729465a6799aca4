// Arbitrary extension values through the X.509 claims extension reader: no
// crash, no read past the input, and whatever reads is valid claims whose
// one encoding is exactly the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "gamehost/nodestate/trust/credential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qb::crypto::ByteView in(data, size);
  auto claims = qb::gamehost::trust::DecodeClaims(in);
  if (!claims) return 0;
  auto again = qb::gamehost::trust::EncodeClaims(*claims);
  if (!again || again->size() != size ||
      !std::equal(again->begin(), again->end(), data)) {
    std::abort();
  }
  return 0;
}
