#include "base/error/error.h"

#include <fmt/format.h>

#include <span>

namespace qb {
namespace {

const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

std::shared_ptr<basedetail::ErrorNode> newNode(std::string message) {
  auto n = std::make_shared<basedetail::ErrorNode>();
  n->message = std::move(message);
  return n;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Error Error::New(std::string message) { return Error(newNode(std::move(message))); }

Error Error::New(const char* message) { return Error(newNode(message)); }

const std::string& Error::Message() const { return node_ ? node_->message : emptyText(); }

std::vector<Error> Error::Unwrap() const {
  if (!node_) return {};
  return node_->causes;
}

namespace basedetail {

Error makeTyped(std::string message, std::unique_ptr<PayloadBase> payload, Error cause) {
  auto n = newNode(std::move(message));
  n->payload = std::move(payload);
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

const void* findPayload(const Error& err, const std::type_info& type) {
  // Depth-first in cause order, the order a reader of the message meets them.
  std::vector<const ErrorNode*> stack;
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const ErrorNode* n = stack.back();
    stack.pop_back();
    if (n->payload && n->payload->type() == type) return n->payload->get();
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      if (it->node()) stack.push_back(it->node());
    }
  }
  return nullptr;
}

FormatArg toFormatArg(const Error& e) {
  return FormatArg{e ? e.Message() : std::string("<nil>"), e, true};
}
FormatArg toFormatArg(std::string_view s) { return FormatArg{std::string(s), {}, false}; }
FormatArg toFormatArg(const char* s) { return FormatArg{s ? std::string(s) : "<nil>", {}, false}; }
FormatArg toFormatArg(const std::string& s) { return FormatArg{s, {}, false}; }
FormatArg toFormatArg(bool b) { return FormatArg{b ? "true" : "false", {}, false}; }
FormatArg toFormatArg(char c) { return FormatArg{std::string(1, c), {}, false}; }
FormatArg toFormatArg(long long v) { return FormatArg{fmt::format("{}", v), {}, false}; }
FormatArg toFormatArg(unsigned long long v) { return FormatArg{fmt::format("{}", v), {}, false}; }
FormatArg toFormatArg(double v) { return FormatArg{fmt::format("{}", v), {}, false}; }

Error formatError(std::string_view format, std::initializer_list<FormatArg> args) {
  auto n = newNode("");
  std::string& out = n->message;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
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
        if (a.is_error && a.err) {
          out += a.text;
          n->causes.push_back(a.err);
        } else {
          out += "%!w(" + a.text + ")";
        }
        break;
      case 'q':
        out += quote(a.text);
        break;
      default:  // %s, %d, %v: the argument's text
        out += a.text;
        break;
    }
  }
  for (; next < args.size(); ++next) out += "%!(EXTRA " + args.begin()[next].text + ")";
  return Error(std::move(n));
}

namespace {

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
  n->causes = std::move(members);
  return Error(std::move(n));
}

}  // namespace

Error joinErrors(std::initializer_list<Error> errs) { return joinMembers({errs.begin(), errs.size()}); }

}  // namespace basedetail

Error Join(const std::vector<Error>& errs) { return basedetail::joinMembers(errs); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  std::vector<const basedetail::ErrorNode*> stack;
  if (err.node()) stack.push_back(err.node());
  while (!stack.empty()) {
    const basedetail::ErrorNode* n = stack.back();
    stack.pop_back();
    if (n == target.node()) return true;
    for (const Error& c : n->causes) {
      if (c.node()) stack.push_back(c.node());
    }
  }
  return false;
}

}  // namespace qb
