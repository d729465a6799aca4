// Walks arbitrary bytes as a message in both varint modes. In the minimal mode
// a fully accepted message must re-encode to exactly its input, which checks
// that every field (group bodies included) was delimited correctly.
#include <cstdint>
#include <cstdlib>

#include "base/wire/fields.h"

namespace {

using namespace qb::wire;

bool walk(ByteView data, bool minimal, Bytes* reencoded) {
  FieldIterator it(data, {.minimal_varints = minimal});
  SeenFields seen;
  while (true) {
    auto f = it.Next();
    if (!f) {
      // Errors stay put.
      if (it.Next()) std::abort();
      return false;
    }
    if (!*f) return true;
    const Field& field = **f;
    (void)seen.Once(field.number);
    if (!seen.Seen(field.number)) std::abort();
    if (!reencoded) continue;
    switch (field.type) {
      case WireType::Varint: AppendVarintField(*reencoded, field.number, field.value); break;
      case WireType::Fixed32:
        AppendFixed32Field(*reencoded, field.number, static_cast<std::uint32_t>(field.value));
        break;
      case WireType::Fixed64: AppendFixed64Field(*reencoded, field.number, field.value); break;
      case WireType::Bytes: AppendBytesField(*reencoded, field.number, field.bytes); break;
      case WireType::StartGroup:
        AppendGroupStart(*reencoded, field.number);
        reencoded->insert(reencoded->end(), field.bytes.begin(), field.bytes.end());
        AppendGroupEnd(*reencoded, field.number);
        break;
      case WireType::EndGroup: std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  bool lenient_ok = walk(in, false, nullptr);
  Bytes out;
  bool minimal_ok = walk(in, true, &out);
  // Minimal acceptance is stricter than lenient acceptance.
  if (minimal_ok && !lenient_ok) std::abort();
  if (minimal_ok && (out.size() != size || !std::equal(out.begin(), out.end(), data))) std::abort();
  return 0;
}
