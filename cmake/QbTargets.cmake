# qb_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SLOW_TESTS <gtest filter>])
#
# Declares the library of the folder it is called from: every .cpp in the folder
# (not recursing) except *_test.cpp and *_fuzz.cpp. The folder's *_test.cpp files
# become one GoogleTest binary <name>_test registered with CTest; each *_fuzz.cpp
# becomes a libFuzzer target when QB_FUZZ is on, next to the tests. Headers are included from src/
# (e.g. "base/error/error.h") and tests/ (e.g. "support/temp_dir.h").
# SLOW_TESTS names tests of the binary (a GoogleTest filter) that CTest runs
# as a second test, <name>_slow_test, beside the rest, so that one program's
# minutes-long cases do not lengthen the whole run on their own.
set_property(GLOBAL PROPERTY QB_LIBRARIES "")
set_property(GLOBAL PROPERTY QB_FUZZ_TARGETS "")

function(qb_library name)
  cmake_parse_arguments(ARG "" "SLOW_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE qb_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY QB_LIBRARIES ${name})

  if(QB_BUILD_TESTS AND test_sources)
    # One main for every test program: GoogleTest's, with a closing account
    # of the failed assertions (tests/test_main.cpp).
    if(NOT TARGET qb_test_main)
      add_library(qb_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
      target_link_libraries(qb_test_main PUBLIC GTest::gtest PRIVATE qb_warnings)
    endif()
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock qb_test_main qb_warnings)
    set(registered ${name}_test)
    if(ARG_SLOW_TESTS)
      add_test(NAME ${name}_test COMMAND ${name}_test --gtest_filter=-${ARG_SLOW_TESTS})
      add_test(NAME ${name}_slow_test COMMAND ${name}_test --gtest_filter=${ARG_SLOW_TESTS})
      list(APPEND registered ${name}_slow_test)
    else()
      add_test(NAME ${name}_test COMMAND ${name}_test)
    endif()
    set_tests_properties(${registered} PROPERTIES
      ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR};QB_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()

  if(QB_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      set(target ${name}_${fuzz_name})
      string(REGEX REPLACE "_fuzz$" "" target ${target})
      set(target ${target}_fuzz)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${name} ${ARG_TEST_DEPS} qb_warnings)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${fuzz_name})
      set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
      add_test(NAME ${target}
        COMMAND ${CMAKE_COMMAND} -E env ${PROJECT_SOURCE_DIR}/scripts/run-fuzz
                $<TARGET_FILE:${target}> ${work} ${corpus})
      set_tests_properties(${target} PROPERTIES LABELS fuzz)
      set_property(GLOBAL APPEND PROPERTY QB_FUZZ_TARGETS ${target})
    endforeach()
  endif()
endfunction()

# qb_executable(<name> SOURCES <files>... DEPS <targets>...)
function(qb_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qb_warnings)
endfunction()

# Adds every library of ours that <target> links, directly or through others,
# to the list named by <out>.
function(qb_collect_libraries target out)
  set(found ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  get_property(ours GLOBAL PROPERTY QB_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(dep IN_LIST ours AND NOT dep IN_LIST found)
      list(APPEND found ${dep})
      qb_collect_libraries(${dep} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Aggregate targets: qb_base (every src/base module) and qb_fuzz_all. The
# libraries the fuzz targets reach get libFuzzer's coverage instrumentation;
# the others are compiled for the tests alone.
function(qb_finish_aggregates)
  get_property(libs GLOBAL PROPERTY QB_LIBRARIES)
  set(base_libs "")
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^qb_base_")
      list(APPEND base_libs ${lib})
    endif()
  endforeach()
  add_library(qb_base INTERFACE)
  target_link_libraries(qb_base INTERFACE ${base_libs})
  get_property(fuzz GLOBAL PROPERTY QB_FUZZ_TARGETS)
  add_custom_target(qb_fuzz_all)
  if(fuzz)
    add_dependencies(qb_fuzz_all ${fuzz})
    set(reached "")
    foreach(target IN LISTS fuzz)
      qb_collect_libraries(${target} reached)
    endforeach()
    foreach(lib IN LISTS reached)
      get_target_property(type ${lib} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
      endif()
    endforeach()
  endif()
endfunction()
