#include "base/dynlib/library.h"

#include <dlfcn.h>

#include "base/sync/mutex.h"

namespace qb::dynlib {
namespace {

// dlerror's text is per thread and consumed by reading it; the lock keeps
// one caller's error from being read by another's. It serializes the loader's
// calls with the reading of their error and guards no data.
sync::Mutex& loaderMutex() {
  static sync::Mutex mu;
  return mu;
}

std::string lastError() REQUIRES(loaderMutex()) {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<Library> Library::Open(std::string soname) {
  sync::MutexLock lock(loaderMutex());
  (void)::dlerror();
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(Errorf("load %s: %s: %w", soname, lastError(), ErrLibraryUnavailable));
  return Library(std::move(soname), handle);
}

Result<void*> Library::Lookup(const char* symbol) const {
  sync::MutexLock lock(loaderMutex());
  (void)::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    return Fail(Errorf("load %s: no function %s: %s: %w", soname_, symbol, lastError(), ErrLibraryUnavailable));
  }
  return address;
}

}  // namespace qb::dynlib
