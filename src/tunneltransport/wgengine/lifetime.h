// The engine's life as calls from outside its own threads see it. Every such
// call that reaches the tunnel holds it shared, and Stop takes it whole
// before the tunnel closes: a measurement or a configuration that still
// holds a stopped engine gets a refusal, never a closed tunnel.
//
//   Lifetime::Hold life(lifetime);
//   if (!life) return;  // stopped
//   ... use the tunnel ...
#pragma once

#include "base/sync/mutex.h"

namespace qb::tunneltransport::wgengine {

class Lifetime {
 public:
  // A shared hold, kept until it goes out of scope; false once the engine
  // has ended. Not to be taken again by a caller that holds one already.
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(const Lifetime& life) ACQUIRE_SHARED(life.mu_) : mu_(life.mu_) {
      mu_.LockShared();
      live_ = !life.ended_;
    }
    ~Hold() RELEASE() { mu_.UnlockShared(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return live_; }

   private:
    sync::SharedMutex& mu_;
    bool live_ = false;
  };

  // Waits for every hold in progress; every later one is refused.
  void End() EXCLUDES(mu_) {
    sync::WriterLock lock(mu_);
    ended_ = true;
  }

 private:
  mutable sync::SharedMutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::tunneltransport::wgengine
