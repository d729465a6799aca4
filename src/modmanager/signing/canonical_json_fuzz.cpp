// Fuzzes the canonical form: whatever it accepts must come out within the
// bound and map to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/signing/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kBound = 1 << 16;
  qb::Result<std::string> out = qb::modmanager::signing::CanonicalJSON(text, kBound);
  if (!out) return 0;
  if (out->size() > kBound) std::abort();
  qb::Result<std::string> again = qb::modmanager::signing::CanonicalJSON(*out, kBound);
  if (!again || *again != *out) std::abort();
  return 0;
}
