# SPDX-License-Identifier: Apache-2.0
# Compares the dynamic symbols of libtarvex.so with the committed list:
#   cmake -DNM=<nm> -DLIB=<libtarvex.so> -DEXPECTED=<exported_symbols.txt> -P check_exports.cmake
# Fails when a listed symbol is not exported (an operation declared in a
# header but defined nowhere, or hidden), when anything else is exported (an
# internal helper or a library template instance), when an export does not
# carry the version node VERSION (default LIBTARVEX_0, from tarvex.map), or
# when __android_log_print is not an undefined symbol of the library.
foreach(var NM LIB EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not set")
  endif()
endforeach()
if(NOT DEFINED VERSION)
  set(VERSION LIBTARVEX_0)
endif()

# Names are compared as lines; a ';' would split a CMake list, and no C++
# name contains one.
function(read_names out)
  set(names)
  foreach(line IN LISTS ARGN)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # The standard library's inline namespace is the C++ runtime's
    # (libstdc++'s __cxx11, libc++'s __1), not the interface's; so is the
    # tag libstdc++ puts on a function that returns a std::string.
    string(REGEX REPLACE "std::__(cxx11|1)::" "std::" line "${line}")
    string(REPLACE "[abi:cxx11]" "" line "${line}")
    list(APPEND names "${line}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${NM}" -D --defined-only --demangle "${LIB}"
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIB}")
endif()
# "<address> <type> <name>@@<version>": the version node itself is an
# absolute symbol; every other line must carry that node as its default
# version, and the name is kept.
string(REPLACE "\n" ";" defined_lines "${defined}")
set(actual_lines)
set(unversioned)
foreach(line IN LISTS defined_lines)
  if(line MATCHES "^[0-9a-fA-F]+ A ${VERSION}$" OR line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  if(name MATCHES "^(.*)@@${VERSION}$")
    list(APPEND actual_lines "${CMAKE_MATCH_1}")
  else()
    list(APPEND unversioned "${name}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    list(APPEND actual_lines "${name}")
  endif()
endforeach()
read_names(actual ${actual_lines})

file(STRINGS "${EXPECTED}" expected_lines)
read_names(expected ${expected_lines})

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(unexpected ${actual})
list(REMOVE_ITEM unexpected ${expected})

set(failed FALSE)
foreach(name IN LISTS missing)
  message("missing from the exports: ${name}")
  set(failed TRUE)
endforeach()
foreach(name IN LISTS unexpected)
  message("exported but not listed: ${name}")
  set(failed TRUE)
endforeach()

foreach(name IN LISTS unversioned)
  message("exported without version ${VERSION}: ${name}")
  set(failed TRUE)
endforeach()

execute_process(COMMAND "${NM}" -D --undefined-only "${LIB}"
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT undefined MATCHES "(^|\n) *U __android_log_print(@[^\n]*)?(\n|$)")
  message("__android_log_print is not an undefined symbol of ${LIB}")
  set(failed TRUE)
endif()

list(LENGTH actual count)
if(failed)
  message(FATAL_ERROR "check_exports: the exports of ${LIB} differ from ${EXPECTED}")
endif()
message("check_exports: ${count} symbols exported as ${VERSION}, as listed")
