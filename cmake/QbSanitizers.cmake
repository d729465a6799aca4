# Compiler flags shared by every configuration, and the sanitizer modes.
add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers)
# Every file compiled for threads, not only those whose libraries ask for it
# (some pkg-config packages do): a precompiled header (QB_PCH) is used only
# by files compiled with the same setting.
target_compile_options(qb_warnings INTERFACE -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang's thread-safety analysis: a member marked GUARDED_BY is touched
  # only with its mutex held, a function marked REQUIRES is called only so
  # (base/sync/mutex.h); a breach fails the build like any other warning.
  target_compile_options(qb_warnings INTERFACE -Wthread-safety)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports spurious uninitialised reads through std::optional/expected,
  # and at -O2 spurious bounds and overlap findings inside libstdc++'s string
  # and vector code after inlining; they stay warnings, not errors.
  target_compile_options(qb_warnings INTERFACE -Wno-maybe-uninitialized
    -Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow
    -Wno-error=stringop-overread)
  # g++ warns when a class of a header holds a type of an anonymous namespace,
  # since each file including the header would see a different class; a
  # batch of sources (qb_batch_sources) includes each source like a header,
  # and a source's own classes are still seen by that file alone.
  target_compile_options(qb_warnings INTERFACE -Wno-subobject-linkage)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  # clang 16 implements what libstdc++ 12 needs for std::expected but still
  # advertises the older concepts level, which hides <expected>; raise it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(QB_SANITIZE STREQUAL "address")
  # Left unoptimised (Debug's -O0): at -O1 four sampled test programs and
  # the libraries they link took 3.0 times the compile CPU, cold (915
  # against 2709 CPU-seconds; -O1 -fno-inline 2.6 times), while they ran
  # only 1.2 to 2.1 times faster (174 against 124 CPU-seconds): over the
  # whole test command the build would grow by far more than the runs shrink.
  # Of UndefinedBehaviorSanitizer's checks, three are left out: together they
  # were a sixth to a fifth of every object's compile (three sampled batches,
  # 36 to 29, 27 to 22 and 31 to 26 CPU-seconds), as they add a branch to
  # nearly every access. A null pointer's access still ends the test with
  # AddressSanitizer's report of the fault and its stack; a misaligned access
  # is no fault on the processors this runs on, and our codecs read bytes
  # through memcpy; calls through a function pointer of another type come
  # only from libraries we do not build. The checks of arithmetic, shifts,
  # bounds, enums, bools, returns and dynamic types stay.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null,function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # AssertHeld checked at run time (base/sync/mutex.h): each mutex keeps the
  # thread that holds it.
  add_compile_definitions(QB_CHECKED_LOCKS)
elseif(QB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that TSan does not model std::atomic_thread_fence, which
    # Boost.Asio uses; the warning is about coverage, not a fault in our code.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QB_SANITIZE must be empty, address or thread")
endif()
if(QB_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A sanitizer report names files and lines, which line tables alone give;
  # full debug information made the test programs' links take up to 4 GB each
  # and most of their time. lld links them several times faster than ld.bfd.
  add_compile_options(-gline-tables-only)
  add_link_options(-fuse-ld=lld)
  # One thread a link: the links share the machine with the compiles and
  # with each other (the link pool runs several at once), and lld's threads,
  # one per core by default, mostly wait on each other there: 36 sampled
  # test links took 28 instead of 38 CPU-seconds, four at a time, in no more
  # wall time. One link alone (an edit's relink) takes a second longer.
  add_link_options(-Wl,--threads=1)
endif()
if(QB_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The sanitizer build links about a hundred large test executables: without
  # position independence and with compressed debug sections they take 40%
  # less disk, and every report still names files and lines.
  add_link_options(-no-pie -gz)
endif()

# The fuzz targets are built in the sanitizer configuration and link its
# libraries: only the libraries they reach carry the coverage instrumentation
# (qb_finish_aggregates adds it), and only their own link pulls in libFuzzer's
# main, so every object is compiled once for the tests and the fuzzers.
if(QB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QB_FUZZ needs clang")
  endif()
  if(NOT QB_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "QB_FUZZ needs QB_SANITIZE=address")
  endif()
endif()
