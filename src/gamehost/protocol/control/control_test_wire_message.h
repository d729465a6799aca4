// For the tests of this folder: a server payload written field by field in
// the order the test gives, as the control server writes its messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/wire/wire.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost::fixtures {

struct msg {
  ControlBytes b;
  msg& v(std::uint32_t n, std::uint64_t x) { return wire::AppendVarintField(b, n, x), *this; }
  msg& s(std::uint32_t n, std::string_view x) { return wire::AppendStringField(b, n, x), *this; }
  msg& m(std::uint32_t n, const msg& x) { return wire::AppendBytesField(b, n, ByteView(x.b)), *this; }
  msg& raw(ByteView x) { return b.insert(b.end(), x.begin(), x.end()), *this; }
};

}  // namespace qb::gamehost::fixtures
