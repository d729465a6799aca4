// Pieces of the validator shared by its files; not for use outside
// base/jsonschema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace re2 {
class RE2;
}

namespace qb::jsonschema::detail {

// A JSON number as digits x 10^exp with the digits stripped of leading and
// trailing zeros (empty digits: zero), so that 1, 1.0 and 10e-1 are one
// value and numbers of any size compare exactly.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return digits.empty() || exp >= 0; }
};

// The number text as the reader keeps it (the grammar of RFC 8259).
Decimal ParseDecimal(std::string_view text);
// -1, 0 or 1.
int Compare(const Decimal& a, const Decimal& b);
// A non-negative integer that fits 64 bits.
std::optional<uint64_t> AsCount(const Decimal& d);

// A text that two values share exactly when JSON Schema calls them equal:
// numbers by value, objects whatever their member order.
std::string CanonicalKey(const json::Value& v);

// An ECMA-262 pattern in RE2 syntax with ECMA-262's meaning, or nothing
// when it uses a construct that has no RE2 form.
std::optional<std::string> ECMAToRE2(std::string_view pattern);

// Decodes the percent escapes of a URI fragment.
std::string PercentDecode(std::string_view s);

// The URI without its fragment, and the fragment (without "#").
struct SplitURI {
  std::string base;
  std::string fragment;
};
SplitURI SplitFragment(std::string_view uri);

enum TypeBit : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kNumberBit = 16,
  kStringBit = 32,
  kIntegerBit = 64,
};

struct Node {
  enum class Form { kAccept, kReject, kObject };
  Form form = Form::kObject;
  // The schema's location, for the errors of its keywords.
  std::string location;

  uint8_t types = 0;  // 0: no "type" keyword
  std::vector<std::string> enum_keys;
  bool has_enum = false;
  std::optional<std::string> const_key;
  std::optional<Decimal> minimum, maximum;
  std::optional<uint64_t> min_length, max_length, min_items, max_items;
  bool unique_items = false;
  std::shared_ptr<re2::RE2> pattern;
  bool date_time = false;
  std::vector<std::string> required;

  // Sorted by key.
  std::vector<std::pair<std::string, const Node*>> properties;
  const Node* additional_properties = nullptr;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  const Node* ref = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
};

}  // namespace qb::jsonschema::detail
