// Fuzzes the two Info.json readers (Workshop items come from anyone who can
// publish one): the first byte picks the variant, the rest is the file.
// Whatever is accepted must satisfy the readers' promises; every refusal
// must be ErrInvalidValue, with one of the three codes when it names one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/nativeformat/nativeformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::modmanager;
  if (size == 0) return 0;
  const bool workshop = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  qb::Result<nativeformat::Info> info = workshop ? nativeformat::ParseWorkshopInfo(text) : nativeformat::ParseInfo(text);
  if (!info) {
    if (!qb::Is(info.error(), domain::ErrInvalidValue)) std::abort();
    if (const nativeformat::InfoError* e = qb::As<nativeformat::InfoError>(info.error())) {
      if (!workshop) std::abort();
      if (e->Code != "WORKSHOP_INFO_INVALID" && e->Code != "WORKSHOP_RULE_UNKNOWN" &&
          e->Code != "WORKSHOP_CLIENT_ONLY") {
        std::abort();
      }
    }
    return 0;
  }
  if (!nativeformat::ValidPackageName(info->PackageName) || info->Rules.empty() || info->Rules.size() > 64) {
    std::abort();
  }
  if (!domain::ParseDecimal(info->MinRevision)) std::abort();
  for (const std::string& d : info->Dependencies) {
    if (!nativeformat::ValidPackageName(d)) std::abort();
  }
  return 0;
}
