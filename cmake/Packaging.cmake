# Install rules, the release archive and the Debian package.
#
#   cmake --build build --target package
#     -> build/VLM318FWUpdate-<version>-Linux-<processor>.tar.gz
#     -> build/vlm318fwupdate_<version>_<architecture>.deb
#
# Both hold the same files in two layouts:
#
#   archive (one top folder)             package
#   VLM318FWUpdate/                      /opt/VLM318FWUpdate/        the tool folder: executable, licence, README.txt
#   bin/vlm318-mkimage                   /usr/bin/vlm318-mkimage     builds firmware images for tests and demos
#   share/man/man1/*.1                   /usr/share/man/man1/*.1.gz  the manual pages
#   share/applications/*.desktop         /usr/share/applications/    the desktop launcher (expects /opt/VLM318FWUpdate)
#   share/polkit-1/actions/*.policy      /usr/share/polkit-1/actions/ the polkit action the launcher authenticates with
#   share/doc/vlm318fwupdate/examples/fleet/   /usr/share/doc/vlm318fwupdate/examples/fleet/  the Ansible playbook
#
# The archive is the component "tool", the package the component "deb" (plus
# what Debian asks of every package: copyright, changelog, the purge script
# and the lintian overrides, explained in packaging/debian/README). Only these
# two components are packed, so install rules that libraries or test
# frameworks may bring along never end up in either.

set(VLM_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(VLM_DEBIAN_DIR ${VLM_PACKAGING_DIR}/debian)
set(VLM_DEB_PACKAGE vlm318fwupdate)
set(VLM_DEB_MAINTAINER "Velmont firmware tools <firmware-tools@velmont.com>")
set(VLM_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VLM318FWUpdate.1
                  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-mkimage.1)
file(GLOB VLM_FLEET_EXAMPLE CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/examples/fleet/*)

# One layout: the tool folder, vlm318-mkimage, the launcher, the polkit action
# and the fleet example, below the folders given.
function(vlm_install_layout component tool_dir bin_dir share_dir)
    install(TARGETS VLM318FWUpdate RUNTIME DESTINATION ${tool_dir} COMPONENT ${component})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/License_Agreement.rtf
                  ${VLM_PACKAGING_DIR}/README.txt
            DESTINATION ${tool_dir} COMPONENT ${component})
    install(TARGETS vlm318-mkimage RUNTIME DESTINATION ${bin_dir} COMPONENT ${component})
    install(FILES ${VLM_PACKAGING_DIR}/com.velmont.VLM318FWUpdate.desktop
            DESTINATION ${share_dir}/applications COMPONENT ${component})
    install(FILES ${VLM_PACKAGING_DIR}/com.velmont.vlm318fwupdate.policy
            DESTINATION ${share_dir}/polkit-1/actions COMPONENT ${component})
    install(FILES ${VLM_FLEET_EXAMPLE}
            DESTINATION ${share_dir}/doc/${VLM_DEB_PACKAGE}/examples/fleet COMPONENT ${component})
endfunction()

vlm_install_layout(tool VLM318FWUpdate bin share)
install(FILES ${VLM_MAN_PAGES} DESTINATION share/man/man1 COMPONENT tool)

vlm_install_layout(deb opt/VLM318FWUpdate usr/bin usr/share)

# Debian keeps manual pages and the changelog compressed, without a time stamp
# (gzip -n), so the package's bytes depend only on its sources.
find_program(VLM_GZIP gzip REQUIRED)
set(VLM_DEB_STAGE ${CMAKE_BINARY_DIR}/deb-files)
configure_file(${VLM_DEBIAN_DIR}/changelog.in ${VLM_DEB_STAGE}/changelog @ONLY)
set(VLM_DEB_COMPRESSED)
foreach(source IN LISTS VLM_MAN_PAGES ITEMS ${VLM_DEB_STAGE}/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${VLM_DEB_STAGE}/${name}.gz
                       COMMAND ${VLM_GZIP} -9 -n -c ${source} > ${VLM_DEB_STAGE}/${name}.gz
                       DEPENDS ${source} VERBATIM)
    list(APPEND VLM_DEB_COMPRESSED ${VLM_DEB_STAGE}/${name}.gz)
endforeach()
add_custom_target(vlm_deb_files ALL DEPENDS ${VLM_DEB_COMPRESSED})
list(FILTER VLM_DEB_COMPRESSED EXCLUDE REGEX "/changelog\\.gz$")
install(FILES ${VLM_DEB_COMPRESSED} DESTINATION usr/share/man/man1 COMPONENT deb)
install(FILES ${VLM_DEB_STAGE}/changelog.gz ${VLM_DEBIAN_DIR}/copyright
        DESTINATION usr/share/doc/${VLM_DEB_PACKAGE} COMPONENT deb)
install(FILES ${VLM_DEBIAN_DIR}/lintian-overrides RENAME ${VLM_DEB_PACKAGE}
        DESTINATION usr/share/lintian/overrides COMPONENT deb)

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Velmont")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Updates the SPI-flash firmware of VLM318x PCI USB 3.0 host controllers")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# The archive: one top folder from the "tool" component only (build folder,
# project, component, folder). The package switches to "deb" in the file below.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tool;/")
set(VLM_DEB_INSTALL_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake.in
               ${CMAKE_BINARY_DIR}/PackagingPerGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/PackagingPerGenerator.cmake)
# Symbols are for debugging here, not for the machines the tool is shipped to.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME ${VLM_DEB_PACKAGE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VLM_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VLM318FWUpdate programs the firmware of the VLM318x family of USB 3.0 xHCI
host controllers through the controllers' mailbox in PCI configuration space:
from a window, from a terminal, or unattended in factory and fleet scripts
(silent mode and exit codes). The tool folder is /opt/VLM318FWUpdate; the
administrator puts the firmware image there. The package also holds
vlm318-mkimage, which builds firmware images for tests and demos, and an
Ansible playbook for updating many machines.")
# The libraries come from the binaries (dpkg-shlibdeps), never from a hand list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The launcher starts the tool through pkexec; machines without a desktop
# (factories, fleets) need neither it nor polkit's daemon.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS pkexec)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VLM_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
