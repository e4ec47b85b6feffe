# tavi_kor_add_engine(<target> SOURCES <file>... [OUTPUT_DIRECTORY <dir>])
#
# Builds a scanning engine library for the harness: the file name the harness
# loads on each platform (libtavi_kor.so, tavi_kor.DLL), only the two engine
# calls exported, and on 32-bit Windows both exported stdcall under their
# undecorated names. This file is shared by the engines of the harness's own
# tree and by the installed engine kit (find_package(TaviKor)).
#
# The export lists lie beside this file: tavi_kor.map (the Linux version
# script) and tavi_kor-win64.def, tavi_kor-win32.def (Windows).
#
# TaviKor::headers must exist before the call: it carries the include folder
# of tavi_kor.h.
set_property(GLOBAL PROPERTY TAVIKOR_KIT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(tavi_kor_add_engine target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "tavi_kor_add_engine(${target}): SOURCES is empty")
  endif()
  add_library(${target} SHARED ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE TaviKor::headers)
  target_compile_definitions(${target} PRIVATE TAVIKOR_BUILDING)
  # Everything but the two calls that tavi_kor.h marks for export stays
  # inside the library: hidden by default, and kept out of the export table
  # by the export list even where a header marks it visible (the C++
  # library's templates are).
  get_property(kit GLOBAL PROPERTY TAVIKOR_KIT_DIR)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tavi_kor
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
      RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
      ARCHIVE_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  if(WIN32)
    # tavi_kor.DLL, as the harness imports it. The C and C++ run-time
    # libraries are linked in, so that no MinGW run-time DLL has to lie
    # beside the harness.
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".DLL")
    # A build ID (a CodeView record in the debug directory), by which a
    # report's reader finds the library's debug information. A DLL's
    # symbols are all resolved when it is linked, so nothing undefined
    # can reach the loader.
    target_link_options(${target} PRIVATE -static -Wl,--build-id)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # The 32-bit harness imports the stdcall calls by their plain names,
      # without the @n decoration.
      target_sources(${target} PRIVATE ${kit}/tavi_kor-win32.def)
      target_link_options(${target} PRIVATE -Wl,--kill-at)
    else()
      target_sources(${target} PRIVATE ${kit}/tavi_kor-win64.def)
    endif()
  else()
    # Bound at load time (-z now), so that the whole relocation table is
    # read-only from the first call on. A symbol that none of the library's
    # objects and libraries defines fails the link (--no-undefined), where
    # it would otherwise stop the harness from loading the engine.
    set_target_properties(${target} PROPERTIES PREFIX lib SUFFIX ".so"
      LINK_DEPENDS ${kit}/tavi_kor.map)
    target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-z,now -Wl,-z,relro
      -Wl,--no-undefined -Wl,--version-script=${kit}/tavi_kor.map)
  endif()
endfunction()
