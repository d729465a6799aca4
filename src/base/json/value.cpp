/*
 * Builds, compares, wipes and frees JSON values held in one variant, and converts their number
 * text on request. The factories choose the variant alternative by index, and kind() is a cast of
 * that index, so the order of Kind and the order of Storage must stay the same. A number remains
 * text until Int64, Uint64 or Double checks it with ValidNumber and then converts it. Destruction
 * and wiping walk the tree with a work list, while NestsWithin recurses.
 */
#include "base/json/value.h"

#include "base/crypto/unique_secret.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace qb::json {

std::string_view KindName(Kind k) {
  switch (k) {
  case Kind::kNull:
    return "null";
  case Kind::kBool:
    return "bool";
  case Kind::kNumber:
    return "number";
  case Kind::kString:
    return "string";
  case Kind::kArray:
    return "array";
  case Kind::kObject:
    return "object";
  }
  // Reached only by a Kind outside the enumerators, since every case above returns.
  return "value";
}

namespace {

bool isContainer(const Value &v) { return v.is_array() || v.is_object(); }

// Moves v's container children to pending and drops the rest of them.
void detachChildren(Value &v, std::vector<Value> &pending) {
  if (v.is_array()) {
    for (Value &c : v.array()) {
      if (isContainer(c))
        pending.push_back(std::move(c));
    }
    // The container children left here were moved from and hold empty vectors, so clearing them
    // runs destructors that go no deeper.
    v.array().clear();
  } else if (v.is_object()) {
    for (Member &m : v.object()) {
      if (isContainer(m.value))
        pending.push_back(std::move(m.value));
    }
    v.object().clear();
  }
}

// Lets the destructor return early for scalars and flat containers, which are freed without
// building a work list.
bool hasContainerChild(const Value &v) {
  if (v.is_array()) {
    for (const Value &c : v.array()) {
      if (isContainer(c))
        return true;
    }
  } else if (v.is_object()) {
    for (const Member &m : v.object()) {
      if (isContainer(m.value))
        return true;
    }
  }
  return false;
}

} // namespace

Value::Value(Storage v) : v_(std::move(v)) {}
Value::Value(const Value &) = default;
// noexcept matters here: a growing std::vector moves its elements only if that cannot throw, and
// would otherwise copy whole subtrees.
Value::Value(Value &&) noexcept = default;
Value &Value::operator=(const Value &) = default;
Value &Value::operator=(Value &&) noexcept = default;

Value Value::Null() { return Value(); }
Value Value::Boolean(bool b) {
  return Value(Storage(std::in_place_index<1>, b));
}
Value Value::Number(std::string text) {
  return Value(Storage(std::in_place_index<2>, NumberText{std::move(text)}));
}
Value Value::String(std::string s) {
  return Value(Storage(std::in_place_index<3>, std::move(s)));
}
Value Value::ArrayOf() { return ArrayOf(Array{}); }
Value Value::ArrayOf(Array a) {
  return Value(Storage(std::in_place_index<4>, std::move(a)));
}
Value Value::ObjectOf() { return ObjectOf(Object{}); }
Value Value::ObjectOf(Object o) {
  return Value(Storage(std::in_place_index<5>, std::move(o)));
}

// Each value taken from pending loses its container children before it is destroyed, so
// destructors do not nest with the depth of the document. For [[1],[2]] the two inner arrays go to
// pending, and each is then freed with only scalars in it.
Value::~Value() {
  if (!hasContainerChild(*this))
    return;
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

void Value::WipeStrings() {
  // A work list, as the destructor: a deep document needs no stack.
  std::vector<Value *> pending{this};
  // The pointers stay valid because the walk neither adds nor removes elements. Booleans, nulls
  // and the shape of the tree are left as they were.
  while (!pending.empty()) {
    Value *v = pending.back();
    pending.pop_back();
    if (auto *text = std::get_if<std::string>(&v->v_)) {
      crypto::Wipe(*text);
    } else if (auto *number = std::get_if<NumberText>(&v->v_)) {
      crypto::Wipe(number->text);
    } else if (auto *array = std::get_if<Array>(&v->v_)) {
      for (Value &e : *array) pending.push_back(&e);
    } else if (auto *object = std::get_if<Object>(&v->v_)) {
      for (Member &m : *object) {
        crypto::Wipe(m.key);
        pending.push_back(&m.value);
      }
    }
  }
}

Value Value::Int(int64_t v) { return Number(std::to_string(v)); }
Value Value::Uint(uint64_t v) { return Number(std::to_string(v)); }

// The variant compares its index first, so the number 1 and the string "1" differ. Source offsets
// are left out, so equal documents with different spacing compare equal.
bool operator==(const Value &a, const Value &b) { return a.v_ == b.v_; }

const Value *Value::Find(std::string_view key) const {
  if (!is_object())
    return nullptr;
  const Object &o = object();
  // A linear scan from the end: in {"a":1,"a":2} it meets the 2 first.
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->key == key)
      return &it->value;
  }
  return nullptr;
}

Value *Value::Find(std::string_view key) {
  return const_cast<Value *>(static_cast<const Value &>(*this).Find(key));
}

// Does not look for an existing key, so a repeated one becomes a second member. The returned
// reference is good only until the object's vector next reallocates.
Value &Value::Add(std::string key, Value v) {
  Object &o = object();
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

Value &Value::Push(Value v) {
  Array &a = array();
  a.push_back(std::move(v));
  return a.back();
}

// Walks the text once through sign, integer, fraction and exponent, and accepts it only if the
// walk ends at the last byte. "01" stops after the 0 with i at 1 and n at 2, so it is refused;
// empty text and a lone "-" fail at the first digit test.
bool ValidNumber(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digit = [&](std::size_t j) {
    return j < n && s[j] >= '0' && s[j] <= '9';
  };
  if (i < n && s[i] == '-')
    ++i;
  if (!digit(i))
    return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i))
      ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i))
      return false;
    while (digit(i))
      ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
      ++i;
    if (!digit(i))
      return false;
    while (digit(i))
      ++i;
  }
  return i == n;
}

namespace {

Error notNumber(Kind k) {
  return Errorf("%w: %s is not a number", ErrWrongKind,
                std::string(KindName(k)));
}

// Malformed text gets this error as well as a number that is too large, so ErrNumberRange covers
// both; ErrWrongKind is kept for values that are not numbers.
Error outOfRange(std::string_view text, std::string_view type) {
  return Errorf("%w: %s does not fit %s", ErrNumberRange, std::string(text),
                std::string(type));
}

// Judges the form and not the value: 1.0 and 1e2 are whole numbers but do not count as integers
// here.
bool isInteger(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

} // namespace

Result<int64_t> Value::Int64() const {
  if (!is_number())
    return Fail(notNumber(kind()));
  const std::string &s = number_text();
  // The grammar is checked first because std::from_chars alone would read "007" as 7, or stop
  // after the 1 of "1.5" without an error.
  if (!ValidNumber(s) || !isInteger(s))
    return Fail(outOfRange(s, "int64"));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(outOfRange(s, "int64"));
  return v;
}

Result<uint64_t> Value::Uint64() const {
  if (!is_number())
    return Fail(notNumber(kind()));
  const std::string &s = number_text();
  if (!ValidNumber(s) || !isInteger(s) || s[0] == '-')
    return Fail(outOfRange(s, "uint64"));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(outOfRange(s, "uint64"));
  return v;
}

Result<double> Value::Double() const {
  if (!is_number())
    return Fail(notNumber(kind()));
  const std::string &s = number_text();
  if (!ValidNumber(s))
    return Fail(outOfRange(s, "float64"));
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size())
    return v;
  if (ec != std::errc::result_out_of_range)
    return Fail(outOfRange(s, "float64"));
  // from_chars reports underflow and overflow alike; Go's ParseFloat accepts
  // the first (rounding to zero or a subnormal) and refuses the second.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // The C locale keeps '.' as the decimal point whatever locale the process has set. Here 1e-400
  // becomes 0 and is returned, while 1e400 becomes infinity and is refused below.
  std::string copy(s);
  double d = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(d))
    return Fail(outOfRange(s, "float64"));
  return d;
}

// max_depth is the number of levels still allowed below v. At 0 an empty container passes and one
// with contents is refused, so the subtraction in the loops never runs on 0.
bool NestsWithin(const Value &v, std::size_t max_depth) {
  if (v.is_array()) {
    if (max_depth == 0 && !v.array().empty())
      return false;
    for (const Value &e : v.array()) {
      if (!NestsWithin(e, max_depth - 1))
        return false;
    }
  } else if (v.is_object()) {
    if (max_depth == 0 && !v.object().empty())
      return false;
    for (const Member &m : v.object()) {
      if (!NestsWithin(m.value, max_depth - 1))
        return false;
    }
  }
  return true;
}

} // namespace qb::json
