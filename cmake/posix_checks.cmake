# What the C library declares, for the POSIX platform layer: each Linux-only call
# is used where the headers offer it, and a portable fallback is built elsewhere
# (musl, the BSDs, macOS). The answers become TAVRO_HAVE_* definitions of the
# platform files; a kernel's macro alone never decides.
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)

function(tavro_check_symbols variable headers)
  foreach(symbol IN LISTS ARGN)
    check_cxx_symbol_exists(${symbol} "${headers}" TAVRO_DECLARES_${symbol})
    if(NOT TAVRO_DECLARES_${symbol})
      set(${variable} 0 PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${variable} 1 PARENT_SCOPE)
endfunction()

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
set(CMAKE_REQUIRED_QUIET ON)
check_include_file_cxx(linux/fs.h TAVRO_HAVE_LINUX_FS_H)
check_include_file_cxx(malloc.h TAVRO_HAVE_MALLOC_H)
set(TAVRO_HAVE_MALLOPT 0)
if(TAVRO_HAVE_MALLOC_H)
  tavro_check_symbols(TAVRO_HAVE_MALLOPT malloc.h mallopt M_MMAP_THRESHOLD M_TRIM_THRESHOLD)
endif()
tavro_check_symbols(TAVRO_HAVE_O_TMPFILE "fcntl.h;unistd.h" O_TMPFILE linkat)
tavro_check_symbols(TAVRO_HAVE_AT_EMPTY_PATH fcntl.h AT_EMPTY_PATH)
tavro_check_symbols(TAVRO_HAVE_SCHED_GETAFFINITY sched.h sched_getaffinity CPU_COUNT)
tavro_check_symbols(TAVRO_HAVE_AVPHYS_PAGES unistd.h _SC_AVPHYS_PAGES)
tavro_check_symbols(TAVRO_HAVE_SYNC_FILE_RANGE fcntl.h sync_file_range)
tavro_check_symbols(TAVRO_HAVE_FDATASYNC unistd.h fdatasync)
tavro_check_symbols(TAVRO_HAVE_COPY_FILE_RANGE unistd.h copy_file_range)
tavro_check_symbols(TAVRO_HAVE_FALLOCATE fcntl.h fallocate FALLOC_FL_KEEP_SIZE)
tavro_check_symbols(TAVRO_HAVE_RENAMEAT2 "stdio.h;fcntl.h" renameat2 RENAME_NOREPLACE)
# Linux's extended attribute calls; macOS declares the same names with other
# arguments, so the calls themselves are compiled.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <sys/xattr.h>
int main() {
    char buffer[8];
    return static_cast<int>(listxattr(\"a\", buffer, 8) + getxattr(\"a\", \"b\", buffer, 8) +
                            fsetxattr(0, \"b\", buffer, 8, 0));
}" TAVRO_HAVE_LINUX_XATTR)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)

# TAVRO_FALLBACKS_ONLY builds every fallback even where the Linux call exists, so
# that the fallbacks are tested on this machine.
option(TAVRO_FALLBACKS_ONLY "Build the POSIX platform's portable fallbacks only" OFF)
set(tavro_posix_checks LINUX_FS_H MALLOPT O_TMPFILE AT_EMPTY_PATH SCHED_GETAFFINITY
    AVPHYS_PAGES SYNC_FILE_RANGE FDATASYNC COPY_FILE_RANGE FALLOCATE RENAMEAT2 LINUX_XATTR)
set(TAVRO_POSIX_DEFINITIONS "")
set(missing "")
foreach(check IN LISTS tavro_posix_checks)
  if(TAVRO_HAVE_${check} AND NOT TAVRO_FALLBACKS_ONLY)
    list(APPEND TAVRO_POSIX_DEFINITIONS TAVRO_HAVE_${check}=1)
  else()
    list(APPEND TAVRO_POSIX_DEFINITIONS TAVRO_HAVE_${check}=0)
    list(APPEND missing ${check})
  endif()
endforeach()
if(missing)
  message(STATUS "POSIX platform: portable fallbacks for ${missing}")
endif()
