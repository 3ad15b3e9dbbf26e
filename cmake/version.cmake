# The one version number is the first line of debian/changelog,
# "tavro (VERSION) DISTRIBUTION; urgency=...", and its date is the one of that
# entry's closing line: the package, the release names and the manual page all
# take them from there.
set(changelog ${CMAKE_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_lines)
list(GET changelog_lines 0 first_line)
if(NOT first_line MATCHES "^tavro \\(([^)]+)\\) ")
  message(FATAL_ERROR "debian/changelog does not begin with \"tavro (VERSION) ...\"")
endif()
set(TAVRO_VERSION ${CMAKE_MATCH_1})

foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day ${CMAKE_MATCH_1})
    set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND month_names ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
    if(month LESS 10)
      set(month 0${month})
    endif()
    set(TAVRO_RELEASE_DATE "${CMAKE_MATCH_3}-${month}-${day}")
    break()
  endif()
endforeach()
if(NOT TAVRO_RELEASE_DATE)
  message(FATAL_ERROR "debian/changelog's first entry has no closing line with a date")
endif()
