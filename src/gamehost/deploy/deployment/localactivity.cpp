#include "gamehost/deploy/deployment/localactivity.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::gamehost::localactivity {
namespace {

struct reporter {
  sync::Mutex mu;
  std::function<void()> report;
};

// Private to this package, so only a reporter made here is ever found.
const ContextKey<std::shared_ptr<reporter>> contextKey{"local activity reporter"};

}  // namespace

Context WithReporter(const Context& ctx, std::function<void()> report) {
  if (!report) return ctx;
  auto r = std::make_shared<reporter>();
  r->report = std::move(report);
  return WithValue(ctx, contextKey, std::move(r));
}

void Report(const Context& ctx) {
  const std::shared_ptr<reporter>* r = ctx.Value(contextKey);
  if (r == nullptr || *r == nullptr) return;
  sync::MutexLock lock((*r)->mu);
  (*r)->report();
}

}  // namespace qb::gamehost::localactivity
