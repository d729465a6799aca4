/*
 * Turns the control session's wss endpoint into https requests and reduces each answer to a
 * checked value or one error code. Lookup and PostEncoded share one path: ControlTarget builds the
 * URL, send runs the request under a deadline and a body cap, and the answer's head is judged
 * before its body is decoded. Lookup lets the status decide first, while PostEncoded wants a JSON
 * body first because its failures are stated there. No state outlives a call, so the only order to
 * keep is inside each function, chiefly reading the contexts before cancelling them.
 */
#include "modmanager/hostcontrol/client.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::hostcontrol {
namespace {

// Empty text is not a number here, which is how an endpoint ending in "host:" is refused; signs
// and spaces fail too.
bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // A character that is not white space exists at this point, so find_last_not_of cannot return
  // npos.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool decimalGiven(const domain::Decimal& d) { return d.Present(); }

// A declared Content-Length above limit; an unreadable one counts as above.
bool declaredTooLong(const http::Response& response, std::uint64_t limit) {
  std::optional<std::string_view> length = response.Header("Content-Length");
  if (!length) return false;
  std::string_view text = trimSpace(*length);
  // Nineteen digits stay below 2^64, so stoull cannot overflow and throw; a longer number counts
  // as too long without being converted.
  if (!digits(text) || text.size() > 19) return true;
  return std::stoull(std::string(text)) > limit;
}

// Sends one request under its own deadline. The client never follows a
// redirect, so a 3xx is the final answer and falls into "any other status".
// The client's cap is the limit: a declared longer body is refused before
// it is read, and a longer one stops at the first byte past the limit.
struct Sent {
  Result<http::Response> response;
  // Set when the body passed the limit. The response may then hold only status and headers, so
  // check this before using the body.
  bool overflow = false;
};

Sent send(const Context& ctx, const http::Client& client, http::Request request, std::uint64_t limit) {
  request.max_body_bytes = limit;
  Sent sent{.response = client.Do(ctx, request)};
  if (sent.response) {
    sent.overflow = sent.response->body.size() > limit;
    return sent;
  }
  // A body over the cap after a complete head: the head decides the
  // status, the body is refused.
  const http::Failure* failure = As<http::Failure>(sent.response.error());
  // A status of 0 means no complete head to judge by, so the error stays and the caller treats it
  // as a transport failure.
  if (Is(sent.response.error(), http::ErrBodyTooLarge) && failure != nullptr && failure->status != 0) {
    sent.response = http::Response{.status = failure->status, .headers = failure->headers};
    sent.overflow = true;
  }
  return sent;
}

}  // namespace

std::optional<std::string> ControlTarget(std::string_view endpoint, std::string_view path) {
  // No escape at all: an escaped form can never equal the plain path, and
  // the host part needs none.
  if (endpoint.find_first_of("\\?#%") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view scheme = "wss://";
  if (!endpoint.starts_with(scheme)) return std::nullopt;
  std::string_view rest = endpoint.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  // The whole remainder is compared, so a trailing slash or a longer path is refused.
  if (rest.substr(slash) != kControlConnectPath) return std::nullopt;
  bool plain = std::ranges::all_of(authority, [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Only visible ASCII passes. The unsigned copy keeps bytes from 0x80 up from comparing as
    // negative, and '@' would bring in user information.
    return u > 0x20 && u < 0x7f && c != '@';
  });
  if (authority.empty() || !plain) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8443" splits into "[::1]" and "8443".
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(0, close + 1);
    if (host == "[]") return std::nullopt;
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an unbracketed "a:b:1" leaves "b:1" as the port and
    // fails the digit check.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!digits(port)) return std::nullopt;
  }
  // Refuses ":8443" for its empty host, and "[::1]:" because the authority is longer than the host
  // while the port has no digits.
  if (host.empty() || (authority.size() > host.size() && !digits(port))) return std::nullopt;
  return "https://" + std::string(authority) + std::string(path);
}

domain::ErrorCode ConflictCode(const http::Response& response) {
  std::optional<std::string_view> header = response.Header(kModErrorHeader);
  if (header) {
    // Only the white space is forgiven; a code in lower case matches neither and ends as
    // MOD_PLAN_STALE.
    std::string_view code = trimSpace(*header);
    if (code == domain::CodeOperationConflict.Text()) return domain::CodeOperationConflict;
    if (code == domain::CodeSourceUnavailable.Text()) return domain::CodeSourceUnavailable;
  }
  return domain::CodePlanStale;
}

bool JSONMediaType(const http::Response& response) {
  std::optional<std::string_view> header = response.Header("Content-Type");
  return header && http::ParseMediaType(*header) == "application/json";
}

Error Authority::ValidateDynamicArtifacts(const std::vector<std::string>& allowed_hosts) const {
  // Without grants neither the minor nor the features matter, so an older minor passes.
  if (DynamicArtifacts.empty()) return {};
  if (DynamicArtifacts.size() > 32) return domain::ErrInvalidValue;
  // Comes after the count, so 33 grants are an invalid value whatever the minor is.
  QB_CHECK(modwire::RequireDynamicCOSMirror(Minor, Features));
  std::vector<std::string> seen;
  for (const hostaccess::DynamicArtifactGrant& grant : DynamicArtifacts) {
    const std::string& ref = grant.PackageRef.String();
    if (std::ranges::find(seen, ref) != seen.end()) return domain::ErrInvalidValue;
    seen.push_back(ref);
    QB_CHECK(grant.Validate(Scope, allowed_hosts));
  }
  return {};
}

namespace {

bool releaseScope(std::string_view scope) { return scope == "TEST" || scope == "PRODUCTION"; }

// An Error tests true when it holds a failure, so a bare Validate() in these conditions reads as
// "is invalid".
Error checkAuthority(const Authority& a, const domain::ID& command, bool materials) {
  if (a.Binding.Validate() || a.Binding.CommandID != command) return domain::ErrInvalidValue;
  if (a.DesiredInstanceRevision < 1) return domain::ErrInvalidValue;
  if (a.Principal.AccountID.Validate() || !decimalGiven(a.Principal.SessionVersion)) return domain::ErrInvalidValue;
  if (a.Grant.Context.Validate()) return domain::ErrInvalidValue;
  // The grant names its instance and host separately from the binding; both must agree, or rights
  // on one instance would be used for another.
  if (a.Grant.Context.InstanceID != a.Binding.InstanceID || a.Grant.Context.HostID != a.Binding.HostID) {
    return domain::ErrInvalidValue;
  }
  if (!decimalGiven(a.Grant.AuthorizationRevision) || !decimalGiven(a.OwnershipRevision) ||
      !decimalGiven(a.TrustRevision)) {
    return domain::ErrInvalidValue;
  }
  if (a.Features.Validate() || !a.Features.Management) return domain::ErrInvalidValue;
  if (!releaseScope(a.Scope)) return domain::ErrInvalidValue;
  if (!materials && !a.DynamicArtifacts.empty()) return domain::ErrInvalidValue;
  return a.ValidateDynamicArtifacts({});
}

}  // namespace

Result<Authority> DecodeAuthority(std::string_view body, const domain::ID& command, bool materials) {
  Authority authority;
  QB_CHECK(DecodeStrict(body, authority));
  QB_CHECK(checkAuthority(authority, command, materials));
  return authority;
}

Result<Authority> Lookup(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                         const domain::ID& command, bool materials) {
  auto unavailable = [] { return std::unexpected(domain::CodeNodeUnavailable.AsError()); };
  std::string path = std::string(kModCommandsPath) + command.String() + (materials ? "/materials" : "");
  std::optional<std::string> target = ControlTarget(control_endpoint, path);
  // The path was built from a command not yet checked, but nothing is sent unless the command
  // validates here.
  if (client == nullptr || !target || command.Validate()) {
    return std::unexpected(domain::CodeCapabilityUnavailable.AsError());
  }
  auto [request_ctx, cancel] = WithTimeout(ctx, kLookupDeadline, clock);
  Sent sent = send(request_ctx, *client, {.method = "GET", .url = *target}, kLookupResponseLimit);
  // Both contexts are read before cancel(), which would itself end request_ctx and make a finished
  // request look interrupted.
  Error caller_ended = ctx.Err();
  Error deadline_passed = request_ctx.Err();
  cancel();
  // A transport or read failure: the caller's own end first, then our
  // deadline (joined so it matches both), else the server is unavailable.
  auto transport = [&]() -> Result<Authority> {
    if (caller_ended) return std::unexpected(caller_ended);
    // Named, so that a run ended by a slow server says which limit ran out.
    if (deadline_passed) {
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kLookupDeadline).count();
      return std::unexpected(Join(domain::CodeNodeUnavailable.AsError(),
                                  Errorf("mod authority of command %s: no answer within %ds: %w", command.String(),
                                         static_cast<int>(limit), deadline_passed)));
    }
    return unavailable();
  };
  // An oversized body with a complete head still has a response, so it goes on to the status
  // below.
  if (!sent.response) return transport();
  const http::Response& response = *sent.response;
  // The status is judged before the media type and size: a 404 with a text page is still "not
  // found", and a 3xx takes the default.
  switch (response.status) {
    case 200: break;
    case 401:
    case 404: return std::unexpected(domain::CodeNotFound.AsError());
    case 409: return std::unexpected(ConflictCode(response).AsError());
    case 422: return std::unexpected(domain::CodeCapabilityUnavailable.AsError());
    default: return unavailable();
  }
  if (!JSONMediaType(response) || declaredTooLong(response, kLookupResponseLimit) || sent.overflow) {
    return unavailable();
  }
  Result<Authority> authority = DecodeAuthority(response.body, command, materials);
  if (!authority) return unavailable();
  return authority;
}

Error PostEncoded(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                  std::string_view path, std::string_view encoded, std::uint64_t maximum,
                  const AnswerDecoder& decode) {
  std::optional<std::string> target = ControlTarget(control_endpoint, path);
  // An empty decoder is refused up front, since calling an empty std::function throws.
  if (client == nullptr || !target || !decode) return domain::CodeCapabilityUnavailable.AsError();
  auto [request_ctx, cancel] = WithTimeout(ctx, kExchangeDeadline, clock);
  http::Request request{.method = "POST", .url = *target, .headers = {{"Content-Type", "application/json"}},
                        .body = std::string(encoded)};
  Sent sent = send(request_ctx, *client, std::move(request), maximum);
  Error ended = request_ctx.Err();
  cancel();
  // Unlike Lookup, the context's error is returned alone, whether the caller cancelled or the
  // exchange deadline passed.
  if (!sent.response) return ended ? ended : domain::CodeNodeUnavailable.AsError();
  const http::Response& response = *sent.response;
  if (!JSONMediaType(response) || declaredTooLong(response, maximum)) return domain::CodeNodeUnavailable.AsError();
  if (sent.overflow) return ended ? ended : domain::CodeNodeUnavailable.AsError();
  if (response.status != 200) {
    domain::ModError failure;
    // The stated code counts only under its own status: MOD_OPERATION_CONFLICT is passed on with
    // 409 but not with 500.
    if (domain::DecodeJSON(response.body, &failure) ||
        domain::HTTPStatus(failure.Code) != response.status) {
      return domain::CodeNodeUnavailable.AsError();
    }
    return failure.Code.AsError();
  }
  // The decoder's own error is dropped; the caller learns only that the answer did not fit.
  if (decode(response.body)) return domain::CodeNodeUnavailable.AsError();
  return {};
}

}  // namespace qb::modmanager::hostcontrol
