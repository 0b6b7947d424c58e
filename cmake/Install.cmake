# Installation and packaging: the two tools, their manual pages and completions, and the core
# library with its headers and a CMake package config for find_package(r38).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS r38dec r38 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS r38core EXPORT r38Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/r38)
foreach(layer posix decode extract encode)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/r38
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(EXPORT r38Targets NAMESPACE r38:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/r38)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/r38Config.cmake.in
  ${PROJECT_BINARY_DIR}/r38Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/r38)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/r38ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/r38Config.cmake ${PROJECT_BINARY_DIR}/r38ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/r38)

# Manual pages, compressed as Debian installs them. The pages in the tree name the version
# themselves, so that they read right straight from it; it must be the project's.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_pages)
foreach(page r38dec r38)
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${page}.1 title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"r38 ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "man/${page}.1 names another version than ${PROJECT_VERSION}: ${title}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 COPYONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${GZIP_EXECUTABLE} -9nf -k ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1
    COMMENT "Compressing manual page ${page}(1)")
  list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

foreach(tool r38 r38dec)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${tool}.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool})
endforeach()
# zsh looks in its vendor folder under /usr (where the package installs) and in site-functions
# under /usr/local; under any other prefix the README says what to add to fpath. The choice is
# made when installing, as the package installs into /usr whatever the build was configured for.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(r38_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(r38_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL ${PROJECT_SOURCE_DIR}/completions/_r38 ${PROJECT_SOURCE_DIR}/completions/_r38dec
    DESTINATION \"\${r38_zsh_dir}\")
")

# The licence, where Debian keeps a package's copyright.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# A Debian package: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME r38)
set(CPACK_PACKAGE_VENDOR "The r38 developers")
set(CPACK_PACKAGE_CONTACT "The r38 developers <r38@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cassette tape image converter and toolkit")
set(CPACK_PACKAGE_DESCRIPTION
  "r38dec converts cassette tape images back into the files recorded on them; r38 builds,\n lists and extracts tape images and converts them to and from audio recordings.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
