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
