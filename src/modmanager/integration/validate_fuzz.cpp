// Fuzzes material validation: the first byte picks the kind, the rest is
// the document. Whatever is accepted must be accepted again from the bytes
// JSON() hands out, with the same bytes (a ruleset's canonical form is a
// fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/integration/integration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qb::modmanager::integration::Document;
  using qb::modmanager::integration::Validate;
  using qb::modmanager::integration::kKinds;
  if (size == 0) return 0;
  const std::string_view kind = kKinds[data[0] % kKinds.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  qb::Result<Document> doc = Validate(kind, text);
  if (!doc) return 0;
  qb::Result<Document> again = Validate(kind, doc->JSON());
  if (!again || again->JSON() != doc->JSON()) std::abort();
  return 0;
}
