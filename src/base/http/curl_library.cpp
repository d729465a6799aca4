#include "base/http/curl_library.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "base/dynlib/library.h"

namespace qb::http {
namespace {

// libcurl builds each request (a bearer token in its headers among them) and
// reads each answer in buffers of its own, and frees them as they are: what
// they carried would stay in freed memory until the allocator reuses it.
// libcurl allocates through these, which wipe every block it gives back.
void wipingFree(void* p) {
  if (p == nullptr) return;
  ::explicit_bzero(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wipingMalloc(size_t n) { return std::malloc(n); }

void* wipingCalloc(size_t n, size_t size) { return std::calloc(n, size); }

// A grown block is copied by hand, so that the old one is wiped before it is
// freed; a shrunk one stays where it is.
void* wipingRealloc(void* p, size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wipingFree(p);
    return nullptr;
  }
  const size_t have = ::malloc_usable_size(p);
  if (n <= have) return p;
  void* grown = std::malloc(n);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, have);
  wipingFree(p);
  return grown;
}

char* wipingStrdup(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

// libcurl's soname since 7.16; the headers we compile against are of it.
constexpr const char* kCurlSoname = "libcurl.so.4";

Result<CurlLibrary> bind() {
  auto lib = QB_TRY(dynlib::Library::Open(kCurlSoname));
  CurlLibrary t;
  decltype(&::curl_global_init_mem) global_init_mem = nullptr;
  QB_CHECK(lib.Bind(global_init_mem, "curl_global_init_mem"));
  QB_CHECK(lib.Bind(t.easy_init, "curl_easy_init"));
  QB_CHECK(lib.Bind(t.easy_cleanup, "curl_easy_cleanup"));
  QB_CHECK(lib.Bind(t.easy_setopt, "curl_easy_setopt"));
  QB_CHECK(lib.Bind(t.easy_getinfo, "curl_easy_getinfo"));
  QB_CHECK(lib.Bind(t.easy_strerror, "curl_easy_strerror"));
  QB_CHECK(lib.Bind(t.easy_escape, "curl_easy_escape"));
  QB_CHECK(lib.Bind(t.free, "curl_free"));
  QB_CHECK(lib.Bind(t.multi_init, "curl_multi_init"));
  QB_CHECK(lib.Bind(t.multi_cleanup, "curl_multi_cleanup"));
  QB_CHECK(lib.Bind(t.multi_add_handle, "curl_multi_add_handle"));
  QB_CHECK(lib.Bind(t.multi_remove_handle, "curl_multi_remove_handle"));
  QB_CHECK(lib.Bind(t.multi_perform, "curl_multi_perform"));
  QB_CHECK(lib.Bind(t.multi_poll, "curl_multi_poll"));
  QB_CHECK(lib.Bind(t.multi_info_read, "curl_multi_info_read"));
  QB_CHECK(lib.Bind(t.multi_strerror, "curl_multi_strerror"));
  QB_CHECK(lib.Bind(t.multi_wakeup, "curl_multi_wakeup"));
  QB_CHECK(lib.Bind(t.slist_append, "curl_slist_append"));
  QB_CHECK(lib.Bind(t.slist_free_all, "curl_slist_free_all"));
  QB_CHECK(lib.Bind(t.url, "curl_url"));
  QB_CHECK(lib.Bind(t.url_cleanup, "curl_url_cleanup"));
  QB_CHECK(lib.Bind(t.url_set, "curl_url_set"));
  QB_CHECK(lib.Bind(t.url_get, "curl_url_get"));
  if (CURLcode rc = global_init_mem(CURL_GLOBAL_DEFAULT, wipingMalloc, wipingFree, wipingRealloc, wipingStrdup,
                                    wipingCalloc);
      rc != CURLE_OK) {
    return Fail(Errorf("initialise %s: %s: %w", kCurlSoname, t.easy_strerror(rc), dynlib::ErrLibraryUnavailable));
  }
  return t;
}

const Result<CurlLibrary>& bound() {
  static const Result<CurlLibrary> table = bind();
  return table;
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  const Result<CurlLibrary>& t = bound();
  if (!t) return Fail(t.error());
  return &*t;
}

const CurlLibrary& Curl() {
  const Result<CurlLibrary>& t = bound();
  // Reached only behind a successful LoadCurl: a caller that skipped it is a
  // fault of ours, not a state to carry on in.
  if (!t) std::abort();
  return *t;
}

}  // namespace qb::http
