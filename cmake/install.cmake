# Install rules, the Debian package, and the tests of what we ship: the
# installed programs, the manual pages and the format document's example.
#
#   cmake --install BUILD [--prefix DIR]   programs in bin/, manual pages
#                                          (gzip -9n) in share/man/man1/,
#                                          documents and the licence in
#                                          machine-readable form
#                                          (copyright) in share/doc/korvex2/
#   cd BUILD && cpack -G DEB               korvex2_<version>-1_<arch>.deb
#                                          (needs dpkg-dev for dpkg-shlibdeps
#                                          and KVX_PACKAGE_MAINTAINER)

include(GNUInstallDirs)

# The manual pages compressed as Debian wants them: best compression, no
# name or time in the gzip header, so the bytes depend on the text alone.
find_program(KVX_GZIP gzip REQUIRED)
set(kvx_man_pages)
foreach(page korvex2.1 korply2.1)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${KVX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND kvx_man_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${kvx_man_pages})

# The licence as a machine-readable copyright file: LICENSE's terms under
# the short name Debian gives the MIT licence, Expat.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kvx_licence)
string(FIND "${kvx_licence}" "Permission is hereby granted" kvx_terms_at)
string(SUBSTRING "${kvx_licence}" ${kvx_terms_at} -1 kvx_terms)
string(STRIP "${kvx_terms}" kvx_terms)
string(REPLACE "\n\n" "\n.\n" kvx_terms "${kvx_terms}")
string(REPLACE "\n" "\n " kvx_terms "${kvx_terms}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 the korvex2 authors\n"
  "License: Expat\n"
  " ${kvx_terms}\n")

if(WIN32)
  # Windows users get one folder, laid out as the prefix of an install:
  # both programs in bin/, the licence, README and the manual pages as
  # plain text with CRLF line ends at the top, FORMAT.md in docs/ where
  # README links it. The pages are rendered by mandoc where the build has
  # it, else their source is taken (cmake/man_text.cmake).
  find_program(KVX_MANDOC mandoc)
  set(kvx_man_texts)
  foreach(page korvex2 korply2)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -DMANDOC=${KVX_MANDOC} -DPAGE=${PROJECT_SOURCE_DIR}/man/${page}.1
        -DOUTPUT=${PROJECT_BINARY_DIR}/man/${page}.txt -P ${PROJECT_SOURCE_DIR}/cmake/man_text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_SOURCE_DIR}/cmake/man_text.cmake
      VERBATIM)
    list(APPEND kvx_man_texts ${PROJECT_BINARY_DIR}/man/${page}.txt)
  endforeach()
  add_custom_target(man_texts ALL DEPENDS ${kvx_man_texts})
  install(TARGETS korvex2 korply2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(FILES ${kvx_man_texts} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION . COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/FORMAT.md DESTINATION docs COMPONENT programs)
  set(kvx_readme_dir .)
else()
  install(TARGETS korvex2 korply2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(FILES ${kvx_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/docs/FORMAT.md
    ${PROJECT_BINARY_DIR}/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
  set(kvx_readme_dir ${CMAKE_INSTALL_DOCDIR})
endif()

# The library for linking: libkvx.so.1 (component library), and headers,
# libkvx.a, the link libkvx.so, a CMake package (find_package(kvx) ->
# kvx::kvx, kvx::kvx_static) and a pkg-config file (component development).
# On Windows the DLL goes to bin/ (component library) and its import
# library libkvx.dll.a to lib/ (component development). There libkvx.a, the
# CMake package and the pkg-config file go to component prefix, which the
# zip leaves out: libkvx.a would want a libzstd the zip cannot offer (the
# DLL has it inside), the CMake package names libkvx.a, and the pkg-config
# file names the prefix it was installed into.
if(WIN32)
  set(kvx_prefix_component prefix)
else()
  set(kvx_prefix_component development)
endif()
install(TARGETS kvx_shared EXPORT kvxTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS kvx_static EXPORT kvxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${kvx_prefix_component})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kvx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The library's guide beside the headers' package: where the installed
# README links it (docs/API.md), or in libkvx-dev's own documentation
# directory in the Debian packages.
if(KVX_PACKAGE_MAINTAINER)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkvx-dev
          COMPONENT development)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md DESTINATION ${kvx_readme_dir}/docs COMPONENT development)
endif()
include(CMakePackageConfigHelpers)
set(kvx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvx)
install(EXPORT kvxTargets NAMESPACE kvx:: DESTINATION ${kvx_cmake_dir} COMPONENT ${kvx_prefix_component})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/kvxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/kvxConfig.cmake INSTALL_DESTINATION ${kvx_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kvxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/kvxConfig.cmake ${PROJECT_BINARY_DIR}/package/kvxConfigVersion.cmake
  DESTINATION ${kvx_cmake_dir} COMPONENT ${kvx_prefix_component})
# The engine is C++ inside: a C program linking the static library links
# the C++ runtime too, as pkg-config --static says (what the C++ compiler
# links by itself, less what every C program gets).
set(kvx_pc_libs_private)
foreach(library IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT library MATCHES "^(c|gcc|gcc_s|gcc_eh|pthread)$" AND NOT library IN_LIST kvx_pc_libs_private)
    list(APPEND kvx_pc_libs_private ${library})
  endif()
endforeach()
list(TRANSFORM kvx_pc_libs_private PREPEND "-l")
string(JOIN " " KVX_PC_LIBS_PRIVATE ${kvx_pc_libs_private})
set(KVX_PC_REQUIRES_PRIVATE "")
if(KVX_HAVE_ZSTD)
  set(KVX_PC_REQUIRES_PRIVATE "Requires.private: libzstd")
endif()
# The pkg-config file names the prefix given at install time (--prefix).
install(CODE "set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KVX_PC_LIBS_PRIVATE \"${KVX_PC_LIBS_PRIVATE}\")
  set(KVX_PC_REQUIRES_PRIVATE \"${KVX_PC_REQUIRES_PRIVATE}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/package/kvx.pc.in\" \"${PROJECT_BINARY_DIR}/package/kvx.pc\" @ONLY)"
  COMPONENT ${kvx_prefix_component})
install(FILES ${PROJECT_BINARY_DIR}/package/kvx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT ${kvx_prefix_component})

# The Debian packages: korvex2 with both programs, libkvx1 with the shared
# library and libkvx-dev with what building against it takes. Whoever builds
# them names themselves as their maintainer; there is no default address,
# so cpack refuses until one is given.
set(KVX_PACKAGE_MAINTAINER ""
    CACHE STRING "Maintainer of the Debian package, \"Name <address>\" (needed by cpack -G DEB only)")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
if(KVX_PACKAGE_MAINTAINER)
  # The package's changelog names its maintainer.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  execute_process(COMMAND ${KVX_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME} COMPONENT programs)
  # Each package carries the copyright file and the changelog in its own
  # documentation directory.
  foreach(part library:libkvx1 development:libkvx-dev)
    string(REPLACE ":" ";" part "${part}")
    list(GET part 0 component)
    list(GET part 1 package)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides-${package}
                   ${PROJECT_BINARY_DIR}/debian/lintian-overrides-${package} COPYONLY)
    install(FILES ${PROJECT_BINARY_DIR}/debian/lintian-overrides-${package}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endforeach()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/cpack_checks.cmake.in
  ${PROJECT_BINARY_DIR}/debian/cpack_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/cpack_checks.cmake)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KVX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_LICENSE "Expat")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binary delta tool: writes and applies KVX delta files")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "korvex2 compares an older and a newer version of a file and writes a small"
  "delta file (.KVX); korply2 rebuilds the newer file from the delta file and"
  "the older one, checks it against the CRC-32 recorded in the delta file and"
  "gives it the newer file's date and time.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libkvx${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkvx-dev)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The shared library's package tells dpkg-shlibdeps of users which package
# holds it, and lets ldconfig run once after all packages are unpacked.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libkvx${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-1)")
# The static library and the pkg-config file need libzstd's.
if(KVX_HAVE_ZSTD)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", libzstd-dev")
endif()
# cpack puts the summary above each package's own text.
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
string(JOIN "\n" CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "The shared library: the engine of korvex2 and korply2, which writes KVX"
  "delta files from an older and a newer file and rebuilds the newer file"
  "from a delta file and the older one, on files or on bytes in memory.")
string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Development files of the KVX delta engine: headers for C++ (kvx/kvx.hpp)"
  "and C (kvx/kvx.h), the static library, a CMake package (find_package(kvx))"
  "and a pkg-config file, for programs that write or apply KVX delta files.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# For Windows, cpack -G ZIP: korvex2-<version>-win64.zip, everything in one
# folder of that name: the programs and, for programs of others, the DLL,
# its import library and the headers. The components are installed into
# one tree and packed as a whole, not as a component install, which lists
# a folder once for each component that has files in it.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INSTALL_CMAKE_PROJECTS)
  foreach(component programs library development)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ${component} /)
  endforeach()
  set(kvx_zip_name ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_PACKAGE_FILE_NAME ${kvx_zip_name})
endif()
include(CPack)

# The installed tree and the Debian package are tested where they are built
# for.
if(KVX_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # Installs into a temporary prefix and runs the installed programs through
  # a round trip.
  add_test(NAME install_roundtrip
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install_test.sh
      ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<CONFIG>)
  # An install writes the pkg-config file for its prefix inside the build
  # tree: two installs of one tree must not run at once.
  set_tests_properties(install_roundtrip PROPERTIES RESOURCE_LOCK build_tree_install)

  # A program outside the project built against the installed library,
  # found by find_package and by pkg-config. A sanitized library would need
  # its runtime in the consumer too: skipped there.
  if(NOT KVX_SANITIZE)
    add_test(NAME library_consumer
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/consumer_test.sh
        ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} $<CONFIG>)
    set_tests_properties(library_consumer PROPERTIES TIMEOUT 300 RESOURCE_LOCK build_tree_install)
  endif()

  # The Debian package passes lintian (errors and warnings); skipped where
  # lintian or dpkg-dev is missing or no maintainer was configured.
  add_test(NAME debian_package_lint
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package_test.sh ${PROJECT_BINARY_DIR} "${KVX_PACKAGE_MAINTAINER}")
  set_tests_properties(debian_package_lint PROPERTIES SKIP_RETURN_CODE 77 RUN_SERIAL ON)

  # The manual pages must render without a single message from mandoc's
  # checker (style suggestions included); skipped where mandoc is missing.
  add_test(NAME man_pages_lint
    COMMAND sh -c "command -v mandoc >/dev/null || { echo 'mandoc not installed'; exit 77; }; exec mandoc -T lint \"$@\""
      sh ${PROJECT_SOURCE_DIR}/man/korvex2.1 ${PROJECT_SOURCE_DIR}/man/korply2.1)
  set_tests_properties(man_pages_lint PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The Windows zip, made by cpack and unpacked (see tests/windows_zip.cmake).
if(KVX_BUILD_TESTS AND WIN32)
  set(kvx_man_text_names ${kvx_man_texts})
  list(TRANSFORM kvx_man_text_names REPLACE ".*/" "")
  add_test(NAME windows_zip
    COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD=${PROJECT_BINARY_DIR}
      -DNAME=${kvx_zip_name} -DINCLUDE=${PROJECT_SOURCE_DIR}/include/kvx
      "-DMAN_TEXTS=${kvx_man_text_names}" -DOBJDUMP=${CMAKE_OBJDUMP}
      -P ${PROJECT_SOURCE_DIR}/tests/windows_zip.cmake)
  set_tests_properties(windows_zip PROPERTIES TIMEOUT 300)
endif()
