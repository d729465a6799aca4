// The Palworld mod settings file, which the game's account (and the game, and
// a user by hand) may leave in any state, through the renderer of its
// repeated mod list and the check that the game is pointed at the managed
// Workshop folder. The first byte chooses whether the mod manager knows the
// names it manages. No crash, an edited file within the size limit, and an
// edit applied to its own result changes nothing (a plan applied twice
// leaves the file as the first time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modmanager/executor/families/activation/internal.h"
#include "modmanager/executor/families/activation/activation_test_support.h"

namespace {

using namespace qb::modmanager::executor::families::activation;

constexpr std::int64_t kLimit = 4096;
const std::string kWorkshop = "/srv/palworld/game/Mods/Workshop";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::vector<std::string>> managed;
  if (data[0] & 1) managed = std::vector<std::string>{"OldMod", "NewMod", "ThirdMod"};
  const std::vector<replacement> fields{testutil::field("bGlobalEnableMod", "true", "BOOLEAN"),
                                        testutil::field("ActiveModList", "NewMod\nThirdMod", "STRING_LIST"),
                                        testutil::field("WorkshopRootDir", kWorkshop, "MANAGED_DIRECTORY")};
  (void)ValidateWorkshopDirectory(file, kWorkshop);
  auto out = renderRepeatedINI(file, fields, kLimit, managed);
  if (!out) return 0;
  if (static_cast<std::int64_t>(out->size()) > kLimit) std::abort();
  auto again = renderRepeatedINI(*out, fields, kLimit, managed);
  if (!again || *again != *out) std::abort();
  return 0;
}
