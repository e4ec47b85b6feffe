# add_engine(<target> <output folder> <sources>...): an engine library named
# as the harness expects it on this platform (libtavi_kor.so, tavi_kor.DLL),
# built into its own output folder.
function(add_engine target folder)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tavi_kor
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${folder})
  target_compile_definitions(${target} PRIVATE TAVIKOR_BUILDING)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".DLL")
    # Statically linked, so that no MinGW run-time DLL has to lie beside it;
    # on 32-bit the stdcall exports lose their @n decoration.
    target_link_options(${target} PRIVATE -static)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      target_link_options(${target} PRIVATE -Wl,--kill-at)
    endif()
  else()
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()
