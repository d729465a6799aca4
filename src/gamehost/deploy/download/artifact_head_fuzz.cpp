// The head of a game artifact's answer, from a mirror of the source
// policy's, against the range the request asked for. The input's first line
// is the case:
//   status size request-start request-end single sent-if-range
// (single and sent-if-range 1 or 0), and every further line one header,
// "Name: value". A head is taken exactly when this reading, written from the
// rules and not from the code, takes it: no HTML or multipart body, no
// content coding, a Content-Length of digits only; then a 200 without a
// Content-Range, whose length is the artifact's, for a request of the whole
// body, or a 206 to a range request whose Content-Range is the range asked
// for of a file of the artifact's size, its length the range's. Only such a
// 206 hands on an entity tag, and only a strong one.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/http/http.h"
#include "gamehost/deploy/download/download_state.h"
#include "gamehost/deploy/download/errors.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost::download;

[[noreturn]] void fault(const char* what) { test::FuzzFault(what); }

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool digitsOnly(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A Content-Length that says n, written as decimal digits (leading zeros
// allowed).
bool saysLength(std::string_view v, std::uint64_t n) {
  std::size_t zeros = 0;
  while (zeros + 1 < v.size() && v[zeros] == '0') ++zeros;
  return v.substr(zeros) == std::to_string(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = in.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::vector<std::optional<std::int64_t>> f;
  for (std::string_view line = in.substr(0, newline); !line.empty();) {
    const std::size_t space = line.find(' ');
    f.push_back(integer(line.substr(0, space)));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  if (f.size() != 6) return 0;
  for (const auto& n : f) {
    if (!n) return 0;
  }
  if (*f[0] < 0 || *f[0] > 999 || *f[1] < 1 || *f[2] < 0 || *f[3] < *f[2] || *f[3] >= *f[1]) return 0;
  http::Response r;
  r.status = static_cast<int>(*f[0]);
  const std::int64_t artifact = *f[1], start = *f[2], end = *f[3];
  const bool single = *f[4] == 1, sentIfRange = *f[5] == 1;
  for (std::string_view rest = in.substr(newline + 1); !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.headers.Add(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }

  const HTTPArtifactHead got = HTTPArtifactCheckHead(r, artifact, start, end, single, sentIfRange);
  const HTTPArtifactHead again = HTTPArtifactCheckHead(r, artifact, start, end, single, sentIfRange);
  if (static_cast<bool>(got.err) != static_cast<bool>(again.err) || got.validator != again.validator) {
    fault("the same head was judged twice differently");
  }
  if (got.validator && (got.err || r.status != 206)) fault("an entity tag handed on from a head not taken");
  if (got.validator) {
    const std::string& tag = *got.validator;
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"' || tag.find(' ') != std::string::npos) {
      fault("a weak or malformed entity tag handed on");
    }
  }
  if (got.err) {
    // A whole body where a range was asked for is told apart from a broken
    // answer: it is the mirror ignoring ranges, or the file having changed.
    if (Is(got.err, ErrHTTPRangeUnsupported) && (r.status != 200 || single || sentIfRange)) {
      fault("a range ignored where none was asked for");
    }
    return 0;
  }

  // Taken: hold it against the rules.
  if (r.status != 200 && r.status != 206) fault("a head of another status taken");
  if (auto ct = r.Header("Content-Type")) {
    const std::string t = encoding::ToLowerASCII(trimmed(*ct));
    if (t.starts_with("text/html") || t.starts_with("application/xhtml+xml") || t.starts_with("multipart/")) {
      fault("a page or a multipart body taken for the artifact");
    }
  }
  if (auto ce = r.Header("Content-Encoding"); ce && !ce->empty()) fault("a coded body taken");
  const std::optional<std::string_view> length = r.Header("Content-Length");
  if (length && !digitsOnly(*length)) fault("a Content-Length of other than digits taken");
  if (r.status == 200) {
    if (!single) fault("a whole body taken for a range");
    if (r.Header("Content-Range")) fault("a whole body with a Content-Range taken");
    if (length && !saysLength(*length, static_cast<std::uint64_t>(artifact))) fault("a whole body of another length");
    return 0;
  }
  if (single) fault("a range taken for the whole body");
  auto range = http::ParseContentRange(r.Header("Content-Range").value_or(""));
  if (!range || !range->first || !range->last || !range->complete_length ||
      *range->first != static_cast<std::uint64_t>(start) || *range->last != static_cast<std::uint64_t>(end) ||
      *range->complete_length != static_cast<std::uint64_t>(artifact)) {
    fault("a range other than the one asked for taken");
  }
  if (length && !saysLength(*length, static_cast<std::uint64_t>(end - start + 1))) {
    fault("a range of another length taken");
  }
  return 0;
}
