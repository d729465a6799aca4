// What the adapter package's clients of the game host service API share:
// one GET exchange bounded in time and size, to the https origin that
// trust::ControlEndpointOrigin gives for the control endpoint. Each client
// applies its own checks (and its own messages) to the head and the body the
// exchange returns.
//
//   std::string origin = QB_TRY_OR(trust::ControlEndpointOrigin(pair.ControlEndpoint), ...);
//   ServiceExchange x = serviceGet(ctx, client, origin + path, "application/json", 65536, headCheck);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"

namespace qb::gamehost::adapter {

// The longest one request of these clients may take; a caller's client with
// a shorter overall timeout keeps it.
inline constexpr Duration kServiceRequestCeiling = std::chrono::seconds(30);

// The client these clients work with: the caller's own when it already asks
// for the identity encoding (so a declared length is the length of the
// document itself), else a copy that does. A client holding a certificate
// cannot be made again from its options (its key was wiped once loaded),
// so such a client must come with the identity encoding already; nothing
// otherwise.
std::optional<http::Client> identityClient(const http::Client& client);

// One GET and what came of it. Exactly one of these holds: transport is set
// (no head arrived), refused is set (the head check refused the head, no
// body byte was taken), or head is set, with body_error when reading the
// body failed and overflow when it passed the limit.
struct ServiceExchange {
  Error transport;
  Error refused;
  std::optional<http::Response> head;
  std::string body;
  Error body_error;
  bool overflow = false;
};

// Sends GET url with the Accept header under a context that ends after
// kServiceRequestCeiling at the latest. Redirects are never followed (the
// client returns a 3xx as the response). head_check, when given, sees the
// response head before any body byte; body bytes past limit end the read.
ServiceExchange serviceGet(const Context& ctx, const http::Client& client, const std::string& url,
                           std::string_view accept, std::uint64_t limit,
                           const std::function<Error(const http::Response&)>& head_check = {});

// The Content-Type value up to its first ";", trimmed of blanks, exactly as
// written (letter case kept); empty when the header is absent.
std::string mediaTypeAsWritten(const http::Response& head);

// Whether a header is present with a value that is not empty.
bool hasHeader(const http::Response& head, std::string_view name);

}  // namespace qb::gamehost::adapter
