# SPDX-License-Identifier: Apache-2.0
# The README shows examples/minimal_daemon.cpp under "## A small daemon": its
# first ```cpp block there must be the source less its leading comment lines.
#   cmake -DREADME=<README.md> -DSOURCE=<minimal_daemon.cpp> -P readme_copy.cmake
# Fails, showing the difference, when they part.
foreach(var README SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "readme_copy: ${var} not set")
  endif()
endforeach()

file(READ "${README}" readme)
string(FIND "${readme}" "\n## A small daemon\n" at)
if(at LESS 0)
  message(FATAL_ERROR "readme_copy: no \"## A small daemon\" section in ${README}")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "\n```cpp\n" at)
if(at LESS 0)
  message(FATAL_ERROR "readme_copy: no ```cpp block under \"## A small daemon\" in ${README}")
endif()
math(EXPR at "${at} + 8")
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "```\n" end)
string(SUBSTRING "${readme}" 0 ${end} shown)

file(READ "${SOURCE}" source)
string(REGEX REPLACE "^(//[^\n]*\n)+" "" source "${source}")

if(shown STREQUAL source)
  message("readme_copy: the README's example is ${SOURCE}")
  return()
endif()

# Both go to files beside the test, and diff (Debian's diffutils, always
# there) shows where they part.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme_copy.shown" "${shown}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme_copy.source" "${source}")
find_program(diff_tool diff)
if(diff_tool)
  execute_process(COMMAND "${diff_tool}" -u --label "${SOURCE}" --label "${README}"
                          readme_copy.source readme_copy.shown
                  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endif()
message(FATAL_ERROR "readme_copy: the README's example differs from ${SOURCE}")
