# The service's resident memory is mostly the pages of code its start runs:
# the kernel maps a file's pages in blocks around each page touched, so start-up
# code scattered over the executable keeps most of it resident although start-up
# runs about a twentieth of it. With QB_STARTUP_ORDER every function gets a
# section of its own and the service is linked twice: once as it comes, which a
# traced start (scripts/startup-order, under valgrind) turns into the list of
# the functions that ran, and once with lld placing those functions first
# (src/cmd/service/CMakeLists.txt). The same build also drops libraries nothing
# uses (--as-needed) and packs the relative relocations (a few kilobytes
# instead of 340), both of which the dynamic loader would otherwise read and
# apply at every start. The linker is the compiler's own lld: the ld.lld on
# the path may be an older one without -z pack-relative-relocs.
if(QB_STARTUP_ORDER)
  if(QB_SANITIZE)
    message(FATAL_ERROR "QB_STARTUP_ORDER is for builds without sanitizers")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QB_STARTUP_ORDER needs clang and lld")
  endif()
  find_program(QB_VALGRIND valgrind REQUIRED)
  string(REGEX MATCH "^[0-9]+" qb_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QB_LLD NAMES ld.lld-${qb_clang_major} REQUIRED)
  add_compile_options(-ffunction-sections)
  add_link_options(--ld-path=${QB_LLD} -Wl,--as-needed -Wl,-z,pack-relative-relocs)
endif()
