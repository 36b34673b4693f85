# A macOS cross build on Linux with zig's clang, whose Apple libc headers and libc++ let every C
# and C++ file of the macOS build compile here (scripts/macos_check.sh). Usage:
#   cmake -S . -B DIR --toolchain cmake/zig-macos.cmake -DQUILLO_MAC_TARGET=aarch64-macos
# The compiler is the one scripts/deps.sh test installs; there is no macOS SDK, so the Objective-C++
# files and anything linked against Apple's frameworks stay out of reach.

set(CMAKE_SYSTEM_NAME Darwin)
if(NOT QUILLO_MAC_TARGET MATCHES "^(aarch64|x86_64)-macos$")
  message(FATAL_ERROR "QUILLO_MAC_TARGET must be aarch64-macos or x86_64-macos")
endif()
string(REGEX REPLACE "-macos$" "" CMAKE_SYSTEM_PROCESSOR "${QUILLO_MAC_TARGET}")
# The compiler checks run in projects of their own, which see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLO_MAC_TARGET)

# scripts/deps.sh writes one wrapper per target and language, so that CMake sees a plain compiler.
get_filename_component(zig_bin "${CMAKE_CURRENT_LIST_DIR}/../build/tools/zig/bin" ABSOLUTE)
foreach(language C CXX OBJCXX)
  set(wrapper "${zig_bin}/${QUILLO_MAC_TARGET}-c++")
  if(language STREQUAL "C")
    set(wrapper "${zig_bin}/${QUILLO_MAC_TARGET}-cc")
  endif()
  if(NOT EXISTS "${wrapper}")
    message(FATAL_ERROR "${wrapper} not found: run scripts/deps.sh test")
  endif()
  set(CMAKE_${language}_COMPILER "${wrapper}")
endforeach()
# Nothing here can link an Objective-C++ program against Apple's runtime; its files are only listed.
set(CMAKE_OBJCXX_COMPILER_WORKS TRUE)
# zig refuses the -Wl,-v with which CMake probes each compiler's ABI, so what the probe would have
# found is given here: both Macs have 64-bit pointers.
set(CMAKE_SIZEOF_VOID_P 8)
# CMake's Darwin support asks for Apple's tool that rewrites install names; LLVM's does the same.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)

# SQLite, utf8proc, GoogleTest and RapidJSON have no macOS builds here: their headers (C, or C++
# that picks its platform as it compiles) are copied from the Linux system into a directory of
# their own, which pkg-config and CMake's package search are pointed at, so that no other Linux
# header is ever on the include path. GoogleTest comes as its headers alone: the unit tests are
# compiled, never linked. The compiler checks read this file too, each in a scratch directory of
# its own: the directory is the build's.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(in_try_compile)
  return()
endif()
set(headers "${CMAKE_BINARY_DIR}/macos-headers")
foreach(header sqlite3.h sqlite3ext.h utf8proc.h gtest rapidjson)
  if(NOT EXISTS "/usr/include/${header}")
    message(FATAL_ERROR "/usr/include/${header} not found: run scripts/deps.sh test")
  endif()
  file(COPY "/usr/include/${header}" DESTINATION "${headers}/include")
endforeach()
file(WRITE "${headers}/pkgconfig/sqlite3.pc" "Name: sqlite3\nDescription: SQLite's headers\nVersion: 3\n"
  "Cflags: -I${headers}/include\nLibs: -lsqlite3\n")
file(WRITE "${headers}/pkgconfig/libutf8proc.pc" "Name: libutf8proc\nDescription: utf8proc's header\nVersion: 2\n"
  "Cflags: -I${headers}/include\nLibs: -lutf8proc\n")
set(ENV{PKG_CONFIG_LIBDIR} "${headers}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
file(WRITE "${headers}/lib/cmake/GTest/GTestConfig.cmake" "foreach(name gtest gtest_main)
  if(NOT TARGET GTest::\${name})
    add_library(GTest::\${name} INTERFACE IMPORTED)
    set_target_properties(GTest::\${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${headers}/include\")
  endif()
endforeach()
")
file(WRITE "${headers}/lib/cmake/RapidJSON/RapidJSONConfig.cmake"
  "set(RAPIDJSON_INCLUDE_DIRS \"${headers}/include\")\n")
# Libraries and packages only from that directory: none of Linux's may stand in for a Mac's.
set(CMAKE_FIND_ROOT_PATH "${headers}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
