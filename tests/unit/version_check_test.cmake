# The changelog check of cmake/version.cmake against changelogs written here.
# cmake -DSOURCE_DIR=<repository> -P version_check_test.cmake; run by ctest (label unit).
cmake_minimum_required(VERSION 3.25)
set(work "${CMAKE_CURRENT_BINARY_DIR}/version_check_test")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
# The rest of an entry after its name and version.
set(entry " unstable; urgency=medium\n\n  * A change.\n\n -- The Vesko developers <dev@vesko.app>  Tue, 15 Dec 2026 12:00:00 +0000\n")

# name | start of the file | project version | "" when it passes, else a piece of the error
set(cases
  "same version|vesko (0.1.14)|0.1.14|"
  "older entry|vesko (0.1.14)|0.1.15|the newest entry is for version 0.1.14, the project's version is 0.1.15"
  "version with a longer part|vesko (0.1.140)|0.1.14|the newest entry is for version 0.1.140"
  "Debian revision|vesko (0.1.14-1)|0.1.14|the newest entry is for version 0.1.14-1"
  "another package|other (0.1.14)|0.1.14|is not the heading of an entry for vesko"
  "no heading first|  * A change.\nvesko (0.1.14)|0.1.14|is not the heading of an entry for vesko")

set(failures 0)
set(i 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  list(GET parts 2 version)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 3)
    list(GET parts 3 want)
  endif()
  math(EXPR i "${i} + 1")
  file(WRITE "${work}/changelog${i}" "${text}${entry}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DCHANGELOG=${work}/changelog${i} -DVERSION=${version}
                          -P "${SOURCE_DIR}/cmake/version.cmake"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${err}" "${want}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: want an error with \"${want}\", got status ${rc}: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
