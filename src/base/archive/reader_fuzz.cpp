// Feeds arbitrary bytes to every reader under tight limits: nothing may crash,
// hang or expand past the limits, whatever the input claims.
#include <cstddef>
#include <cstdint>

#include "base/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qb::archive::CheckName;
  using qb::archive::Format;
  using qb::archive::MaxRatio;
  using qb::archive::Reader;
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  for (Format f : {Format::kZip, Format::kTar, Format::kTarGzip, Format::kGzip}) {
    auto r = Reader::OpenMemory(bytes, f,
                                {.max_entries = 64,
                                 .max_entry_size = 1 << 20,
                                 .max_total_size = 4 << 20,
                                 .ratio_check = MaxRatio(1000, 64 << 10)});
    if (!r) continue;
    for (int i = 0; i < 64; i++) {
      auto e = r->Next();
      if (!e || !*e) break;
      (void)CheckName((*e)->name);
      (void)CheckLinkTarget((*e)->name, (*e)->type, (*e)->link_target);
      if (!r->ReadAll(1 << 20)) break;
    }
  }
  return 0;
}
