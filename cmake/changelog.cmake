# The newest entry of debian/changelog: its version, which must be
# project(VERSION), and its date (YYYY-MM-DD), the release date the AppStream
# metainfo gives. The package and the programs then cannot name different
# versions: the configure stops.
#   romwrite_changelog(FILE VERSION DATE_VARIABLE)
# Also a script, for the test: cmake -DCHANGELOG=FILE -DVERSION=V -P changelog.cmake
function(romwrite_changelog file version date_variable)
  file(READ ${file} text)
  string(REGEX MATCH "^romwrite \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+\n" head "${text}")
  if(NOT head)
    message(FATAL_ERROR "${file}: the first line is not an entry's heading")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${file} is at version ${CMAKE_MATCH_1}, project(VERSION) in "
                        "CMakeLists.txt at ${version}: add a changelog entry for ${version} "
                        "(dch -v ${version}) or correct the one that differs")
  endif()
  # The first trailer line is the newest entry's.
  string(REGEX MATCH "\n -- [^\n]+ <[^>\n]+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
         trailer "${text}")
  if(NOT trailer)
    message(FATAL_ERROR "${file}: the newest entry has no trailer line with a date")
  endif()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} month)
  if(month LESS 0)
    message(FATAL_ERROR "${file}: no month ${CMAKE_MATCH_2} in the trailer line")
  endif()
  math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
  string(LENGTH "${CMAKE_MATCH_1}" day_digits)
  set(day ${CMAKE_MATCH_1})
  if(day_digits EQUAL 1)
    set(day 0${day})
  endif()
  if(month LESS 10)
    set(month 0${month})
  endif()
  set(${date_variable} "${CMAKE_MATCH_3}-${month}-${day}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  romwrite_changelog(${CHANGELOG} ${VERSION} date)
  message("${CHANGELOG}: ${VERSION} of ${date}")
endif()
