# add_engine(<target> <output folder> <sources>...): an engine library named
# as the harness expects it on this platform (libtavi_kor.so, tavi_kor.DLL),
# built into its own output folder. It is the engine kit's rule
# (cmake/kit/TaviKorEngine.cmake), so the tree's engines test the kit's rule
# too; the tree's engines also take the project's flags (scanharness_flags).
include(${CMAKE_CURRENT_LIST_DIR}/kit/TaviKorEngine.cmake)
if(NOT TARGET TaviKor::headers)
  add_library(tavi_kor_headers INTERFACE)
  target_include_directories(tavi_kor_headers INTERFACE ${PROJECT_SOURCE_DIR}/include)
  add_library(TaviKor::headers ALIAS tavi_kor_headers)
endif()

function(add_engine target folder)
  tavi_kor_add_engine(${target} SOURCES ${ARGN} OUTPUT_DIRECTORY ${folder})
  target_link_libraries(${target} PRIVATE scanharness_flags)
endfunction()

# add_partial_engine(<target> <output folder> <sources>...): an engine that
# lacks one of the two calls on purpose, for the tests of a harness that must
# not start without both. It is built as any other, except that on Windows
# the export list, which names both calls, is left out: the linker would stop
# at the missing one.
function(add_partial_engine target folder)
  add_engine(${target} ${folder} ${ARGN})
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "\\.def$")
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
endfunction()
