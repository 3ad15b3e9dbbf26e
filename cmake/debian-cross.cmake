# Cross-builds for another Debian architecture with Debian's cross compiler, e.g.
#   cmake -DTAVRO_CROSS=s390x-linux-gnu -DTAVRO_CROSS_ROOT=DIR
#         -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake
# TAVRO_CROSS names the compiler (TAVRO_CROSS-g++). TAVRO_CROSS_ROOT, for the
# tests, holds that architecture's zlib and googletest packages unpacked; the tests
# run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRO_CROSS TAVRO_CROSS_ROOT)
if(NOT TAVRO_CROSS)
  message(FATAL_ERROR "set TAVRO_CROSS to the cross compiler's triplet (s390x-linux-gnu)")
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${TAVRO_CROSS}")
set(CMAKE_CXX_COMPILER ${TAVRO_CROSS}-g++)

# Debian's architecture directory and qemu's name differ from the compiler's only
# for 32-bit x86 and arm.
set(multiarch ${TAVRO_CROSS})
set(qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(multiarch i386-linux-gnu)
  set(qemu_cpu i386)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(qemu_cpu arm)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu}-static -L /usr/${TAVRO_CROSS})
# qemu-i386 (7.2) hangs in the first pthread_create of a program that loads the C
# library dynamically; linked statically, the program and its threads run.
if(qemu_cpu STREQUAL "i386")
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRO_CROSS} ${TAVRO_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The unpacked zlib is linked statically: qemu finds only the C library's files.
set(ZLIB_USE_STATIC_LIBS ON)
