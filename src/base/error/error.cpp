/*
 * Builds the nodes behind Error, renders format strings into them and searches the graphs they
 * form. newNode makes each node; its message, payload and causes are filled in while it is still
 * mutable, and handing it to Error makes it const and shared. For Errorf, the toFormatArg
 * overloads render the arguments first, then formatError places the texts and records a cause for
 * each %w that got a real error. Joins and typed errors record their causes in the same list,
 * which Is and findPayload walk with an explicit stack instead of recursion.
 */
#include "base/error/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace qb {
namespace {

// Message() returns a reference, so the empty error needs a string that outlives the call; this
// one is shared by all empty errors.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

std::shared_ptr<basedetail::ErrorNode> newNode(std::string message) {
  auto n = std::make_shared<basedetail::ErrorNode>();
  n->message = std::move(message);
  return n;
}

}  // namespace

std::string QuoteText(std::string_view s, std::size_t (*rune_size)(std::string_view)) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Takes an unsigned char so that the shift gives 0 to 15; a signed char from 0x80 up would index
  // before the table.
  auto escaped = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Without rune_size, high bytes fall through to the switch and its default copies them
    // unchanged.
    if (c >= 0x80 && rune_size != nullptr) {
      // The floor of 1 keeps the loop moving even if rune_size returns 0. A length past the end is
      // harmless to the copy, since substr clamps it, and the loop then ends.
      const std::size_t n = std::max<std::size_t>(rune_size(s.substr(i)), 1);
      if (n == 1) {
        escaped(c);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          escaped(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Error Error::New(std::string message) { return Error(newNode(std::move(message))); }

Error Error::New(const char* message) { return Error(newNode(message)); }

const std::string& Error::Message() const { return node_ ? node_->message : emptyText(); }

// Returns copies of the handles, not of the nodes, so each cause keeps its identity and still
// matches through Is.
std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->causes;
}

namespace basedetail {

Error makeTyped(std::string message, std::unique_ptr<PayloadBase> payload, Error cause) {
  auto n = newNode(std::move(message));
  n->payload = std::move(payload);
  // An empty cause is left out, as in formatError and joinMembers, so Unwrap of a typed error
  // without a cause is empty.
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

const void* findPayload(const Error& err, const std::type_info& type) {
  // Depth-first in cause order, the order a reader of the message meets them.
  std::vector<const ErrorNode*> stack;
  // Raw pointers are enough during the walk: err keeps the root alive and each node owns its
  // causes. The payload pointer returned is likewise valid only while some Error still holds its
  // node.
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const ErrorNode* n = stack.back();
    stack.pop_back();
    // The type must match exactly: a payload stored as a derived class is not found under its
    // base. As relies on this when it casts the void pointer back.
    if (n->payload && n->payload->type() == type) return n->payload->get();
    // Pushed in reverse so that the first cause is popped first. With causes {A, B} the stack gets
    // B, then A, and everything below A is visited before B.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      if (it->node()) stack.push_back(it->node());
    }
  }
  return nullptr;
}

// The empty error keeps is_error set but carries no node; formatError tests both before it wraps.
FormatArg toFormatArg(const Error& e) {
  return FormatArg{e ? e.Message() : std::string("<nil>"), e, true};
}
FormatArg toFormatArg(std::string_view s) { return FormatArg{std::string(s), {}, false}; }
FormatArg toFormatArg(const char* s) { return FormatArg{s ? std::string(s) : "<nil>", {}, false}; }
FormatArg toFormatArg(const std::string& s) { return FormatArg{s, {}, false}; }
FormatArg toFormatArg(bool b) { return FormatArg{b ? "true" : "false", {}, false}; }
// A char counts as text, not as an integer: %d prints the character itself and %x gives "%!x(c)"
// for 'c'.
FormatArg toFormatArg(char c) { return FormatArg{std::string(1, c), {}, false}; }
FormatArg toFormatArg(long long v) {
  // The magnitude of the most negative value does not fit a long long: negate
  // it as unsigned.
  unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  return FormatArg{fmt::format("{}", v), {}, false, true, v < 0, magnitude};
}
FormatArg toFormatArg(unsigned long long v) { return FormatArg{fmt::format("{}", v), {}, false, true, false, v}; }
FormatArg toFormatArg(double v) { return FormatArg{fmt::format("{}", v), {}, false}; }

namespace {

// The flags and width of one directive, collected by formatError before it knows the verb.
struct Spec {
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  size_t width = 0;
};

// Works from sign and magnitude, so a negative number prints as a minus and its absolute value,
// not in two's complement: -8 under %o gives "-10".
std::string integerText(const FormatArg& a, char verb, const Spec& spec) {
  std::string digits;
  std::string prefix;
  switch (verb) {
    case 'o':
      digits = fmt::format("{:o}", a.magnitude);
      // Zero already starts with the 0 that the prefix would add, so %#o of 0 stays "0".
      if (spec.alt && digits != "0") prefix = "0";
      break;
    case 'x':
      digits = fmt::format("{:x}", a.magnitude);
      if (spec.alt) prefix = "0x";
      break;
    case 'X':
      digits = fmt::format("{:X}", a.magnitude);
      if (spec.alt) prefix = "0X";
      break;
    default:
      digits = fmt::format("{}", a.magnitude);
      break;
  }
  std::string sign = a.negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  std::string head = sign + prefix;
  // Zeros go between the sign or base prefix and the digits. For -42 under %05d the head is "-"
  // and the digits "42", so 5 - 1 - 2 = 2 zeros give "-0042". With '-' also set no zeros are
  // added, and pad fills with spaces on the right.
  if (spec.zero && !spec.left && head.size() + digits.size() < spec.width) {
    digits.insert(0, spec.width - head.size() - digits.size(), '0');
  }
  return head + digits;
}

// Width is a minimum counted in bytes: longer text is never cut. Filling is always with spaces,
// since zeros are integerText's work.
void pad(std::string& out, std::string text, const Spec& spec) {
  if (text.size() >= spec.width) {
    out += text;
  } else if (spec.left) {
    out += text;
    out.append(spec.width - text.size(), ' ');
  } else {
    out.append(spec.width - text.size(), ' ');
    out += text;
  }
}

bool lengthModifier(char c) { return c == 'l' || c == 'h' || c == 'z' || c == 'j' || c == 't' || c == 'L'; }

}  // namespace

Error formatError(std::string_view format, std::initializer_list<FormatArg> args) {
  auto n = newNode("");
  // The message is built in place inside the node, which becomes const only on return.
  std::string& out = n->message;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    size_t start = i;
    Spec spec;
    ++i;
    // Flags may come in any order or repeat. Zeros here are flags, so a width starts at its first
    // non-zero digit: "%04o" sets zero, then width 4.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.left = true;
      else if (f == '0') spec.zero = true;
      else if (f == '+') spec.plus = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.alt = true;
      else break;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      // Capping at each digit keeps a long run of digits from overflowing and bounds the padding
      // to 4096 bytes.
      spec.width = std::min<size_t>(spec.width * 10 + static_cast<size_t>(format[i] - '0'), 4096);
    }
    while (i < format.size() && lengthModifier(format[i])) ++i;
    if (i == format.size()) {
      // A lone directive at the end is kept as it stands.
      out.append(format.substr(start));
      break;
    }
    char verb = format[i];
    // Tested before an argument is taken, so a percent sign consumes none, even with a width as in
    // "%5%".
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FormatArg& a = args.begin()[next++];
    switch (verb) {
      case 'w':
        // Anything but a non-empty error is reported in the text and adds no cause; the width is
        // not applied to that report.
        if (a.is_error && a.err) {
          pad(out, a.text, spec);
          n->causes.push_back(a.err);
        } else {
          out += "%!w(" + a.text + ")";
        }
        break;
      case 'q':
        pad(out, QuoteText(a.text), spec);
        break;
      case 'd':
      case 'o':
      case 'x':
      case 'X':
      case 'u':
      case 'i':
        if (a.is_integer) {
          pad(out, integerText(a, verb, spec), spec);
        } else if (verb == 'd') {
          pad(out, a.text, spec);  // %d of a text has always printed the text
        } else {
          out += fmt::format("%!{}({})", verb, a.text);
        }
        break;
      case 's':
      case 'v':
        pad(out, a.text, spec);
        break;
      default:
        out += fmt::format("%!{}({})", verb, a.text);
        break;
    }
  }
  // Arguments left over are shown in the message, not dropped, so a mismatch with the format can
  // be seen.
  for (; next < args.size(); ++next) out += "%!(EXTRA " + args.begin()[next].text + ")";
  return Error(std::move(n));
}

namespace {

// Even a single remaining member gets a new node, so a join of one error matches it through Is but
// does not compare equal to it.
Error joinMembers(std::span<const Error> errs) {
  std::vector<Error> members;
  for (const Error& e : errs) {
    if (e) members.push_back(e);
  }
  if (members.empty()) return {};
  auto n = newNode("");
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) n->message += '\n';
    n->message += members[i].Message();
  }
  // Moved only after the loop above has read the members' messages.
  n->causes = std::move(members);
  return Error(std::move(n));
}

}  // namespace

Error joinErrors(std::initializer_list<Error> errs) { return joinMembers({errs.begin(), errs.size()}); }

}  // namespace basedetail

Error Join(const std::vector<Error>& errs) { return basedetail::joinMembers(errs); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; it is never looked for among the causes.
  if (!target) return !err;
  std::vector<const basedetail::ErrorNode*> stack;
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const basedetail::ErrorNode* n = stack.back();
    stack.pop_back();
    // Compares node addresses, starting with err's own node. The order of the walk does not matter
    // here, since the answer is only yes or no.
    if (n == target.node()) return true;
    for (const Error& c : n->causes) {
      if (c.node()) stack.push_back(c.node());
    }
  }
  return false;
}

}  // namespace qb
