# install() rules of the service and the Debian packages built from them by
# CPack: one package per component that has install rules, "service" as
# quillon and "tools" as quillon-tools. Included last, after every install rule.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the packaged layout (scripts/package).

include(GNUInstallDirs)

set(QUILLON_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")

# The packaged changelog must have an entry for the version it ships.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quillon \\(${PROJECT_VERSION}-${QUILLON_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry must be for "
                      "${PROJECT_VERSION}-${QUILLON_DEB_RELEASE}, not \"${changelog_head}\"")
endif()

# A package built for one Debian release names it in its version, so that a
# train moved from 12 to 13 upgrades: 0.1.0-1~deb12 sorts below 0.1.0-1~deb13,
# and both below 0.1.0-1. The packaged changelog gets a top entry to match.
set(QUILLON_DEBIAN_RELEASE "" CACHE STRING "Debian release the packages are built for (bookworm, trixie)")
set(QUILLON_DEB_ARCH "" CACHE STRING "Debian architecture of the packages (default: this machine's)")
set(deb_release ${QUILLON_DEB_RELEASE})
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
if(QUILLON_DEBIAN_RELEASE)
  set(debian_numbers bookworm=12 trixie=13)
  list(FILTER debian_numbers INCLUDE REGEX "^${QUILLON_DEBIAN_RELEASE}=")
  if(NOT debian_numbers)
    message(FATAL_ERROR "QUILLON_DEBIAN_RELEASE: no such release: ${QUILLON_DEBIAN_RELEASE}")
  endif()
  string(REGEX REPLACE ".*=" "" debian_number ${debian_numbers})
  set(deb_release ${QUILLON_DEB_RELEASE}~deb${debian_number})
  file(READ ${changelog} changelog_text)
  string(REGEX MATCH "\n -- [^<]*<[^>]*>" changelog_signer "${changelog_text}")
  # The commit's time where scripts/package gives it (SOURCE_DATE_EPOCH), so
  # that one commit makes the same package every time.
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
  file(WRITE ${changelog}
       "quillon (${PROJECT_VERSION}-${deb_release}) ${QUILLON_DEBIAN_RELEASE}; urgency=medium\n\n"
       "  * Built for Debian ${debian_number} (${QUILLON_DEBIAN_RELEASE}).\n"
       "${changelog_signer}  ${changelog_date}\n\n${changelog_text}")
endif()

# Debian wants its changelog compressed the same way on every build.
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${changelog} > ${changelog_gz}
  DEPENDS ${changelog}
  VERBATIM)
add_custom_target(quillon_changelog ALL DEPENDS ${changelog_gz})

set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon)
# systemd's own directories sit under /usr whatever the prefix of the binary.
set(unitdir /usr/lib/systemd/system)
set(tmpfilesdir /usr/lib/tmpfiles.d)
set(sysusersdir /usr/lib/sysusers.d)

install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(FILES packaging/quillon.yml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varn
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT service)
install(FILES packaging/quillon.service DESTINATION ${unitdir} COMPONENT service)
install(FILES packaging/quillon.tmpfiles DESTINATION ${tmpfilesdir} RENAME quillon.conf
        COMPONENT service)
install(FILES packaging/quillon.sysusers DESTINATION ${sysusersdir} RENAME quillon.conf
        COMPONENT service)
install(FILES README.md packaging/copyright ${changelog_gz} DESTINATION ${docdir}
        COMPONENT service)
# Each override in these files says why it is there.
set(lintiandir ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
install(FILES packaging/lintian/quillon DESTINATION ${lintiandir} COMPONENT service)

# Only components that have files become packages, so an empty "tools" builds none.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL Unspecified)
if(tools IN_LIST CPACK_COMPONENTS_ALL)
  install(FILES packaging/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon-tools COMPONENT tools)
  install(FILES packaging/lintian/quillon-tools DESTINATION ${lintiandir} COMPONENT tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "varn")
set(CPACK_PACKAGE_CONTACT "quillon maintainers <quillon@varn.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${deb_release})
if(QUILLON_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUILLON_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries, by dpkg-shlibdeps: the service
# links libcurl, yaml-cpp and the C++ runtime as shared libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PACKAGE_SOURCE quillon)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME quillon)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd-sysusers, systemd-tmpfiles")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "CCTV recorder status reports for the train set\n\
Receives the diagnostic and software-version datagrams of the train's CCTV\n\
recorder, PUTs a status report per datagram to the back end, reports the\n\
recorder offline when it falls silent and mirrors the values into the\n\
monitoring agent's spool files. Runs as a hardened systemd service.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quillon-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Tools for the CCTV recorder status service\n\
Programs that stand in for the recorder, decode its datagrams and take the\n\
reports of the service on a test bench.")

include(CPack)
