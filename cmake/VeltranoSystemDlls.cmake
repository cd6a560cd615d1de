# Which DLLs the Windows installer may load before its own code runs, and how
# it loads every other one.
#
# A web installer runs from the browser's Downloads folder, where a web page
# can have the browser save a DLL too. Windows looks for a DLL outside its
# KnownDLLs in the program's own folder first, so every such DLL the program
# imports would be taken from there, before main() and elevated. The
# installer's import table therefore names KnownDLLs only (kernel32, msvcrt):
# every other system DLL is in the delay-import table, through a delay-import
# library made here from the toolchain's own import library, and is loaded
# from the system folder alone, before any other code of the program runs, by
# src/programs/system_dll_loading.cpp.
#
# veltrano_load_system_dlls_late(TARGET): links TARGET with those libraries.
# veltrano_check_static_imports(TARGET): after each link, fails the build when
# TARGET's import table names a DLL outside VELTRANO_STATIC_IMPORTS.

# The static imports allowed: KnownDLLs whose own imports (on Windows, and in
# Wine) are only ntdll and kernelbase.
set(VELTRANO_STATIC_IMPORTS kernel32 msvcrt)
# Delay-loaded: everything the installer and its libraries (libcurl, libsodium,
# the C++ runtime) call besides those.
set(VELTRANO_DELAY_LOADED_DLLS
    advapi32 bcrypt comctl32 crypt32 gdi32 ole32 oleacc oleaut32 secur32 shell32 user32 winhttp ws2_32)

set(VELTRANO_DELAY_LIBRARY_DIR ${CMAKE_BINARY_DIR}/delay-load)


# Makes lib<dll>.a in VELTRANO_DELAY_LIBRARY_DIR: every function of the
# toolchain's import library, delay-loaded. Made once per build folder.
function(veltrano_delay_library dll)
  set(library ${VELTRANO_DELAY_LIBRARY_DIR}/lib${dll}.a)
  if(EXISTS ${library})
    return()
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${dll}.a
                  OUTPUT_VARIABLE import_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${import_library}")
    message(FATAL_ERROR "no import library lib${dll}.a in the toolchain")
  endif()
  execute_process(COMMAND ${CMAKE_NM} --defined-only ${import_library}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${import_library}")
  endif()
  # The functions: text symbols, named as the compiler calls them (on i686
  # with the leading underscore, which the module definition file leaves out).
  string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" functions "${symbols}")
  set(exports "")
  foreach(line IN LISTS functions)
    string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" name "${line}")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND name MATCHES "^_")
      string(SUBSTRING "${name}" 1 -1 name)
    endif()
    string(APPEND exports "  ${name}\n")
  endforeach()
  if(exports STREQUAL "")
    message(FATAL_ERROR "no functions in ${import_library}")
  endif()
  file(MAKE_DIRECTORY ${VELTRANO_DELAY_LIBRARY_DIR})
  set(definitions ${VELTRANO_DELAY_LIBRARY_DIR}/${dll}.def)
  file(WRITE ${definitions} "LIBRARY ${dll}.dll\nEXPORTS\n${exports}")
  # --kill-at: stdcall functions are imported by their plain names, as the
  # system's DLLs export them. Made in its folder, so that the library's
  # descriptor is named __DELAY_IMPORT_DESCRIPTOR_lib<dll>_a.
  execute_process(COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${dll}.def --output-delaylib lib${dll}.a
                  WORKING_DIRECTORY ${VELTRANO_DELAY_LIBRARY_DIR} RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE ${library})
    message(FATAL_ERROR "dlltool could not make a delay-import library for ${dll}")
  endif()
endfunction()

function(veltrano_load_system_dlls_late target)
  # The descriptors of the delay-import libraries, for the code that loads
  # them: GNU ld makes no delay-import directory in the image to find them by.
  set(table "// Made by cmake/VeltranoSystemDlls.cmake.\n#include <windows.h>\n")
  set(entries "")
  foreach(dll IN LISTS VELTRANO_DELAY_LOADED_DLLS)
    veltrano_delay_library(${dll})
    string(APPEND table "extern \"C\" const IMAGE_DELAYLOAD_DESCRIPTOR ${dll}_descriptor "
                        "asm(\"__DELAY_IMPORT_DESCRIPTOR_lib${dll}_a\");\n")
    string(APPEND entries "&${dll}_descriptor, ")
  endforeach()
  string(APPEND table "extern const IMAGE_DELAYLOAD_DESCRIPTOR* const kDelayLoadedDlls[] = {${entries}nullptr};\n")
  file(CONFIGURE OUTPUT ${VELTRANO_DELAY_LIBRARY_DIR}/delay_loaded_dlls.cpp CONTENT "${table}")
  # Searched before the toolchain's folder: every -l<dll> of the link, the
  # compiler driver's own included, finds the delay-import library.
  target_link_directories(${target} BEFORE PRIVATE ${VELTRANO_DELAY_LIBRARY_DIR})
  # Each one linked, so that its descriptor is there even while unused.
  target_link_libraries(${target} PRIVATE ${VELTRANO_DELAY_LOADED_DLLS})
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/programs/system_dll_loading.cpp
                                   ${VELTRANO_DELAY_LIBRARY_DIR}/delay_loaded_dlls.cpp)
endfunction()

function(veltrano_check_static_imports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-static-imports ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}>
            ${VELTRANO_STATIC_IMPORTS}
    VERBATIM)
endfunction()
