// What the family preparer and the acquisition share.
#pragma once

#include <string>
#include <string_view>

#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::families::nativesync {

// Where the tool leaves the item below its workspace, and where the family
// installs it below INSTALL.
inline std::string contentPath(std::string_view app, std::string_view item) {
  return "steamapps/workshop/content/" + std::string(app) + "/" + std::string(item);
}

// Takes every byte and keeps none.
class discardWriter final : public ports::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override { return data.size(); }
};

}  // namespace qb::modmanager::executor::families::nativesync
