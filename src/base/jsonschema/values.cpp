// Exact numbers, equality keys and URI references for the validator.
#include <algorithm>
#include <limits>

#include "base/jsonschema/internal.h"
#include "base/jsonschema/jsonschema.h"

namespace qb::jsonschema {
namespace detail {

// Reduces JSON number text to a sign, digits without leading or trailing zeros and a power of ten,
// so "1", "1.0" and "10e-1" all come out alike. "-12.50e3" gathers "1250" with two fraction
// digits; the exponent becomes 3 - 2 = 1, then 2 once the trailing zero is dropped, leaving "125"
// and 2. Nothing is validated here: reading stops at the first character that does not fit.
Decimal ParseDecimal(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  int64_t frac_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits += text[i];
      ++frac_digits;
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Saturates far beyond any digit count a document can hold, so the
    // comparison stays right for absurd exponents.
    constexpr int64_t kCap = int64_t{1} << 40;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The cap is applied after every digit, so the next multiplication by ten cannot overflow.
      exp = std::min(kCap, exp * 10 + (text[i] - '0'));
    }
    if (neg) exp = -exp;
  }
  exp -= frac_digits;
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, also "-0"
  digits.erase(0, first);
  const size_t last = digits.find_last_not_of('0');
  // Each trailing zero removed is worth one power of ten. This must run before the erase, as it
  // needs the old length.
  exp += static_cast<int64_t>(digits.size() - last - 1);
  digits.erase(last + 1);
  d.digits = std::move(digits);
  d.exp = exp;
  return d;
}

namespace {

// Compares absolute values and leaves the sign to Compare. Zero is handled first because it has no
// leading digit whose position could be compared.
int compareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return a.IsZero() == b.IsZero() ? 0 : (a.IsZero() ? -1 : 1);
  // The position of the leading digit decides first.
  const int64_t ma = a.exp + static_cast<int64_t>(a.digits.size());
  const int64_t mb = b.exp + static_cast<int64_t>(b.digits.size());
  if (ma != mb) return ma < mb ? -1 : 1;
  // Text order is numeric order here because both numbers start at the same decimal place: for 1.5
  // and 1.25, "15" beats "125" at the second digit. A prefix such as "12" sorts below "125", which
  // is right since trailing zeros were stripped.
  const int c = a.digits.compare(b.digits);  // same leading position: digit by digit
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int Compare(const Decimal& a, const Decimal& b) {
  const bool an = a.negative && !a.IsZero();
  const bool bn = b.negative && !b.IsZero();
  if (an != bn) return an ? -1 : 1;
  const int m = compareMagnitude(a, b);
  return an ? -m : m;
}

// Gives the value as an unsigned integer, or nullopt if it is negative, fractional or too large.
// The test is on the value and not the spelling: "3.0" and "30e-1" both give 3, and a negative
// exponent means a real fraction because trailing zeros are gone.
std::optional<uint64_t> AsCount(const Decimal& d) {
  if (d.IsZero()) return 0;
  if (d.negative || d.exp < 0) return std::nullopt;
  // The largest uint64_t has 20 digits. This also bounds the multiplying loop below, which would
  // otherwise run once per power of ten of a huge exponent; values of 20 digits that still do not
  // fit are caught by the overflow checks.
  if (d.digits.size() + static_cast<uint64_t>(d.exp) > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : d.digits) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  for (int64_t i = 0; i < d.exp; ++i) {
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
  }
  return v;
}

namespace {

// Writes a value so that equal JSON values give equal text. Each kind starts with its own mark, so
// the number 1 ("d+1e0;") and the string "1" ("s1:1") stay apart.
void appendKey(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out += 'n';
      return;
    case json::Kind::kBool:
      out += v.bool_value() ? 't' : 'f';
      return;
    case json::Kind::kNumber: {
      const Decimal d = ParseDecimal(v.number_text());
      out += (d.negative && !d.IsZero()) ? "d-" : "d+";
      out += d.digits;
      out += 'e';
      out += std::to_string(d.exp);
      out += ';';
      return;
    }
    case json::Kind::kString:
      out += 's';
      // The length prefix keeps the text unambiguous: a string that contains brackets, commas or
      // marks cannot be mistaken for structure.
      out += std::to_string(v.string_value().size());
      out += ':';
      out += v.string_value();
      return;
    case json::Kind::kArray:
      out += '[';
      for (const json::Value& e : v.array()) {
        appendKey(out, e);
        out += ',';
      }
      out += ']';
      return;
    case json::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.object()) members.push_back(&m);
      // Sorting makes member order irrelevant to equality. It works on pointers, so the value
      // itself is left untouched.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      for (const json::Member* m : members) {
        out += std::to_string(m->key.size());
        out += ':';
        out += m->key;
        appendKey(out, m->value);
        out += ',';
      }
      out += '}';
      return;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CanonicalKey(const json::Value& v) {
  std::string out;
  appendKey(out, v);
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A percent sign without two
// hexadecimal digits after it is kept as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Cuts at the first '#', which appears in neither half. "a" and "a#" give the same result, so
// callers cannot tell a missing fragment from an empty one.
SplitURI SplitFragment(std::string_view uri) {
  const size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {std::string(uri), ""};
  return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

}  // namespace detail

namespace {

// The flags tell an absent part from an empty one: "a?" has a query, "a" has none, and ResolveURI
// treats the two differently.
struct URIParts {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// The regular expression of RFC 3986 appendix B, by hand.
URIParts parseURI(std::string_view s) {
  URIParts p;
  // The colon counts only if it comes before any '/', '?' or '#', so "a/b:c" is a path and not a
  // scheme.
  const size_t scheme_end = s.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && s[scheme_end] == ':') {
    p.scheme = std::string(s.substr(0, scheme_end));
    s.remove_prefix(scheme_end + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?#");
    p.has_authority = true;
    p.authority = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t path_end = s.find_first_of("?#");
  p.path = std::string(s.substr(0, path_end));
  s.remove_prefix(path_end == std::string_view::npos ? s.size() : path_end);
  if (s.starts_with("?")) {
    const size_t end = s.find('#');
    p.has_query = true;
    p.query = std::string(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  if (s.starts_with("#")) {
    p.has_fragment = true;
    p.fragment = std::string(s.substr(1));
  }
  return p;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      // Only "/." goes; the second slash stays to start the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // A ".." also takes back the last segment already written. For "/a/b/../c", out shrinks from
      // "/a/b" to "/a" and then gains "/c". With nothing left to take back, the ".." is simply
      // dropped.
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves one segment with its leading slash. The search skips that slash, so at least one
      // character is consumed and the loop ends.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string compose(const URIParts& p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.has_authority) out += "//" + p.authority;
  out += p.path;
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

}  // namespace

std::string ResolveURI(std::string_view base, std::string_view ref) {
  const URIParts r = parseURI(ref);
  const URIParts b = parseURI(base);
  URIParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        // A reference without a path keeps the base's query unless it brings one, even an empty
        // one.
        t.has_query = r.has_query ? true : b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path.starts_with("/")) {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            const size_t slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_authority = b.has_authority;
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference alone; one on the base is never inherited.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return compose(t);
}

}  // namespace qb::jsonschema
