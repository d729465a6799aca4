#include "support/run_mark.h"

#include <unistd.h>

#include <random>

#include "base/sync/mutex.h"

namespace qb::test {

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string makeMark() {
  std::string mark(8, '0');
  unsigned long pid = static_cast<unsigned long>(::getpid());
  for (int i = 4; i >= 0; --i, pid /= 36) mark[static_cast<std::size_t>(i)] = kDigits[pid % 36];
  std::random_device rd;
  for (std::size_t i = 5; i < mark.size(); ++i) mark[i] = kDigits[rd() % 36];
  return mark;
}

struct madeMark {
  sync::Mutex mu;
  pid_t maker GUARDED_BY(mu) = 0;
  std::string text GUARDED_BY(mu);
};

}  // namespace

std::string RunMark() {
  static madeMark made;
  sync::MutexLock lock(made.mu);
  // A forked child that makes names of its own is a process of its own.
  if (made.maker != ::getpid()) {
    made.maker = ::getpid();
    made.text = makeMark();
  }
  return made.text;
}

}  // namespace qb::test
