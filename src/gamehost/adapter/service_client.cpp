#include "gamehost/adapter/service_client.h"

#include <algorithm>

namespace qb::gamehost::adapter {

std::optional<http::Client> identityClient(const http::Client& client) {
  if (client.options().identity_encoding) return client;
  if (client.options().client_certificate) return std::nullopt;
  http::Options options = client.options();
  options.identity_encoding = true;
  Result<http::Client> copy = http::Client::New(std::move(options));
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

ServiceExchange serviceGet(const Context& ctx, const http::Client& client, const std::string& url,
                           std::string_view accept, std::uint64_t limit,
                           const std::function<Error(const http::Response&)>& head_check) {
  ServiceExchange out;
  // Real time: it bounds one HTTPS exchange on the network.
  auto [bounded, cancel] = WithTimeout(ctx, kServiceRequestCeiling);
  http::Request request{.method = "GET", .url = url};
  request.headers.Set("Accept", std::string(accept));
  // One byte past the limit is taken, so an over-long body is seen as such
  // without reading it all.
  request.max_body_bytes = limit + 1;
  http::BodyHandler handler;
  handler.on_response = [&](const http::Response& res) -> Error {
    out.head = res;
    if (head_check) out.refused = head_check(res);
    return out.refused;
  };
  handler.on_body = [&](std::string_view chunk) -> Error {
    if (out.body.size() + chunk.size() > limit) {
      out.overflow = true;
      return Error::New("response body passes its limit");
    }
    out.body.append(chunk);
    return {};
  };
  Result<http::Response> res = client.Do(bounded, request, handler);
  cancel();
  if (out.refused) {
    out.head.reset();
    return out;
  }
  if (!res) {
    // A failure after the head is a failure of the body read.
    if (out.head) {
      out.body_error = res.error();
    } else {
      out.transport = res.error();
    }
    return out;
  }
  // The head as the transfer ended, with its trailing state.
  std::string body = std::move(out.body);
  out.head = std::move(*res);
  out.body = std::move(body);
  return out;
}

std::string mediaTypeAsWritten(const http::Response& head) {
  std::optional<std::string_view> value = head.Header("Content-Type");
  if (!value) return {};
  return std::string(http::MediaTypeAsWritten(*value));
}

bool hasHeader(const http::Response& head, std::string_view name) {
  for (std::string_view v : head.headers.Values(name)) {
    if (!v.empty()) return true;
  }
  return false;
}

}  // namespace qb::gamehost::adapter
