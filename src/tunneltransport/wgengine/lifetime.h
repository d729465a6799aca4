// The engine's life as calls from outside its own threads see it. Every such
// call that reaches the tunnel holds it shared, and Stop takes it whole
// before the tunnel closes: a measurement or a configuration that still
// holds a stopped engine gets a refusal, never a closed tunnel.
//
//   auto life = lifetime.Enter();
//   if (!life) return;  // stopped
//   ... use the tunnel ...
#pragma once

#include <mutex>
#include <shared_mutex>

namespace qb::tunneltransport::wgengine {

class Lifetime {
 public:
  // A shared hold, kept until it goes out of scope; false once the engine
  // has ended.
  class Hold {
   public:
    explicit operator bool() const { return live_; }

   private:
    friend class Lifetime;
    Hold(std::shared_mutex& mu, const bool& ended) : lock_(mu), live_(!ended) {}
    std::shared_lock<std::shared_mutex> lock_;
    bool live_;  // read under lock_
  };

  // Not to be taken again by a caller that holds one already.
  Hold Enter() const { return Hold(mu_, ended_); }
  // Waits for every hold in progress; every later one is refused.
  void End() {
    std::unique_lock lock(mu_);
    ended_ = true;
  }

 private:
  mutable std::shared_mutex mu_;
  bool ended_ = false;
};

}  // namespace qb::tunneltransport::wgengine
