// libcurl, loaded on the first HTTPS request or URL it parses rather than at
// the service's start: with its TLS, LDAP, SSH and Kerberos libraries it
// would be about a sixth of a started service's resident memory. Every use of
// libcurl in the service goes through this table.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "base/error/error.h"

namespace qb::http {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
};

// The table, libcurl loaded and globally initialised by the first call; the
// loader's error (dynlib::ErrLibraryUnavailable) when libcurl or one of the
// functions is missing, then and at every later call.
Result<const CurlLibrary*> LoadCurl();

// The table once LoadCurl has succeeded; only for code that a successful
// LoadCurl led to (a transfer's callbacks, the handles it made).
const CurlLibrary& Curl();

struct URLFree {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

// ReadURL's reading (base/http/url.h) as libcurl holds it: the handle a
// transfer is given (CURLOPT_CURLU), so that it dials what was read.
Result<URLHandle> ReadURLHandle(std::string_view raw);

}  // namespace qb::http
