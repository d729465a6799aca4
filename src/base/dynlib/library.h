// A shared library opened when a component first needs it instead of when the
// service starts: the dynamic loader would otherwise map, relocate and keep
// resident every library (and every library those need) of components that a
// start never calls, such as the HTTPS client's libcurl with its TLS, LDAP and
// Kerberos chain. Each such library has one wrapper of ours, which binds the
// functions it calls through a Library and refuses its work with the loader's
// error when the library or a function is missing.
//
//   struct Table { decltype(&::archive_read_new) read_new = nullptr; ... };
//   Result<const Table*> table() {
//     static const Result<Table> bound = []() -> Result<Table> {
//       auto lib = QB_TRY(dynlib::Library::Open("libarchive.so.13"));
//       Table t;
//       QB_CHECK(lib.Bind(t.read_new, "archive_read_new"));
//       return t;
//     }();
//     ...
//   }
#pragma once

#include <string>

#include "base/error/error.h"

namespace qb::dynlib {

// A library or one of its functions could not be loaded; the message names
// which and says why.
inline const Error ErrLibraryUnavailable = Error::New("shared library not available");

class Library {
 public:
  // Opens the library by its soname ("libcurl.so.4"), with every symbol bound
  // at once. It stays loaded for the life of the process (its threads and
  // exit handlers may outlive any one caller), so a second Open of the same
  // name returns the same handle.
  static Result<Library> Open(std::string soname);

  // Points fn at the library's function of that name.
  template <class F>
  Error Bind(F*& fn, const char* symbol) const {
    auto address = Lookup(symbol);
    if (!address) return address.error();
    fn = reinterpret_cast<F*>(*address);
    return {};
  }

  Result<void*> Lookup(const char* symbol) const;

  const std::string& Name() const { return soname_; }

 private:
  Library(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace qb::dynlib
