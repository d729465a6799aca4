// Fuzzes the reader with every option set, and checks that what it accepts
// writes back to text that reads as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"

namespace {

struct Probe {
  std::string name;
  int64_t count = 0;
  std::vector<double> values;
  std::optional<qb::json::RawJSON> raw;
  std::map<std::string, bool> flags;
};
QB_JSON_FIELDS(Probe, field("name", &Probe::name), field("count", &Probe::count), field("values", &Probe::values),
               field("raw", &Probe::raw, omitempty), field("flags", &Probe::flags));

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::json;
  if (size == 0) return 0;
  // The first byte picks the options; the rest is the document.
  uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  ReadOptions o;
  o.utf8 = (mode & 1) ? UTF8Mode::kReplace : UTF8Mode::kStrict;
  o.allow_duplicate_keys = (mode & 2) != 0;
  o.allow_null = (mode & 4) == 0;
  o.max_depth = (mode & 8) ? 4 : 64;

  qb::Result<Value> v = Parse(text, o);
  if (v) {
    // Whatever was read is valid UTF-8 now, so it writes and reads back
    // unchanged, compact and indented alike.
    ReadOptions back = o;
    back.utf8 = UTF8Mode::kStrict;
    qb::Result<std::string> compact = Write(*v);
    check(compact.has_value());
    qb::Result<Value> again = Parse(*compact, back);
    check(again.has_value() && *again == *v);
    check(*Write(*again) == *compact);
    WriteOptions indent;
    indent.indent = true;
    qb::Result<std::string> indented = Write(*v, indent);
    check(indented.has_value());
    qb::Result<Value> from_indented = Parse(*indented, back);
    check(from_indented.has_value() && *from_indented == *v);
    check(WriteSorted(*v).has_value());
    // The raw path must accept the same text and keep its meaning.
    Writer raw;
    raw.Raw(text);
    qb::Result<std::string> raw_text = raw.Finish();
    check(raw_text.has_value());
    qb::Result<Value> from_raw = Parse(*raw_text, o);
    check(from_raw.has_value() && *from_raw == *v);
  }

  DecodeOptions d = (mode & 16) ? DecodeOptions::Lenient() : DecodeOptions::Strict();
  d.read.max_depth = 16;
  qb::Result<Probe> p = Unmarshal<Probe>(text, d);
  // Decoded numbers are finite and raw texts valid, so the record writes.
  if (p) check(Marshal(*p).has_value());
  return 0;
}
