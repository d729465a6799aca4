#include "gamehost/deploy/deployment/localactivity.h"

#include <memory>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::gamehost::localactivity {
namespace {

struct reporter {
  explicit reporter(std::function<void()> r) : report(std::move(r)) {}
  // Guards no data: one report runs at a time, since the threads that
  // share a context may report at once and the callback need not be safe
  // for that.
  sync::Mutex mu;
  const std::function<void()> report;
};

// Private to this package, so only a reporter made here is ever found.
const ContextKey<std::shared_ptr<reporter>> contextKey{"local activity reporter"};

}  // namespace

Context WithReporter(const Context& ctx, std::function<void()> report) {
  if (!report) return ctx;
  return WithValue(ctx, contextKey, std::make_shared<reporter>(std::move(report)));
}

void Report(const Context& ctx) {
  const std::shared_ptr<reporter>* r = ctx.Value(contextKey);
  if (r == nullptr || *r == nullptr) return;
  sync::MutexLock lock((*r)->mu);
  (*r)->report();
}

}  // namespace qb::gamehost::localactivity
