# Install rules, the Debian package, and the tests of what we ship: the
# installed programs, the manual pages and the format document's example.
#
#   cmake --install BUILD [--prefix DIR]   programs in bin/, manual pages in
#                                          share/man/man1/, documents in
#                                          share/doc/korvex2/
#   cd BUILD && cpack -G DEB               korvex2_<version>-1_<arch>.deb
#                                          (needs dpkg-dev for dpkg-shlibdeps)

include(GNUInstallDirs)

install(TARGETS korvex2 korply2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/man/korvex2.1
  ${PROJECT_SOURCE_DIR}/man/korply2.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/FORMAT.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: both programs in one package named after the project.
set(KVX_PACKAGE_CONTACT "korvex2 and korply2 maintainers"
    CACHE STRING "Maintainer field of the Debian package, \"Name <address>\"")
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KVX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binary delta tool: writes and applies KVX delta files")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "korvex2 compares an older and a newer version of a file and writes a small"
  "delta file (.KVX); korply2 rebuilds the newer file from the delta file and"
  "the older one, checks it against the CRC-32 recorded in the delta file and"
  "gives it the newer file's date and time.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(KVX_BUILD_TESTS)
  # Installs into a temporary prefix and runs the installed programs through
  # a round trip.
  add_test(NAME install_roundtrip
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install_test.sh
      ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<CONFIG>)

  # The manual pages must render without a single message from mandoc's
  # checker (style suggestions included); skipped where mandoc is missing.
  add_test(NAME man_pages_lint
    COMMAND sh -c "command -v mandoc >/dev/null || { echo 'mandoc not installed'; exit 77; }; exec mandoc -T lint \"$@\""
      sh ${PROJECT_SOURCE_DIR}/man/korvex2.1 ${PROJECT_SOURCE_DIR}/man/korply2.1)
  set_tests_properties(man_pages_lint PROPERTIES SKIP_RETURN_CODE 77)

  # docs_test (tests/docs_test.cpp) compares the worked example in
  # docs/FORMAT.md with what korvex2 writes.
  if(TARGET docs_test)
    target_compile_definitions(docs_test PRIVATE
      KVX_FORMAT_DOC="${PROJECT_SOURCE_DIR}/docs/FORMAT.md")
  endif()
endif()
