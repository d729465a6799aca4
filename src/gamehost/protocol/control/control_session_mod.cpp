// Mod management on a control connection: the feature negotiation at the
// welcome, the mod receipt replay it starts, and the replay's frames.
#include <algorithm>
#include <string_view>

#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/mod_receipt_replay.h"

namespace qb::gamehost {

namespace {

constexpr std::string_view kModManagementCapability = "MOD_MANAGEMENT_V1";
constexpr std::uint32_t kModManagementMinor = 32;

bool listed(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

}  // namespace

Error ControlSession::negotiateModControl(const ServerControlWelcome& welcome) {
  if (!listed(welcome.EnabledCapabilities, kModManagementCapability)) return {};
  if (protocol_minor_ < kModManagementMinor || !config_.ReplayModReceipts) return ErrControlFenced;
  const std::vector<std::string>& own = config_.Hello.Capabilities;
  const modwire::Features local = modwire::ControlFeatures(own);
  // Workshop events offered without their replay would never reach the
  // server, and their commands never finish.
  if (local.WorkshopAcquisition && !config_.ReplayWorkshopEvents) return ErrControlFenced;
  auto offered = modwire::Negotiate(protocol_minor_, own, local);
  if (!offered) return ErrControlFenced;
  auto agreed = modwire::Negotiate(protocol_minor_, welcome.EnabledCapabilities, *offered);
  if (!agreed) return ErrControlFenced;
  mod_negotiation_ = ModControlNegotiation{.Minor = protocol_minor_, .Features = std::move(*agreed)};
  return {};
}

Context ControlSession::startModControl(const Context& session_ctx, controlModLoop& mod) {
  Context carrying = WithValue(session_ctx, modControlNegotiationKey, *mod_negotiation_);
  mod.enabled = true;
  mod.replay = startModReceiptReplay(config_, *clock_, carrying);
  return carrying;
}

Error ControlSession::sendModFrame(const Context& ctx, controlModLoop& mod, OutboundControlFrame frame) {
  QB_CHECK(admitModReceiptFrame(mod));
  return sendFrame(ctx, std::move(frame));
}

}  // namespace qb::gamehost
