// Errors as values: Error, Result<T>, wrapping with "%w", joining, and typed
// payloads. Every fallible function in the service returns one of these.
//
//   inline const Error ErrJournalCorrupt = Error::New("game host journal corrupt");
//   ...
//   if (auto err = journal.Begin(); err) return Errorf("begin checkpoint: %w", err);
//   ...
//   if (Is(err, ErrJournalCorrupt)) { ... }
//
// An Error is either empty (no error: tests false) or an immutable, shared node.
// Sentinels are plain errors compared by identity, never by text, so two
// sentinels with the same message stay distinct.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qb {

class Error;

namespace basedetail {
struct ErrorNode;
}

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with a fixed message. Each call makes a distinct identity, so
  // a package's sentinels are `inline const Error ErrX = Error::New("...")`.
  static Error New(std::string message);
  // The same for a text given as a literal, as every sentinel is: the string
  // is made out of line, instead of in each file that defines one.
  static Error New(const char* message);

  // An error carrying a typed payload, found again with As<T>. The payload's
  // cause (if any) is walked by Is, like a wrapped error.
  template <typename T>
  static Error Typed(std::string message, T payload, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: wrapped messages include their causes' text; joined
  // members are printed one per line. Empty for the empty error.
  const std::string& Message() const;

  // The causes this error wraps directly (several for a join or for a format
  // with several %w). Empty for a leaf.
  std::vector<Error> Unwrap() const;

  // Identity comparison: the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Internal constructor used by Errorf/Join.
  explicit Error(std::shared_ptr<const basedetail::ErrorNode> node) : node_(std::move(node)) {}
  const basedetail::ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const basedetail::ErrorNode> node_;
};

// A value or the Error that kept it from being made. Like Error, a Result
// cannot be dropped unread: a call whose failure the caller ignores fails the
// build. Where ignoring a failure is right, say so with IgnoreError.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

};

// A Result compares as the expected it is, with another Result or with a
// value or failure (either side). Without these, the comparisons expected
// declares would take a Result on the right for a plain value.
template <typename T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
}
template <typename T, typename U>
  requires(!std::derived_from<U, std::expected<T, Error>>)
bool operator==(const Result<T>& a, const U& value) {
  return static_cast<const std::expected<T, Error>&>(a) == value;
}

// Turns an error into the failure side of any Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace basedetail {

struct PayloadBase {
  virtual ~PayloadBase() = default;
  virtual const std::type_info& type() const = 0;
  virtual const void* get() const = 0;
};

template <typename T>
struct Payload final : PayloadBase {
  explicit Payload(T v) : value(std::move(v)) {}
  const std::type_info& type() const override { return typeid(T); }
  const void* get() const override { return &value; }
  T value;
};

struct ErrorNode {
  std::string message;
  std::vector<Error> causes;  // wrapped causes, or joined members
  std::unique_ptr<PayloadBase> payload;
};

Error makeTyped(std::string message, std::unique_ptr<PayloadBase> payload, Error cause);
const void* findPayload(const Error& err, const std::type_info& type);

// One argument of Errorf, already rendered to text; an Error also keeps its
// identity so that %w can wrap it, and an integer its value so that %o and %x
// can print it in another base.
struct FormatArg {
  std::string text;
  Error err;
  bool is_error = false;
  bool is_integer = false;
  bool negative = false;
  unsigned long long magnitude = 0;
};

FormatArg toFormatArg(const Error& e);
FormatArg toFormatArg(std::string_view s);
FormatArg toFormatArg(const char* s);
FormatArg toFormatArg(const std::string& s);
FormatArg toFormatArg(bool b);
FormatArg toFormatArg(char c);
FormatArg toFormatArg(long long v);
FormatArg toFormatArg(unsigned long long v);
FormatArg toFormatArg(double v);
template <std::signed_integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, long long>)
FormatArg toFormatArg(I v) {
  return toFormatArg(static_cast<long long>(v));
}
template <std::unsigned_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, unsigned long long>)
FormatArg toFormatArg(I v) {
  return toFormatArg(static_cast<unsigned long long>(v));
}
inline FormatArg toFormatArg(float v) { return toFormatArg(static_cast<double>(v)); }

// The arguments arrive as the caller's own array, not a vector, so that a
// call of Errorf makes no vector of its own: Errorf is called in nearly every
// file, and each copy of a vector's code is compiled (and, in the sanitizer
// build, instrumented) again in each.
Error formatError(std::string_view format, std::initializer_list<FormatArg> args);
Error joinErrors(std::initializer_list<Error> errs);

// Lets QB_TRY/QB_CHECK return a failure from a function whose return type is
// Error or any Result<T>.
struct Propagate {
  Error err;
  operator Error() && { return std::move(err); }
  template <typename T>
  operator Result<T>() && {
    return std::unexpected<Error>(std::move(err));
  }
};

inline Error errorOf(const Error& e) { return e; }
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// err as the failure of R, Error or any Result<T>: for the helpers that run
// a caller's function and return what it returns, or their own failure.
template <typename R>
R failAs(Error err) {
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return R(std::unexpect, std::move(err));
  }
}

}  // namespace basedetail

template <typename T>
Error Error::Typed(std::string message, T payload, Error cause) {
  return basedetail::makeTyped(std::move(message),
                           std::make_unique<basedetail::Payload<T>>(std::move(payload)),
                           std::move(cause));
}

// s in double quotes as Go's %q writes its ASCII: \" and \\, \n \r \t, and
// \xHH (lower-case) for the other controls and DEL. Bytes from 0x80 up go
// out as they are; given rune_size (the length of the UTF-8 sequence its
// text starts with, 1 when that is not valid UTF-8), a byte that starts no
// valid sequence goes out as \xHH instead. Errorf's %q is the first form.
std::string QuoteText(std::string_view s, std::size_t (*rune_size)(std::string_view) = nullptr);

// Formats an error. Verbs: %w prints an Error's text and wraps it (several %w
// wrap several causes), %s and %v print any argument, %d a decimal number,
// %o, %x and %X an integer in octal or hexadecimal (%#o with a leading 0,
// %#x with 0x), %q a double-quoted text, %% a percent sign. A verb may carry
// the flags '-' (pad on the right), '0' (pad a number with zeros), '+' and
// '#', and a width (%04o, %-8s); C's length modifiers (%llu, %zu, %ld) are
// accepted and change nothing, since every integer arrives at its full width.
// A verb that does not apply to its argument (%o of a text) prints
// "%!o(text)"; an unknown verb prints "%!c(text)". A %w given the empty
// error prints "%!w(<nil>)" and wraps nothing, as a Go formatter does.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return basedetail::formatError(format, {basedetail::toFormatArg(args)...});
}

// Wrap(err, "begin checkpoint: %w"): the format's %w is err. The empty error
// stays empty, so Wrap can be applied unconditionally to a result.
template <typename... Args>
Error Wrap(const Error& err, std::string_view format, const Args&... args) {
  if (!err) return {};
  return basedetail::formatError(format, {basedetail::toFormatArg(err), basedetail::toFormatArg(args)...});
}

// Joins errors, skipping empty ones; empty when all are. Each member stays
// matchable through Is and As.
Error Join(const std::vector<Error>& errs);
template <typename... E>
  requires(std::same_as<E, Error> && ...)
Error Join(const E&... errs) {
  return basedetail::joinErrors({errs...});
}

// True when err or anything it wraps or joins is target (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T found walking err's causes and members, or null.
template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(basedetail::findPayload(err, typeid(T)));
}

}  // namespace qb

// QB_TRY(expr): evaluates a Result<T>; on failure returns the error from the
// enclosing function (which returns Error or any Result<U>), else yields the value.
#define QB_TRY(...)                                                   \
  ({                                                                  \
    auto&& qb_try_result_ = (__VA_ARGS__);                            \
    if (!qb_try_result_)                                              \
      return ::qb::basedetail::Propagate{std::move(qb_try_result_).error()}; \
    std::move(qb_try_result_).value();                                \
  })

// QB_CHECK(expr): evaluates an Error or Result<T>; on failure returns it.
#define QB_CHECK(...)                                                     \
  do {                                                                    \
    if (auto qb_check_err_ = ::qb::basedetail::errorOf(__VA_ARGS__); qb_check_err_) \
      return ::qb::basedetail::Propagate{std::move(qb_check_err_)};           \
  } while (0)
