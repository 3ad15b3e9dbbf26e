# Fills the version and the release date into the manual page and compresses it
# as Debian does (gzip -9n: the name and time of the file are left out, so the
# same page gives the same bytes). Run as: cmake -DSOURCE=... -DPAGE=...
# -DVERSION=... -DDATE=... -P manual_page.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@DATE@" "${DATE}" text "${text}")
file(WRITE ${PAGE} "${text}")
execute_process(COMMAND gzip -9nc ${PAGE} OUTPUT_FILE ${PAGE}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
