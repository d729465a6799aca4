# The libraries the build uses, all from Debian's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The network driver's links, addresses and routes over rtnetlink.
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
# UPnP IGD port mapping of the tunnel's port.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# libcurl's declarations without linking it: the service loads it on first use
# (src/base/http/curl_library.h), so that a start does not map its TLS, LDAP
# and Kerberos chain.
add_library(qb_curl_headers INTERFACE)
target_include_directories(qb_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
find_package(Boost 1.74 REQUIRED)
find_package(LibArchive REQUIRED)
# Its declarations only: the tar reader loads it on first use
# (src/base/archive/reader.cpp).
add_library(qb_libarchive_headers INTERFACE)
target_include_directories(qb_libarchive_headers SYSTEM INTERFACE ${LibArchive_INCLUDE_DIRS})
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(ZLIB REQUIRED)
# The CRC-32 of every byte the archive readers inflate and the zip writer
# stores: zlib's own was a quarter of a large extraction's CPU.
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# XChaCha20-Poly1305 of the tunnel engine's cookie replies: OpenSSL 3.0 has none.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The tunnel engine's name lookups of relay and STUN hosts, which a stop must
# be able to interrupt.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# The platform layer's packet filter tables and access lists. libnftables by
# its declarations only: the platform layer loads it on first use
# (src/platform/nftables_linux.cpp), so a start maps neither it nor the four
# libraries it needs.
pkg_check_modules(NFTABLES REQUIRED libnftables)
add_library(qb_nftables_headers INTERFACE)
target_include_directories(qb_nftables_headers SYSTEM INTERFACE ${NFTABLES_INCLUDE_DIRS})
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)

# The start-up builds take the libraries that only our own code calls from
# Debian's static archives (their -dev packages ship them, compiled as the
# shared libraries are): each is one library fewer to map at every start, and
# their symbol references, which the loader resolved before main (most are
# linked -z now; SQLite's alone are 1,600), are resolved at link time. None
# of them is loaded by another library of the process (libcurl and
# libarchive, loaded on first use, need none of them), so each stays one
# copy with one state: SQLite's table of open files and their locks among
# them.
if(QB_STARTUP_ORDER)
  foreach(pair IN ITEMS SQLite::SQLite3=sqlite3 PkgConfig::SODIUM=sodium PkgConfig::RE2=re2
                        PkgConfig::DEFLATE=deflate PkgConfig::MINIUPNPC=miniupnpc PkgConfig::CARES=cares
                        PkgConfig::ACL=acl)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 target)
    list(GET pair 1 name)
    find_file(QB_STATIC_${name} lib${name}.a PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH REQUIRED)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${QB_STATIC_${name}} Threads::Threads m)
    else()
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QB_STATIC_${name}})
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads m)
    endif()
  endforeach()
endif()

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(qb_rapidjson INTERFACE)
target_include_directories(qb_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

if(QB_BUILD_TESTS OR QB_FUZZ OR QB_BENCH)
  find_package(GTest REQUIRED)
  # Debian ships cpp-httplib split into a header and a shared library built
  # with OpenSSL, zlib and brotli; its pkg-config file carries the matching
  # definitions, which the header's declarations depend on.
  pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
  if(HTTPLIB_FOUND)
    add_library(qb_httplib INTERFACE)
    target_link_libraries(qb_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
endif()
