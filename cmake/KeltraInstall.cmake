# Install rules: the library and its headers, a CMake package config giving
# keltra::keltra, and a pkg-config file keltra.pc. Each file belongs to a
# component, one per Debian package (KeltraPackage.cmake):
#   runtime      the shared library, libkeltra.so.1*
#   development  headers, the libkeltra.so link, CMake package, keltra.pc
#   tools        the command-line tool (tools/keltra) and its manual page

include(CMakePackageConfigHelpers)

set(KELTRA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/keltra")

install(TARGETS keltra
  EXPORT keltra-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keltra COMPONENT development)

install(EXPORT keltra-targets
  NAMESPACE keltra::
  DESTINATION ${KELTRA_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/keltra-config.cmake.in"
  "${PROJECT_BINARY_DIR}/keltra-config.cmake"
  INSTALL_DESTINATION ${KELTRA_CMAKE_DIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/keltra-config-version.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/keltra-config.cmake"
  "${PROJECT_BINARY_DIR}/keltra-config-version.cmake"
  DESTINATION ${KELTRA_CMAKE_DIR}
  COMPONENT development)

# keltra.pc names its prefix as an absolute path, and its folders below it
# (pkg-config prints them as they are written, so a prefix found from the
# file's own place would print -I<prefix>/lib/pkgconfig/../../include). The
# prefix is the one of the install itself, written when the file is
# installed, so it stays right when the prefix is chosen at install time
# (cmake --install --prefix); a package's staging (DESTDIR) is not part of
# it. A tree unpacked elsewhere is read with PKG_CONFIG_SYSROOT_DIR.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KELTRA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KELTRA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(KELTRA_PC_PREFIX "@KELTRA_PC_PREFIX@")    # filled in at install time
configure_file("${CMAKE_CURRENT_LIST_DIR}/keltra.pc.in" "${PROJECT_BINARY_DIR}/keltra.pc.in" @ONLY)
install(CODE "
  get_filename_component(KELTRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/keltra.pc.in\" \"${PROJECT_BINARY_DIR}/keltra.pc\" @ONLY)
" COMPONENT development)
install(FILES "${PROJECT_BINARY_DIR}/keltra.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT development)

if(KELTRA_BUILD_TOOLS)
  install(TARGETS keltra_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES "${keltra_MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
endif()
