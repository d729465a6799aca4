// Response header values come from any server the service talks to.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  if (auto r = qb::http::ParseContentRange(value); r && r->first && r->last && *r->last < *r->first) __builtin_trap();
  // A resuming range is the canonical text of three offsets in order.
  if (auto resumed = qb::http::ParseResumedRange(value)) {
    if (resumed->first < 0 || resumed->last < resumed->first || resumed->complete_length <= resumed->last) {
      __builtin_trap();
    }
    if (value != "bytes " + std::to_string(resumed->first) + "-" + std::to_string(resumed->last) + "/" +
                     std::to_string(resumed->complete_length)) {
      __builtin_trap();
    }
  }
  if (auto tag = qb::http::ParseETag(value); tag && tag->opaque.size() < 2) __builtin_trap();
  if (auto retry = qb::http::ParseRetryAfter(value)) {
    // Seen from 2025-01-01T00:00:00Z: a wait, whatever the date.
    (void)retry->DelayFrom(qb::Time(std::chrono::seconds(1735689600)));
  }
  (void)qb::http::RetryAfterWait(value, qb::Time(std::chrono::seconds(1735689600)));
  (void)qb::http::MediaType(value);
  // A well-formed value's type is one the lax reading agrees with.
  if (auto media = qb::http::ParseMediaType(value); media && *media != qb::http::MediaType(value)) __builtin_trap();
  (void)qb::http::ParseContentLength(value);
  (void)qb::http::ClassifyAddress(value);
  return 0;
}
