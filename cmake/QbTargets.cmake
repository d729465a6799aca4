# qb_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SLOW_TESTS <gtest filter>]
#            [SHARDS <n>] [UNITY_BATCH <n>] [TESTS_IN <library>] [GROUPED])
#
# Declares the library of the folder it is called from: every .cpp in the folder
# (not recursing) except *_test.cpp and *_fuzz.cpp. The folder's *_test.cpp files
# become one GoogleTest binary <name>_test registered with CTest; each *_fuzz.cpp
# becomes a libFuzzer target when QB_FUZZ is on, next to the tests. Headers are included from src/
# (e.g. "base/error/error.h") and tests/ (e.g. "support/temp_dir.h").
# SLOW_TESTS names tests of the binary (a GoogleTest filter) that CTest runs
# as a second test, <name>_slow_test, beside the rest, so that one program's
# minutes-long cases do not lengthen the whole run on their own. SHARDS
# instead deals all of the program's tests to <n> CTest tests (GoogleTest's
# GTEST_TOTAL_SHARDS), which run side by side.
# The library's and the test program's sources are compiled in batches of
# about QB_UNITY_BATCH: see qb_batch_sources. With QB_LIBRARY_GROUPS the
# library's files are compiled in its folder group (qb_form_groups), unless
# UNITY_BATCH gives the folder a batch size of its own.
# TESTS_IN compiles the folder's tests into the test program of another
# library instead of one of its own: for libraries whose tests drive them
# through that one (the game host's roads through the assembly),
# so that one program and its batches serve them all. GROUPED puts the
# library in its folder group whatever its size (those libraries again, whose
# files a single library compiled in a few batches before they were cut).
set_property(GLOBAL PROPERTY QB_LIBRARIES "")
set_property(GLOBAL PROPERTY QB_GROUPED_LIBRARIES "")
set_property(GLOBAL PROPERTY QB_PCH_LIBRARIES "")
set_property(GLOBAL PROPERTY QB_PCH_TESTS "")
set_property(GLOBAL PROPERTY QB_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY QB_FUZZ_DECODERS "")

function(qb_library name)
  cmake_parse_arguments(ARG "GROUPED" "SLOW_TESTS;SHARDS;UNITY_BATCH;TESTS_IN" "DEPS;TEST_DEPS" ${ARGN})
  set(batch ${QB_UNITY_BATCH})
  if(DEFINED ARG_UNITY_BATCH)
    set(batch ${ARG_UNITY_BATCH})
  endif()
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
  # Every entry of the folder's seeds names one of its targets: a seed folder
  # under another name is silently never loaded, and the target then starts
  # from nothing.
  file(GLOB seed_entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/*)
  foreach(entry IN LISTS seed_entries)
    string(REGEX REPLACE "\\.dict$" "" entry_target ${entry})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry_target}.cpp OR NOT entry_target MATCHES "_fuzz$")
      message(FATAL_ERROR "fuzz_corpus/${entry} in ${CMAKE_CURRENT_SOURCE_DIR} names no fuzz target of the folder "
                          "(seeds of <name>_fuzz.cpp go in fuzz_corpus/<name>_fuzz/, its dictionary in "
                          "fuzz_corpus/<name>_fuzz.dict)")
    endif()
  endforeach()

  # So does every list of decoders to enter (<name>_fuzz.entered); the glob
  # also configures again when one is added.
  file(GLOB entered_lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.entered)
  foreach(entry IN LISTS entered_lists)
    string(REGEX REPLACE "\\.entered$" "" entry_target ${entry})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry_target}.cpp OR NOT entry_target MATCHES "_fuzz$")
      message(FATAL_ERROR "${entry} in ${CMAKE_CURRENT_SOURCE_DIR} names no fuzz target of the folder "
                          "(the decoders <name>_fuzz.cpp must enter go in <name>_fuzz.entered beside it)")
    endif()
  endforeach()

  set(grouped FALSE)
  list(LENGTH lib_sources count)
  if(lib_sources AND QB_LIBRARY_GROUPS AND NOT DEFINED ARG_UNITY_BATCH
     AND (ARG_GROUPED OR NOT count GREATER QB_GROUP_MAX_SOURCES))
    set(grouped TRUE)
  endif()
  if(lib_sources AND NOT grouped)
    add_library(${name} STATIC)
    qb_batch_sources(${name} ${batch} ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE qb_warnings)
    set_property(GLOBAL APPEND PROPERTY QB_PCH_LIBRARIES ${name})
  else()
    # A library of a group (qb_form_groups) is the name its users link: its
    # code is in its group's archive.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(grouped)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(TARGET ${name} PROPERTY QB_GROUP_FOLDER ${folder})
    set_property(TARGET ${name} PROPERTY QB_GROUP_SOURCES ${lib_sources})
    set_property(TARGET ${name} PROPERTY QB_GROUP_DEPS ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QB_GROUPED_LIBRARIES ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QB_LIBRARIES ${name})
  if(QB_FUZZ AND fuzz_sources)
    set_property(GLOBAL APPEND PROPERTY QB_FUZZ_DECODERS ${name})
  endif()

  if(QB_BUILD_TESTS AND test_sources AND ARG_TESTS_IN)
    set_property(GLOBAL APPEND PROPERTY QB_TESTS_IN_${ARG_TESTS_IN} ${test_sources})
    set_property(GLOBAL APPEND PROPERTY QB_TEST_OWNERS ${ARG_TESTS_IN})
  elseif(QB_BUILD_TESTS AND test_sources)
    # One main for every test program: GoogleTest's, with a closing account
    # of the failed assertions (tests/test_main.cpp).
    if(NOT TARGET qb_test_main)
      add_library(qb_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
      target_link_libraries(qb_test_main PUBLIC GTest::gtest PRIVATE qb_warnings)
      # For the checked mutex of base/sync, a header alone.
      target_include_directories(qb_test_main PRIVATE ${PROJECT_SOURCE_DIR}/src)
    endif()
    add_executable(${name}_test)
    qb_batch_sources(${name}_test ${batch} ${test_sources})
    set_property(GLOBAL APPEND PROPERTY QB_PCH_TESTS ${name}_test)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock qb_test_main qb_warnings)
    set(environment "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR};QB_BINARY_DIR=${PROJECT_BINARY_DIR}")
    set(registered ${name}_test)
    if(ARG_SHARDS GREATER 1)
      # GoogleTest deals the program's tests to the shards by their index;
      # the slow ones, when named, run as a test of their own that CTest
      # starts first, beside the shards.
      set(registered "")
      set(shard_args "")
      if(ARG_SLOW_TESTS)
        set(shard_args --gtest_filter=-${ARG_SLOW_TESTS})
        add_test(NAME ${name}_slow_test COMMAND ${name}_test --gtest_filter=${ARG_SLOW_TESTS})
        set_tests_properties(${name}_slow_test PROPERTIES COST 1000000)
        list(APPEND registered ${name}_slow_test)
      endif()
      foreach(index RANGE 1 ${ARG_SHARDS})
        math(EXPR shard "${index} - 1")
        add_test(NAME ${name}_test_${index}of${ARG_SHARDS} COMMAND ${name}_test ${shard_args})
        set_tests_properties(${name}_test_${index}of${ARG_SHARDS} PROPERTIES ENVIRONMENT
          "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    elseif(ARG_SLOW_TESTS)
      add_test(NAME ${name}_test COMMAND ${name}_test --gtest_filter=-${ARG_SLOW_TESTS})
      add_test(NAME ${name}_slow_test COMMAND ${name}_test --gtest_filter=${ARG_SLOW_TESTS})
      list(APPEND registered ${name}_slow_test)
    else()
      add_test(NAME ${name}_test COMMAND ${name}_test)
    endif()
    if(registered)
      set_tests_properties(${registered} PROPERTIES ENVIRONMENT "${environment}")
    endif()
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
      # The seeds in fuzz_corpus/<name>/, and the keywords of the format, when
      # it has any, in fuzz_corpus/<name>.dict (libFuzzer's dictionary form).
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${fuzz_name})
      set(dict "")
      if(EXISTS ${corpus}.dict)
        set(dict ${corpus}.dict)
      endif()
      set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
      add_test(NAME ${target}
        COMMAND ${CMAKE_COMMAND} -E env ${PROJECT_SOURCE_DIR}/scripts/run-fuzz
                $<TARGET_FILE:${target}> ${work} ${corpus} ${dict})
      set_tests_properties(${target} PROPERTIES LABELS fuzz)
      set_property(GLOBAL APPEND PROPERTY QB_FUZZ_TARGETS ${target})
      # One line per target for scripts/fuzz-campaign: name, program, seeds,
      # dictionary and the list of the decoders it must enter (<name>.entered
      # beside its source, one "<source file> <function>" a line), each "-"
      # when there is none, tab-separated.
      if(dict STREQUAL "")
        set(dict_field "-")
      else()
        set(dict_field ${dict})
      endif()
      set(entered_field "-")
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${fuzz_name}.entered)
        set(entered_field ${CMAKE_CURRENT_SOURCE_DIR}/${fuzz_name}.entered)
      endif()
      set_property(GLOBAL APPEND_STRING PROPERTY QB_FUZZ_MANIFEST
        "${target}\t$<TARGET_FILE:${target}>\t${corpus}\t${dict_field}\t${entered_field}\n")
    endforeach()
  endif()
endfunction()

# qb_batch_sources(<target> <batch size> <sources>...)
#
# Adds the sources to the target in batches: each generated file includes
# about <batch size> of them, so the headers they share (the standard library,
# GoogleTest, Boost, our own) are parsed and their templates instantiated once
# a batch instead of once a file, which is most of a file's compile time.
# cmake/qb_batches.py deals the files so that no batch holds two that declare
# the same file-local name (an anonymous namespace's helper, a static, a
# macro) or one that uses unqualified a name another keeps local.
# The batch files include the sources by paths relative to themselves, so
# that ccache's base directory lets the objects of one clone hit for any
# other, as for files compiled alone (CMake's own UNITY_BUILD writes absolute
# paths). The batches are dealt once every folder is read (qb_batch_all, from
# qb_finish_aggregates), so that a file given compile definitions of its own
# (set_property(SOURCE ...)) is compiled alone with them, as is one marked
# SKIP_UNITY_BUILD_INCLUSION. A batch size below 2 compiles every file alone.
# Measured cold in the test configuration (the service and five of the
# largest test programs, no compiler cache, load 0 to 9): 1,057 CPU-seconds
# batched against 2,419 with every file alone. A batch also hides an include
# a file lacks but a batch-mate supplies, until the files are dealt anew; a
# build with QB_UNITY_BATCH=1 compiles every file alone and shows them.
set_property(GLOBAL PROPERTY QB_BATCHED_TARGETS "")
function(qb_batch_sources target batch)
  set_property(TARGET ${target} PROPERTY QB_BATCH_SIZE ${batch})
  set_property(TARGET ${target} PROPERTY QB_BATCH_FILL FALSE)
  set_property(TARGET ${target} PROPERTY QB_BATCH_SOURCES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QB_BATCHED_TARGETS ${target})
endfunction()

function(qb_batch_all)
  get_property(targets GLOBAL PROPERTY QB_BATCHED_TARGETS)
  find_program(QB_PYTHON3 python3)
  set(requests "")
  foreach(target IN LISTS targets)
    get_target_property(batch ${target} QB_BATCH_SIZE)
    get_target_property(sources ${target} QB_BATCH_SOURCES)
    set(pool "")
    set(alone "")
    foreach(src IN LISTS sources)
      set(own FALSE)
      foreach(prop IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                            SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(own)
        list(APPEND alone ${src})
      else()
        list(APPEND pool ${src})
      endif()
    endforeach()
    list(LENGTH pool count)
    get_target_property(fill ${target} QB_BATCH_FILL)
    if(fill)
      set(fill fill)
    else()
      set(fill spread)
    endif()
    if(batch LESS 2 OR count LESS 2 OR NOT QB_PYTHON3)
      target_sources(${target} PRIVATE ${sources})
    else()
      target_sources(${target} PRIVATE ${alone})
      string(APPEND requests "${target}\t${batch}\t${fill}\t${pool}\n")
    endif()
  endforeach()
  if(requests STREQUAL "")
    return()
  endif()
  set(request_file ${PROJECT_BINARY_DIR}/qb_batches.in)
  set(answer_file ${PROJECT_BINARY_DIR}/qb_batches.out)
  set(external_file ${PROJECT_BINARY_DIR}/qb_batches.external)
  file(WRITE ${request_file} "${requests}")
  execute_process(COMMAND ${QB_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/qb_batches.py ${request_file} ${answer_file}
                          ${PROJECT_SOURCE_DIR} ${external_file}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cmake/qb_batches.py failed: ${failed}")
  endif()
  file(STRINGS ${answer_file} answers)
  set(previous "")
  set(copied_targets "")
  foreach(answer IN LISTS answers)
    string(FIND "${answer}" "\t" tab)
    string(SUBSTRING "${answer}" 0 ${tab} target)
    math(EXPR tab "${tab} + 1")
    string(SUBSTRING "${answer}" ${tab} -1 batch_sources)
    if(NOT target STREQUAL previous)
      set(index 0)
      set(previous ${target})
    endif()
    math(EXPR index "${index} + 1")
    get_target_property(dir ${target} BINARY_DIR)
    set(copy_dir ${dir}/qb_batches/${target}_copies)
    set(dir ${dir}/qb_batches)
    set(content "// Generated by qb_batch_sources (cmake/QbTargets.cmake); do not edit.\n")
    string(REPLACE "|" ";" batch_sources "${batch_sources}")
    foreach(src IN LISTS batch_sources)
      # A header marked '+' is included ahead of the sources with a
      # using-directive (cmake/qb_batches.py): a path of the tree, or as
      # the source wrote it.
      if(src MATCHES "^\\+(.*)$")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "^[<\"]")
          string(APPEND content "#include ${header}\n")
        else()
          file(RELATIVE_PATH rel ${dir} ${header})
          string(APPEND content "#include \"${rel}\"\n")
        endif()
        continue()
      endif()
      # A source marked '*' is included through its copy with its local
      # names renamed (cmake/qb_batches.py), made at build time, by the
      # name given after the mark (a group's folders may have files of
      # the same name).
      if(src MATCHES "^(.*)\\*([^*]*)$")
        set(src ${CMAKE_MATCH_1})
        set(base ${CMAKE_MATCH_2})
        set_property(TARGET ${target} APPEND PROPERTY QB_COPIED_SOURCES ${src})
        set_property(TARGET ${target} APPEND PROPERTY QB_COPY_NAMES ${base})
        set_property(TARGET ${target} APPEND PROPERTY QB_COPY_ITEMS "${src}*${base}")
        if(NOT target IN_LIST copied_targets)
          list(APPEND copied_targets ${target})
        endif()
        set(src ${copy_dir}/${base})
      endif()
      file(RELATIVE_PATH rel ${dir} ${src})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(out ${dir}/${target}_${index}.cpp)
    # Written only when its text changes, so a reconfigure recompiles nothing.
    file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
    target_sources(${target} PRIVATE ${out})
  endforeach()
  # The renaming steps run the script compiled once (a step of its own,
  # which every renaming step follows), without the site module (-S: they
  # use the standard library alone): compiling its source took 12 ms CPU
  # of every step, the site module 5.
  set(compiled ${PROJECT_BINARY_DIR}/qb_batches.pyc)
  if(copied_targets)
    add_custom_command(OUTPUT ${compiled}
      COMMAND ${QB_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/qb_batches.py compile ${compiled}
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qb_batches.py
      COMMENT "Compiling cmake/qb_batches.py for the renaming steps"
      VERBATIM)
    add_custom_target(qb_batches_compiled DEPENDS ${compiled})
  endif()
  foreach(target IN LISTS copied_targets)
    get_target_property(dir ${target} BINARY_DIR)
    set(copy_dir ${dir}/qb_batches/${target}_copies)
    get_target_property(sources ${target} QB_COPIED_SOURCES)
    get_target_property(names ${target} QB_COPY_NAMES)
    get_target_property(items ${target} QB_COPY_ITEMS)
    set(copies "")
    foreach(base IN LISTS names)
      list(APPEND copies ${copy_dir}/${base})
    endforeach()
    set(stamp ${copy_dir}.stamp)
    # One step a target writes its copies (each only when its text changes)
    # and names every file it read, so that a change to a source or to a
    # header whose names decided a renaming makes them again. It writes that
    # list as Ninja reads it (the stamp by its path in the build folder,
    # where the step runs, the files read by their full paths), so CMake's
    # rewriting of it (CMP0116), a cmake process after each step that cost
    # 18 ms CPU (a ninth of the steps' time), is left out.
    file(RELATIVE_PATH stamp_name ${PROJECT_BINARY_DIR} ${stamp})
    cmake_policy(PUSH)
    cmake_policy(SET CMP0116 OLD)
    add_custom_command(OUTPUT ${stamp} ${copies}
      COMMAND ${QB_PYTHON3} -S ${compiled} copy ${PROJECT_SOURCE_DIR}
              ${external_file} ${stamp}.d ${stamp_name} ${copy_dir} ${items}
      DEPENDS ${sources} ${compiled}
      DEPFILE ${stamp}.d
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      COMMENT "Renaming the local names of ${target}'s batched sources"
      VERBATIM)
    cmake_policy(POP)
    # This folder's step, ordered before every compile of the target.
    add_custom_target(${target}_copies DEPENDS ${stamp} ${copies})
    add_dependencies(${target}_copies qb_batches_compiled)
    add_dependencies(${target} ${target}_copies)
  endforeach()
endfunction()

# Library groups (QB_LIBRARY_GROUPS). Every object pays for the headers it
# includes and the templates each file instantiates again (the standard
# containers, std::expected, the formatting and JSON helpers), and at -O2 for
# optimising them again; most libraries are a few files, so most objects were
# mostly that. The libraries of up to QB_GROUP_MAX_SOURCES files of one
# folder two levels below the tree (src/gamehost, src/base, ...) are
# compiled as one group (CMakeLists.txt says where it pays): an
# archive qb_group_<folder> whose batches hold several libraries' files, dealt
# in order so that a library's files stay in as few batches as they fit. Each
# library keeps its name as an interface library that links its group's
# archive and its own dependencies, so its users link it as before; the group
# links every dependency of its members that its files' code may need.
# The libraries the fuzz targets reach, compiled with coverage, are grouped
# apart from the rest. A group's files are compiled with the usage
# requirements of all its members' dependencies: the compile definitions and
# options of the packages we use (fmt's FMT_SHARED, cpp-httplib's
# CPPHTTPLIB_*, GoogleTest's) concern only their own headers, which a file
# includes only if its library links the package, so a file meets no
# definition its code did not have. A file given compile definitions of its
# own (set_property(SOURCE ...)) keeps them in its group and is compiled
# alone with them.
function(qb_form_groups fuzz_reached out decoders_out)
  set(reached ${fuzz_reached})
  get_property(decoders GLOBAL PROPERTY QB_FUZZ_DECODERS)
  set(decoder_groups ${decoders})
  get_property(libs GLOBAL PROPERTY QB_GROUPED_LIBRARIES)
  set(groups "")
  foreach(lib IN LISTS libs)
    get_target_property(folder ${lib} QB_GROUP_FOLDER)
    string(REGEX MATCH "^[^/]+(/[^/]+)?" key "${folder}")
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" key "${key}")
    set(fuzz FALSE)
    if(lib IN_LIST fuzz_reached)
      string(APPEND key "_fuzz")
      set(fuzz TRUE)
      if(lib IN_LIST decoders)
        string(APPEND key "_decoders")
        list(APPEND decoder_groups qb_group_${key})
      endif()
    endif()
    set(group qb_group_${key})
    set_property(TARGET ${lib} PROPERTY QB_GROUP ${group})
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(members_${group} "")
      if(fuzz)
        list(APPEND reached ${group})
      endif()
    endif()
    list(APPEND members_${group} ${lib})
  endforeach()
  foreach(group IN LISTS groups)
    add_library(${group} STATIC)
    target_include_directories(${group} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    set(deps "")
    set(sources "")
    foreach(lib IN LISTS members_${group})
      get_property(lib_deps TARGET ${lib} PROPERTY QB_GROUP_DEPS)
      foreach(dep IN LISTS lib_deps)
        if(NOT dep IN_LIST members_${group} AND NOT dep IN_LIST deps)
          list(APPEND deps ${dep})
        endif()
      endforeach()
      get_target_property(lib_sources ${lib} QB_GROUP_SOURCES)
      foreach(src IN LISTS lib_sources)
        # The folder's source properties, where the group's compile reads them.
        foreach(prop IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                              SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(value ${src} TARGET_DIRECTORY ${lib} ${prop})
          if(value)
            set_property(SOURCE ${src} TARGET_DIRECTORY ${group} PROPERTY ${prop} "${value}")
          endif()
        endforeach()
      endforeach()
      list(APPEND sources ${lib_sources})
      target_link_libraries(${lib} INTERFACE ${group})
    endforeach()
    target_link_libraries(${group} PUBLIC ${deps} Threads::Threads PRIVATE qb_warnings)
    set(batch ${QB_GROUP_BATCH})
    if(QB_UNITY_BATCH LESS batch)
      set(batch ${QB_UNITY_BATCH})
    endif()
    qb_batch_sources(${group} ${batch} ${sources})
    set_property(TARGET ${group} PROPERTY QB_BATCH_FILL TRUE)
    set_property(GLOBAL APPEND PROPERTY QB_PCH_LIBRARIES ${group})
  endforeach()
  set(${out} ${reached} PARENT_SCOPE)
  set(${decoders_out} ${decoder_groups} PARENT_SCOPE)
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
# Those libraries are also what the test programs and the services the
# end-to-end tests start run, so they get the edge counters and the table
# of their places, which guide libFuzzer, without the comparison,
# indirect-call and stack-depth callbacks of -fsanitize=fuzzer-no-link,
# which ran on every comparison: the end-to-end tests took about a seventh
# less CPU without them. The fuzz targets' own sources keep the full set.
# The libraries whose folder holds a fuzz target (the decoders under fuzz)
# also trace their comparisons: a magic value, a length or a keyword that
# the input must match is then found from the compared operands rather than
# by chance (STUN from nothing: 97 edges without, 208 with).
set(QB_FUZZ_LIBRARY_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
set(QB_FUZZ_DECODER_COVERAGE -fsanitize-coverage=trace-cmp)
function(qb_finish_aggregates)
  get_property(fuzz GLOBAL PROPERTY QB_FUZZ_TARGETS)
  if(fuzz)
    get_property(manifest GLOBAL PROPERTY QB_FUZZ_MANIFEST)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.tsv CONTENT "${manifest}")
  endif()
  set(reached "")
  foreach(target IN LISTS fuzz)
    qb_collect_libraries(${target} reached)
  endforeach()
  qb_form_groups("${reached}" reached decoders)
  # The tests other libraries compile into an owner's program (TESTS_IN):
  # an owner without a test program would leave them unbuilt, so it fails.
  get_property(owners GLOBAL PROPERTY QB_TEST_OWNERS)
  list(REMOVE_DUPLICATES owners)
  foreach(owner IN LISTS owners)
    if(NOT TARGET ${owner}_test)
      message(FATAL_ERROR "tests are compiled into ${owner}_test, which is not a test program")
    endif()
    get_property(sources GLOBAL PROPERTY QB_TESTS_IN_${owner})
    set_property(TARGET ${owner}_test APPEND PROPERTY QB_BATCH_SOURCES ${sources})
  endforeach()
  qb_batch_all()
  get_property(libs GLOBAL PROPERTY QB_LIBRARIES)
  set(base_libs "")
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^qb_base_")
      list(APPEND base_libs ${lib})
    endif()
  endforeach()
  add_library(qb_base INTERFACE)
  target_link_libraries(qb_base INTERFACE ${base_libs})
  add_custom_target(qb_fuzz_all)
  if(fuzz)
    add_dependencies(qb_fuzz_all ${fuzz})
    foreach(lib IN LISTS reached)
      get_target_property(type ${lib} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${lib} PRIVATE ${QB_FUZZ_LIBRARY_COVERAGE})
        if(lib IN_LIST decoders)
          target_compile_options(${lib} PRIVATE ${QB_FUZZ_DECODER_COVERAGE})
        endif()
      endif()
    endforeach()
  endif()
  qb_precompiled_headers("${reached}")
  if(QB_BUILD_TESTS)
    qb_headers_alone("${libs}")
  endif()
endfunction()

# Every header of src/ compiled alone: a file of one line that includes it,
# outside the batches and without the precompiled headers, so that a header
# that needs another one it does not include (the file before it in a batch
# did, or the precompiled standard headers) fails the build, named by the
# compiler's "In file included from". Built with the tests, through the
# compiler cache like every file; a header is compiled again when it or a
# file it includes changed. Each takes about as long as its own includes
# take to parse: about 0.9 CPU-seconds a header, 13 to 15 CPU-minutes for
# the 844 of the tree, cold (at a load of 8 to 15).
function(qb_headers_alone libs)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*.h)
  list(SORT headers)
  set(sources "")
  foreach(header IN LISTS headers)
    set(source ${PROJECT_BINARY_DIR}/headers_alone/${header}.cpp)
    # Rewritten only when its text changes, so that a configure run
    # compiles nothing again.
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  add_library(qb_headers_alone OBJECT ${sources})
  # The include folders and definitions every library's headers are
  # compiled with, and GoogleTest's for the headers of the tests.
  target_link_libraries(qb_headers_alone PRIVATE ${libs} GTest::gtest GTest::gmock qb_warnings)
endfunction()

# Precompiled headers: the standard headers (cmake/qb_pch_std.h) for the
# libraries, with GoogleTest's (cmake/qb_pch_test.h) for the test programs,
# which every file of theirs is compiled with (-include-pch). Parsing them
# took about 1 to 2 s of every file's or batch's compile. A precompiled
# header is used only with the flags it was made with (position independent
# code for a library, position independent executables for a program, and
# libFuzzer's coverage for the libraries the fuzz targets reach), so each
# such set of flags has a target of its own, made in this folder with the
# flags every library gets, which compiles the header (cmake/qb_pch_compile).
# The compiler cache caches the files using them with the sloppiness
# pch_defines,time_macros (CMAKE_CXX_COMPILER_LAUNCHER). clang only;
# QB_PCH=OFF compiles without them.
function(qb_pch_target name header pic)
  set(file ${PROJECT_SOURCE_DIR}/cmake/${header})
  add_library(${name} OBJECT ${file})
  set_source_files_properties(${file} PROPERTIES LANGUAGE CXX)
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/qb_pch_compile)
  target_link_libraries(${name} PRIVATE qb_warnings Threads::Threads ${ARGN})
  # Where CMake's Ninja generator puts the target's object (the header).
  set_target_properties(${name} PROPERTIES QB_PCH_FILE ${PROJECT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake/${header}.o)
  if(NOT pic)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
endfunction()

function(qb_use_pch target pch)
  get_target_property(file ${pch} QB_PCH_FILE)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${file}>")
  # The compiler's dependency list does not name the precompiled header.
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${file})
endfunction()

function(qb_precompiled_headers fuzz_reached)
  if(NOT QB_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(libs GLOBAL PROPERTY QB_PCH_LIBRARIES)
  get_property(tests GLOBAL PROPERTY QB_PCH_TESTS)
  qb_pch_target(qb_pch_library qb_pch_std.h TRUE)
  set(fuzz_pch "")
  foreach(lib IN LISTS libs)
    if(lib IN_LIST fuzz_reached)
      if(NOT fuzz_pch)
        set(fuzz_pch qb_pch_fuzz_library)
        qb_pch_target(${fuzz_pch} qb_pch_std.h TRUE)
        target_compile_options(${fuzz_pch} PRIVATE ${QB_FUZZ_LIBRARY_COVERAGE})
      endif()
      qb_use_pch(${lib} ${fuzz_pch})
    else()
      qb_use_pch(${lib} qb_pch_library)
    endif()
  endforeach()
  if(tests)
    qb_pch_target(qb_pch_test qb_pch_test.h FALSE GTest::gtest GTest::gmock)
    foreach(test IN LISTS tests)
      qb_use_pch(${test} qb_pch_test)
    endforeach()
  endif()
endfunction()
