// Parses arbitrary bytes against shapes that use every letter. Whatever is
// accepted must satisfy the shape (required fields once, at most 32 repeats,
// counters within 63 bits, values inside the input), and writing the values
// back in field order must parse again to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modmanager/wire/fields.h"

namespace {

using qb::encoding::ByteView;
using qb::modmanager::modwire::Bytes;
using qb::modmanager::modwire::blob;
using qb::modmanager::modwire::bounded;
using qb::modmanager::modwire::fields;
using qb::modmanager::modwire::integer;
using qb::modmanager::modwire::kMaxMessageBytes;
using qb::modmanager::modwire::kMaxRepeated;
using qb::modmanager::modwire::parseBounded;
using qb::modmanager::modwire::value;

// Returns quietly when the parser refuses the input, since refusal is a valid outcome; once a
// shape is accepted, any broken rule aborts so that the fuzzer records the input.
void check(ByteView data, std::string_view shape) {
  auto parsed = parseBounded(data, shape, kMaxMessageBytes);
  if (!parsed) return;
  const fields& f = *parsed;
  // Entries are indexed by field number, which starts at 1, so slot 0 exists but must stay empty:
  // the six letters of bbbbvv give seven entries.
  if (f.entries.size() != shape.size() + 1 || !f.entries[0].empty()) std::abort();
  Bytes again;
  for (std::size_t n = 1; n <= shape.size(); ++n) {
    const char letter = shape[n - 1];
    const auto& values = f.entries[n];
    // A required letter has exactly one value and n or x at most one, which leaves r as the letter
    // that may reach kMaxRepeated.
    if ((letter == 'b' || letter == 'v') && values.size() != 1) std::abort();
    if (letter != 'r' && values.size() > 1) std::abort();
    if (values.size() > kMaxRepeated) std::abort();
    for (const value& v : values) {
      if (letter == 'v' || letter == 'n') {
        if (!bounded(v.integer) || !v.data.empty()) std::abort();
        integer(again, static_cast<std::uint32_t>(n), v.integer);
      } else {
        if (v.integer != 0) std::abort();
        // The bytes are views into the input, not copies. An empty value may carry any pointer, so
        // the range test applies to non-empty ones.
        if (!v.data.empty() && (v.data.data() < data.data() || v.data.data() + v.data.size() > data.data() + data.size())) {
          std::abort();
        }
        blob(again, static_cast<std::uint32_t>(n), v.data);
      }
    }
  }
  auto reparsed = parseBounded(again, shape, kMaxMessageBytes);
  if (!reparsed) std::abort();
  for (std::size_t n = 1; n <= shape.size(); ++n) {
    const auto& a = f.entries[n];
    const auto& b = reparsed->entries[n];
    if (a.size() != b.size()) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Both halves can be compared whatever the letter is, because the first loop proved that the
      // half a letter does not use is zero or empty.
      if (a[i].integer != b[i].integer || !std::equal(a[i].data.begin(), a[i].data.end(), b[i].data.begin(), b[i].data.end())) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  for (std::string_view shape : {"bbbbvv", "bbbvrr", "vvvbb", "bvbbbbbvvv", "bnrx"}) check(in, shape);
  return 0;
}
