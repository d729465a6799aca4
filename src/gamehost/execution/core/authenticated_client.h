// The factory of authenticated service API clients, apart from the client
// (adapter_source.h): what only holds or hands on a factory need not carry
// the credential and HTTP headers a call through it needs.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::execution {

struct AuthenticatedClient;
using AuthenticatedClientFactory = std::function<Result<AuthenticatedClient>(const Context&)>;

}  // namespace qb::gamehost::execution
