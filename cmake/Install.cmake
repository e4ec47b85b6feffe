# Install rules and packages.
#
# Linux (cmake --install build --prefix P):
#   P/bin/scanharness                     RUNPATH $ORIGIN, then P/lib/scanharness/engine
#   P/bin/scanharness-symbolize           the report reader and the corpus
#   P/bin/scanharness-corpus              runner, their packages in
#                                         P/lib/python3/dist-packages/ (on the
#                                         system Python's path for P=/usr)
#   P/lib/scanharness/scanharness-corpus-walk   the corpus runner's walk of a corpus
#   P/lib/scanharness/<engine>/           one folder per engine: reference, clamav
#   P/lib/scanharness/engine -> reference the engine in use (component engine_link)
#   P/include/tavi_kor.h, P/share/cmake/TaviKor/, P/share/pkgconfig/tavikor-engine.pc
#   P/share/doc/scanharness-dev/examples/   example engines (C, C++), Makefile, CMake project
#   P/share/man/man1/                     the manual pages
# Windows (the win64 and win32 builds): scanharness.exe, its watcher's two
# programs (scanharness-early.dll, scanharness-watcher.exe) and the reference
# engine's tavi_kor.DLL side by side at the top of P, with the engine kit.
#
# Components: harness (the program, the reader, the reference engine and the
# manual pages), dev (the engine kit), clamav (the ClamAV engine, its manual
# page and the test database in P/share/scanharness/clamav-test-db),
# harness_dbgsym and clamav_dbgsym (debug information) and engine_link. The
# Debian packages leave engine_link out: there the link is a Debian
# alternative (scanharness-engine), set by the packages' maintainer scripts.

set(SCANHARNESS_VERSION 0.1.0)
# tavi_kor.h carries the same version in its macros, for engines to test.
set(header_version)
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${PROJECT_SOURCE_DIR}/include/tavi_kor.h line
       REGEX "^#define TAVIKOR_VERSION_${part} [0-9]+$")
  string(REGEX MATCH "[0-9]+$" number "${line}")
  list(APPEND header_version "${number}")
endforeach()
list(JOIN header_version "." header_version)
if(NOT header_version STREQUAL SCANHARNESS_VERSION)
  message(FATAL_ERROR "include/tavi_kor.h says version ${header_version}, "
                      "the project ${SCANHARNESS_VERSION}: change both")
endif()
set(SCANHARNESS_ENGINE_DIR lib/scanharness)

if(WIN32)
  install(TARGETS scanharness scanharness_early scanharness_watcher RUNTIME DESTINATION .
          COMPONENT harness)
  install(TARGETS tavi_kor_reference RUNTIME DESTINATION . COMPONENT harness)
else()
  # scanharness_install_binary(<target> <destination> <component>): the
  # program or library in <component>, and its debug information, by its
  # build ID, in <component>_dbgsym (lib/debug/.build-id/xx/yyyy.debug, where
  # scanharness-symbolize and gdb look). Installed with --strip, as the
  # packages are made, the binary itself is stripped of its symbol table, its
  # debug information and its .comment section.
  function(scanharness_install_binary target destination component)
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component}
            LIBRARY DESTINATION ${destination} COMPONENT ${component})
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"${installed}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT ${component})
    install(CODE "
      execute_process(COMMAND \"${CMAKE_READELF}\" -n \"$<TARGET_FILE:${target}>\"
                      OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
      if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
        message(FATAL_ERROR \"$<TARGET_FILE:${target}> has no build ID\")
      endif()
      set(debug_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
      file(MAKE_DIRECTORY \"\${debug_dir}\")
      message(STATUS \"Installing: \${debug_dir}/\${CMAKE_MATCH_2}.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug --compress-debug-sections
                              \"$<TARGET_FILE:${target}>\" \"\${debug_dir}/\${CMAKE_MATCH_2}.debug\"
                      COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD \"\${debug_dir}/\${CMAKE_MATCH_2}.debug\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${debug_dir}/\${CMAKE_MATCH_2}.debug\")"
      COMPONENT ${component}_dbgsym)
  endfunction()

  scanharness_install_binary(scanharness_installed bin harness)
  install(PROGRAMS python/bin/scanharness-symbolize python/bin/scanharness-corpus DESTINATION bin
          COMPONENT harness)
  install(DIRECTORY python/scanharness_symbolize python/scanharness_corpus
          DESTINATION lib/python3/dist-packages
          COMPONENT harness FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  # The runner's compiled walk, where the runner looks for it beside the
  # harness's prefix (P/lib/scanharness).
  scanharness_install_binary(scanharness_corpus_walk ${SCANHARNESS_ENGINE_DIR} harness)
  scanharness_install_binary(tavi_kor_reference ${SCANHARNESS_ENGINE_DIR}/reference harness)
  # Manual pages compressed as Debian installs them (gzip -9n: no name or
  # time stamp in the archive, so that builds are reproducible).
  set(man_pages)
  foreach(pair scanharness.1:harness scanharness-symbolize.1:harness scanharness-corpus.1:harness
               scanharness-engine-clamav.7:clamav)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 page)
    list(GET pair 1 component)
    if(component STREQUAL clamav AND NOT TARGET clamav_engine)
      continue()
    endif()
    string(REGEX REPLACE ".*\\." "" section ${page})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/doc/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
      DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}
      VERBATIM)
    list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION share/man/man${section}
            COMPONENT ${component})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  # The engine in use: a relative link, so that the installed tree can be
  # moved. An existing link is the user's choice and stays.
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SCANHARNESS_ENGINE_DIR}/engine\")
    if(NOT IS_SYMLINK \"\${link}\" AND NOT EXISTS \"\${link}\")
      message(STATUS \"Installing: \${link} -> reference\")
      file(CREATE_LINK reference \"\${link}\" SYMBOLIC)
    endif()" COMPONENT engine_link)
  if(TARGET clamav_engine)
    scanharness_install_binary(clamav_engine ${SCANHARNESS_ENGINE_DIR}/clamav clamav)
    # The project's test database, away from the library: the installed
    # engine takes the system's ClamAV database, and this one only when a
    # user names it (TAVIKOR_CLAMAV_DB=P/share/scanharness/clamav-test-db).
    install(FILES engines/clamav/db/scanharness-test.hdb engines/clamav/db/scanharness-test.ndb
            DESTINATION share/scanharness/clamav-test-db
            COMPONENT clamav)
  endif()
endif()

# What every Debian package carries in /usr/share/doc/<package>/: the
# copyright file and the changelog, compressed as Debian installs it.
set(SCANHARNESS_MAINTAINER "scanharness developers <scanharness@example.org>" CACHE STRING
    "The Maintainer of the Debian packages, \"Name <address>\"; a packager sets their own")
if(NOT WIN32)
  configure_file(packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
    COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  foreach(pair harness:scanharness dev:scanharness-dev clamav:scanharness-engine-clamav
               harness_dbgsym:scanharness-dbgsym clamav_dbgsym:scanharness-engine-clamav-dbgsym)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
            DESTINATION share/doc/${package} COMPONENT ${component})
  endforeach()
endif()

# The engine kit: the header, the CMake package and a pkg-config file. They
# hold no compiled code, so the kit of any build serves every target.
set(TAVIKOR_INCLUDE_DIR include)
set(TAVIKOR_CONFIG_DIR share/cmake/TaviKor)
set(TAVIKOR_CONFIG_TO_PREFIX ../../..)
configure_file(cmake/kit/TaviKorConfig.cmake.in ${CMAKE_BINARY_DIR}/kit/TaviKorConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/TaviKorConfigVersion.cmake
  VERSION ${SCANHARNESS_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
configure_file(cmake/kit/tavikor-engine.pc.in ${CMAKE_BINARY_DIR}/kit/tavikor-engine.pc @ONLY)
install(FILES include/tavi_kor.h DESTINATION ${TAVIKOR_INCLUDE_DIR} COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/kit/TaviKorConfig.cmake
              ${CMAKE_BINARY_DIR}/kit/TaviKorConfigVersion.cmake
              cmake/kit/TaviKorEngine.cmake
              cmake/kit/tavi_kor.map
              cmake/kit/tavi_kor-win64.def
              cmake/kit/tavi_kor-win32.def
        DESTINATION ${TAVIKOR_CONFIG_DIR} COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/kit/tavikor-engine.pc DESTINATION share/pkgconfig COMPONENT dev)
# Example engines in C and C++, with a two-step Makefile and a CMake project
# that build them against the installed kit.
install(FILES examples/engine.c examples/engine.cc examples/Makefile examples/CMakeLists.txt
        DESTINATION share/doc/scanharness-dev/examples COMPONENT dev)
# lintian's overrides, each with its reason, for what the packages do on
# purpose.
if(NOT WIN32)
  install(FILES packaging/debian/scanharness-dev.lintian-overrides
          DESTINATION share/lintian/overrides RENAME scanharness-dev COMPONENT dev)
  install(FILES packaging/debian/scanharness.lintian-overrides
          DESTINATION share/lintian/overrides RENAME scanharness COMPONENT harness)
endif()

# Packages: cpack -G DEB on Linux, cpack -G ZIP for the Windows builds.
set(CPACK_PACKAGE_NAME scanharness)
set(CPACK_PACKAGE_VERSION ${SCANHARNESS_VERSION})
set(CPACK_PACKAGE_VENDOR "scanharness developers")
set(CPACK_PACKAGE_CONTACT "${SCANHARNESS_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL harness dev)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL harness harness_dbgsym dev)
  if(TARGET clamav_engine)
    list(APPEND CPACK_COMPONENTS_ALL clamav clamav_dbgsym)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The binaries are shipped stripped (see scanharness_install_binary); their
  # debug information is in a <package>-dbgsym package.
  set(CPACK_STRIP_FILES ON)
  set(debian ${CMAKE_SOURCE_DIR}/packaging/debian)

  set(CPACK_DEBIAN_HARNESS_PACKAGE_NAME scanharness)
  set(CPACK_DEBIAN_HARNESS_PACKAGE_SECTION utils)
  # The report reader runs readelf and addr2line; it and the corpus runner
  # are Python programs.
  set(CPACK_DEBIAN_HARNESS_PACKAGE_DEPENDS "binutils, python3")
  set(CPACK_DEBIAN_HARNESS_PACKAGE_RECOMMENDS "python3-tqdm")
  # The harness needs libtavi_kor.so, which the package itself carries.
  set(CPACK_DEBIAN_HARNESS_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CMAKE_BINARY_DIR}/bin)
  set(CPACK_DEBIAN_HARNESS_PACKAGE_CONTROL_EXTRA
      ${debian}/scanharness/postinst ${debian}/scanharness/prerm)
  set(CPACK_DEBIAN_HARNESS_DESCRIPTION
"console test harness for a file-scanning engine
scanharness hands every file of the current folder to a scanning engine
library and prints one line per file with the engine's verdict. A failed
write, memory exhaustion or a processor fault inside the engine ends the run
with a numbered run-time error report instead of a crash.

This package carries the harness, the reference engine (the default engine,
chosen through the scanharness-engine alternative), scanharness-symbolize,
which maps the addresses of a report to modules, functions and source lines,
and scanharness-corpus, which runs the harness over a whole tree of samples
and finds every crash and hang, grouped by where it happens.")

  foreach(pair HARNESS:scanharness CLAMAV:scanharness-engine-clamav)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_NAME ${package}-dbgsym)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SECTION debug)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_DEPENDS "${package} (= ${SCANHARNESS_VERSION})")
    set(CPACK_DEBIAN_${component}_DBGSYM_DESCRIPTION "debug symbols for ${package}
The debug information of the binaries of the package ${package},
filed by build ID under /usr/lib/debug/.build-id/, for
scanharness-symbolize (which then names the source file and line of each
address of a run-time error report) and for debuggers.")
  endforeach()

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME scanharness-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config, scanharness")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
"engine kit for scanharness
The header of the engine boundary (tavi_kor.h), a CMake package
(find_package(TaviKor) and tavi_kor_add_engine) and a pkg-config file
(tavikor-engine) for building scanning engines that scanharness loads, on
Linux and, with the MinGW-w64 cross compilers, for 64-bit and 32-bit Windows.")

  set(CPACK_DEBIAN_CLAMAV_PACKAGE_NAME scanharness-engine-clamav)
  set(CPACK_DEBIAN_CLAMAV_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_CLAMAV_PACKAGE_DEPENDS "scanharness (= ${SCANHARNESS_VERSION})")
  set(CPACK_DEBIAN_CLAMAV_PACKAGE_CONTROL_EXTRA
      ${debian}/scanharness-engine-clamav/postinst ${debian}/scanharness-engine-clamav/prerm)
  set(CPACK_DEBIAN_CLAMAV_DESCRIPTION
"ClamAV scanning engine for scanharness
A scanharness engine backed by libclamav, with a small test database. Choose
it with: update-alternatives --set scanharness-engine
/usr/lib/scanharness/clamav")
endif()
include(CPack)
