# The version is written once, in project(). The changelog repeats it in its newest
# entry, which a release writes by hand (the entry says what changed), so the two are
# compared instead of the one being generated from the other.
function(vesko_check_changelog_version changelog version)
  file(READ "${changelog}" head LIMIT 200)
  if(NOT head MATCHES "^vesko \\(([^)]*)\\)")
    message(FATAL_ERROR "${changelog}: the first line is not the heading of an entry for vesko")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${changelog}: the newest entry is for version ${CMAKE_MATCH_1}, "
                        "the project's version is ${version}; add an entry for ${version}")
  endif()
endfunction()

# cmake -DCHANGELOG=<file> -DVERSION=<version> -P cmake/version.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CHANGELOG)
  vesko_check_changelog_version("${CHANGELOG}" "${VERSION}")
endif()
