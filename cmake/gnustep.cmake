# The macOS files on Linux, against GNUstep (QUILLO_GNUSTEP): quillo-cli-gnustep and its
# pasteboard module, so that the tests can run the Apple files where there is no Mac. Included
# from the top-level CMakeLists.txt, after the shared code and the Apple file lists.

find_program(GNUSTEP_CONFIG gnustep-config REQUIRED)
execute_process(COMMAND ${GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
  OUTPUT_VARIABLE gnustep_headers OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GNUSTEP_CONFIG} --gui-libs
  OUTPUT_VARIABLE gnustep_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(gnustep_libs UNIX_COMMAND "${gnustep_libs}")
execute_process(COMMAND ${GNUSTEP_CONFIG} --base-libs
  OUTPUT_VARIABLE gnustep_base_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(gnustep_base_libs UNIX_COMMAND "${gnustep_base_libs}")
# GNUstep's headers include <objc/...> from GCC's own include directory.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE gcc_headers OUTPUT_STRIP_TRAILING_WHITESPACE)
# Debian's GNUstep uses GCC's Objective-C runtime, which has no ARC: the Apple files release
# what they own where ARC is off.
set(gnustep_flags -fobjc-runtime=gcc -fobjc-exceptions -fconstant-string-class=NSConstantString
  -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1 -D_NATIVE_OBJC_EXCEPTIONS
  "SHELL:-isystem ${gnustep_headers}" "SHELL:-idirafter ${gcc_headers}")

# The shims are categories, which nothing refers to by name: they go straight into the program
# and the module, not through a static library that the linker would leave them in. The
# program links only GNUstep's Foundation; its pasteboard module alone links the GUI library.
add_executable(quillo-cli-gnustep quillo_cli/main.cpp ${apple_sources} ${memory_source}
  quillo_cli/clipboard/program_directory_proc.cpp quillo_cli/gnustep_compat.mm)
# The declarations of the shims come in from outside, so the Apple files stay as macOS builds them.
target_compile_options(quillo-cli-gnustep PRIVATE
  "$<$<COMPILE_LANGUAGE:OBJCXX>:${gnustep_flags}>"
  "$<$<COMPILE_LANGUAGE:OBJCXX>:SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/quillo_cli/gnustep_compat.h>")
target_compile_definitions(quillo-cli-gnustep PRIVATE
  QUILLO_PASTEBOARD_MODULE="quillo-cli-gnustep-pasteboard.so"
  QUILLO_PASTEBOARD_MODULE_INSTALLED="../lib/quillo-cli/modules/quillo-cli-gnustep-pasteboard.so")
target_link_libraries(quillo-cli-gnustep PRIVATE quillo_portable ${gnustep_base_libs} ${CMAKE_DL_LIBS})

add_library(quillo-cli-gnustep-pasteboard MODULE ${apple_pasteboard_sources}
  quillo_cli/clipboard/gnustep_pasteboard_compat.mm)
set_target_properties(quillo-cli-gnustep-pasteboard PROPERTIES PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} OBJCXX_VISIBILITY_PRESET hidden)
target_include_directories(quillo-cli-gnustep-pasteboard PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(quillo-cli-gnustep-pasteboard PRIVATE ${gnustep_flags} -fexceptions
  "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/quillo_cli/clipboard/gnustep_pasteboard_compat.h")
target_link_libraries(quillo-cli-gnustep-pasteboard PRIVATE ${gnustep_libs})
add_dependencies(quillo-cli-gnustep quillo-cli-gnustep-pasteboard)

if(QUILLO_TESTS)
  # A second GNUstep program, for the tests: it reads the pasteboard back as another application
  # would.
  add_executable(pasteboard_reader tests/pasteboard_reader.mm)
  target_compile_options(pasteboard_reader PRIVATE ${gnustep_flags})
  target_link_libraries(pasteboard_reader PRIVATE ${gnustep_libs})
endif()
