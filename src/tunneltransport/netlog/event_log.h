// What a writer of the network event log offers the data plane: one event
// with its fields, handed on without waiting. The asynchronous file writer
// plays it; a component given none drops its events.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace qb::tunneltransport::netlog {

using Fields = std::map<std::string, json::Value>;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // True when the event was queued; the catalogue decides which fields pass.
  virtual bool Log(std::string_view event, const Fields& fields) = 0;
};

}  // namespace qb::tunneltransport::netlog
