// Where the adapter source reaches the native mod tools a start hands a
// self-installing server (road_ports.h). The assembly makes it before the
// host and gives it to the adapter source at construction; the deploy road
// fills it with its own tools while it is built and empties it when it
// goes. Every call while it is empty is refused.
//
// A place to fill, not the tools themselves: the tools are the deploy
// road's SteamCMD toolchain and catalog facts, composed with its
// deployments (the toolchain publishes into their download observations)
// over the host's managed layout, which a storage-root change rebinds in
// the host, and only with signed distribution. The host, and the adapter
// source in it, is built before any road, and the running road's starts
// read it before the deploy road exists.
#pragma once

#include <string_view>

#include "base/context/call_gate.h"
#include "base/error/error.h"
#include "base/sync/fill_once.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/execution/core/road_ports.h"

namespace qb::gamehost::execution {

// Refusal of a start reaching the place while no deploy road fills it:
// before the deploy road is built, after it has gone, or in a host built
// without one. Matches tools::ErrToolsUnavailable.
inline const Error ErrNativeModToolsNotGiven =
    Errorf("%w: the native mod tools of the deploy road are not given", tools::ErrToolsUnavailable);

class NativeModToolsSlot final : public NativeModTools {
 public:
  NativeModToolsSlot();
  NativeModToolsSlot(const NativeModToolsSlot&) = delete;
  NativeModToolsSlot& operator=(const NativeModToolsSlot&) = delete;
  ~NativeModToolsSlot() = default;

  // Once, by the deploy road that owns tools, which must stay until it
  // calls Empty; a second fill is refused, even after an Empty.
  Error Fill(NativeModTools& tools);
  // Refuses every call from now on, cancels the contexts of the calls in
  // progress and waits for them to return. A call may be inside a tool
  // package download that holds the tools' lock; the road going must not
  // wait for the whole download. Never call it from inside a call.
  void Empty();

  // The filled tools' answer; ErrNativeModToolsNotGiven while empty. The
  // tools run under a child of ctx that Empty cancels.
  Error PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                  const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                  bool enabled) override;

 private:
  sync::FillOnce<NativeModTools*> tools_;  // filled once; Empty releases it for good
  CallGate calls_;                          // the calls in tools_ now, closed by Empty
};

}  // namespace qb::gamehost::execution
