// The head of a mod artifact's answer, from a server of the source's
// choosing, against what the downloader expects and the part it holds.
// The input's first line is the case:
//   status length etag resume-offset resume-etag same-url held-total expected-size maximum
// (an entity tag "-" is none; same-url 1 when the answer names the URL the
// held part came from) and the rest is the Content-Range value as it came.
// The head is taken exactly when this reading, written from the rules and
// not from the code, takes it: a 200 without a Content-Range whose length
// and total fit; a 206 whose range is "bytes a-b/n" in plain decimals (no
// blank, sign or leading zero, each at most 2^63-1, a <= b < n) resuming
// the held part at its offset to the end of a file of at most the maximum,
// its length and total agreeing with what is known; nothing else.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "modmanager/executor/download/downloader.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using download::Downloader;

[[noreturn]] void fault(const char* what) { test::FuzzFault(what); }

std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// One offset in plain decimal: digits only, no leading zero, at most 2^63-1.
std::optional<std::int64_t> offset(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return static_cast<std::int64_t>(n);
}

struct range {
  std::int64_t first, last, complete;
};

std::optional<range> resuming(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const std::size_t dash = v.find('-');
  const std::size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto a = offset(v.substr(0, dash));
  auto b = offset(v.substr(dash + 1, slash - dash - 1));
  auto n = offset(v.substr(slash + 1));
  if (!a || !b || !n || !(*a <= *b && *b < *n)) return std::nullopt;
  return range{*a, *b, *n};
}

std::optional<download::ResponseBounds> expected(const providers::ArtifactResponse& r,
                                                 const Downloader::expectation& e, const Downloader::partial& held) {
  if (r.Status == 200) {
    if (!r.ContentRange.empty()) return std::nullopt;
    if (e.size >= 0 && r.Length >= 0 && r.Length != e.size) return std::nullopt;
    const std::int64_t total = e.size >= 0 ? e.size : r.Length;
    if (total > e.maximum) return std::nullopt;
    return download::ResponseBounds{.start = 0, .total = total};
  }
  if (r.Status != 206 || held.resume.Offset <= 0 || r.Target != held.resume.Target || r.ETag != held.resume.ETag) {
    return std::nullopt;
  }
  auto cr = resuming(r.ContentRange);
  if (!cr || cr->first != held.resume.Offset || cr->last != cr->complete - 1 || cr->complete > e.maximum) {
    return std::nullopt;
  }
  if ((r.Length >= 0 && r.Length != cr->complete - cr->first) || (held.total >= 0 && held.total != cr->complete) ||
      (e.size >= 0 && e.size != cr->complete)) {
    return std::nullopt;
  }
  return download::ResponseBounds{.start = cr->first, .total = cr->complete};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = in.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::vector<std::string_view> f;
  for (std::string_view line = in.substr(0, newline); !line.empty();) {
    const std::size_t space = line.find(' ');
    f.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  if (f.size() != 9) return 0;
  std::optional<std::int64_t> n[9];
  for (int i : {0, 1, 3, 5, 6, 7, 8}) {
    n[i] = integer(f[i]);
    if (!n[i]) return 0;
  }
  if (*n[0] < std::numeric_limits<int>::min() || *n[0] > std::numeric_limits<int>::max()) return 0;
  auto tag = [](std::string_view t) { return t == "-" ? std::string() : std::string(t); };

  providers::ArtifactResponse r;
  r.Status = static_cast<int>(*n[0]);
  r.Length = *n[1];
  r.ETag = tag(f[2]);
  r.ContentRange = std::string(in.substr(newline + 1));
  r.Target.fill(0x11);
  Downloader::partial held;
  held.resume.Offset = *n[3];
  held.resume.ETag = tag(f[4]);
  held.resume.Target.fill(*n[5] == 1 ? 0x11 : 0x22);
  held.total = *n[6];
  Downloader::expectation e;
  e.size = *n[7];
  e.maximum = *n[8];

  const std::optional<download::ResponseBounds> got = download::responseBounds(r, e, held);
  const std::optional<download::ResponseBounds> want = expected(r, e, held);
  if (got.has_value() != want.has_value()) fault(got ? "a head the rules refuse was taken" : "a head the rules take was refused");
  if (got && (got->start != want->start || got->total != want->total)) fault("a head was taken at other bounds");
  if (got && r.Status == 206 && !(0 < got->start && got->start < got->total && got->total <= e.maximum)) {
    fault("a resumption outside the file");
  }

  // The general reading agrees with the resuming one where that one reads.
  if (auto cr = resuming(r.ContentRange)) {
    auto general = http::ParseContentRange(r.ContentRange);
    if (!general || general->first != static_cast<std::uint64_t>(cr->first) ||
        general->last != static_cast<std::uint64_t>(cr->last) ||
        general->complete_length != static_cast<std::uint64_t>(cr->complete)) {
      fault("the general Content-Range reading disagrees with the resuming one");
    }
  }
  return 0;
}
