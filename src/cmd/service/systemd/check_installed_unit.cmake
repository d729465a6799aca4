# Installs the service into a prefix of its own and checks what landed there:
# the unit under the prefix, naming the executable under the prefix, its
# manual page, clean under systemd-analyze verify, and no more exposed under systemd-analyze
# security than QB_EXPOSURE_LIMIT (tenths, as --threshold takes it).
file(REMOVE_RECURSE "${QB_PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${QB_BUILD_DIR}" --prefix "${QB_PREFIX}" --component service
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${QB_PREFIX} failed:\n${out}")
endif()
if(IS_ABSOLUTE "${QB_UNIT_DIR}")
  message(STATUS "QB_SYSTEMD_UNIT_DIR is absolute (${QB_UNIT_DIR}): nothing to check under the prefix")
  return()
endif()
set(unit "${QB_PREFIX}/${QB_UNIT_DIR}/quillbrook.service")
set(exe "${QB_PREFIX}/${QB_SBIN_DIR}/quillbrook-service")
if(NOT EXISTS "${unit}")
  message(FATAL_ERROR "the unit is not under the prefix: ${unit} is missing\n${out}")
endif()
if(NOT EXISTS "${exe}")
  message(FATAL_ERROR "the executable is not under the prefix: ${exe} is missing\n${out}")
endif()
file(STRINGS "${unit}" exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=${exe}")
  message(FATAL_ERROR "the installed unit names ${exec_start}, not ExecStart=${exe}")
endif()
# The unit's Documentation= names the manual page installed beside it.
set(page "${QB_PREFIX}/${QB_MAN_DIR}/man8/quillbrook-service.8")
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "the manual page is not under the prefix: ${page} is missing\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "MANPATH=${QB_PREFIX}/${QB_MAN_DIR}"
                        "${QB_SYSTEMD_ANALYZE}" verify "${unit}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${unit}:\n${out}")
endif()
execute_process(COMMAND "${QB_SYSTEMD_ANALYZE}" security --offline=true --threshold=${QB_EXPOSURE_LIMIT} "${unit}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCH "Overall exposure level for [^:]*: [0-9.]+" overall "${out}")
if(NOT rc EQUAL 0 OR overall STREQUAL "")
  message(FATAL_ERROR "systemd-analyze security --offline=true ${unit} (limit ${QB_EXPOSURE_LIMIT}):\n${out}")
endif()
message(STATUS "${overall}")
# The test build's executable is large: the copy goes once it is checked.
file(REMOVE_RECURSE "${QB_PREFIX}")
