# SPDX-License-Identifier: Apache-2.0
# Checks that libtarvex.so calls none of its own exported functions through
# its PLT (the link binds them inside the library):
#   cmake -DOBJDUMP=<objdump> -DLIB=<libtarvex.so> -P check_own_calls.cmake
# Fails when any instruction of the library refers to NAME@plt for a NAME the
# library itself defines and exports, and when Multiplexer::run is missing or
# does not call TimerManager::run directly.
foreach(var OBJDUMP LIB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_own_calls: ${var} not set")
  endif()
endforeach()

# Mangled names throughout: they hold no spaces.
execute_process(COMMAND "${OBJDUMP}" -T "${LIB}" OUTPUT_VARIABLE dynsyms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_own_calls: ${OBJDUMP} -T ${LIB} failed")
endif()
string(REPLACE "\n" ";" dynsyms "${dynsyms}")
set(exported)
foreach(line IN LISTS dynsyms)
  # address, flags, section, size, version, name; undefined ones are *UND*.
  if(line MATCHES "^[0-9a-f]+ .* ([^ ]+)[ \t]+[0-9a-f]+[ \t]+[^ ]+[ \t]+([^ ]+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "*UND*")
      list(APPEND exported "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(LENGTH exported count)
if(count LESS 10)
  message(FATAL_ERROR "check_own_calls: only ${count} defined dynamic symbols read from ${LIB}")
endif()

execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${LIB}" OUTPUT_VARIABLE text
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_own_calls: ${OBJDUMP} -d ${LIB} failed")
endif()

# Every PLT target an instruction names ("<NAME@plt>" not followed by the
# colon of the PLT entry's own label).
string(REGEX MATCHALL "<[^>\n]+@plt>[^:]" refs "${text}")
set(bad)
foreach(ref IN LISTS refs)
  string(REGEX REPLACE "^<(.+)@plt>.$" "\\1" name "${ref}")
  list(FIND exported "${name}" at)
  if(NOT at EQUAL -1)
    list(APPEND bad "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES bad)
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "check_own_calls: ${LIB} calls its own exported functions through "
    "its PLT:\n  ${shown}")
endif()

# The loop's call of its timers, named on purpose: it is found, and direct.
set(mux_run "_ZN11Multiplexer3runEv")
set(timers_run "_ZN12TimerManager3runEv")
string(FIND "${text}" "<${mux_run}>:\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "check_own_calls: ${mux_run} not found in ${LIB}")
endif()
string(SUBSTRING "${text}" ${start} -1 body)
string(FIND "${body}" "\n\n" end)
string(SUBSTRING "${body}" 0 ${end} body)
string(FIND "${body}" "<${timers_run}>" direct)
if(direct EQUAL -1)
  message(FATAL_ERROR "check_own_calls: ${mux_run} makes no direct call of ${timers_run}:\n${body}")
endif()
message(STATUS "check_own_calls: no PLT call among ${count} exported functions of ${LIB}")
