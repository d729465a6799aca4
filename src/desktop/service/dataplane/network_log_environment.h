// Which environment the network event log's references are made for: the
// product's own service API ("production") or any other ("testing"), so a
// test run never yields the references of real rooms and devices.
#pragma once

#include <string>
#include <string_view>

namespace qb::desktop::service {

// "production" when the origin's host (port left out, case ignored) is the
// host of the built-in production origin; "testing" for any other host and
// for text that is no URL.
std::string NetworkLogEnvironment(std::string_view origin, std::string_view productionOrigin);

}  // namespace qb::desktop::service
