# Install rules, the release archive and the Debian packages.
#
#   cmake --build build --target package
#     -> build/VLM318FWUpdate-<version>-Linux-<processor>.tar.gz
#     -> build/vlm318fwupdate_<version>_<architecture>.deb       the tool, for every machine (no Qt, no X)
#     -> build/vlm318fwupdate-gui_<version>_<architecture>.deb   the window, the launcher, the polkit action
#     -> build/vlm318fwupdate-rehearsal_<version>_<architecture>.deb   the board server and the rehearsal runner
#                                                                     (only where libfuse3 was found)
#
# Both hold the same files in two layouts:
#
#   archive (one top folder)             package
#   VLM318FWUpdate/                      /opt/VLM318FWUpdate/        the tool folder: executable, licence, README.txt
#                                        /usr/sbin/VLM318FWUpdate    a link to the executable
#   VLM318FWUpdate/libvlm318-window.so   /opt/VLM318FWUpdate/ (-gui) the window, loaded by the tool at start
#   bin/vlm318-mkimage                   /usr/bin/vlm318-mkimage     builds firmware images for tests and demos
#   bin/vlm318-capture                   /usr/bin/vlm318-capture     reads a machine's controllers into a scenario folder
#   share/man/man{1,8}/*                 /usr/share/man/man{1,8}/*.gz  the manual pages
#   share/applications/*.desktop         /usr/share/applications/    (-gui) the desktop launcher
#   share/polkit-1/actions/*.policy      /usr/share/polkit-1/actions/ (-gui) the polkit action of the launcher
#   share/doc/vlm318fwupdate/examples/fleet/   /usr/share/doc/vlm318fwupdate/examples/fleet/  the Ansible collection
#                                        /usr/lib/vlm318fwupdate/    (-rehearsal) the board server, rehearse.sh and
#                                                                    its helpers in rehearsal/
#                                        /usr/sbin/vlm318-rehearse   (-rehearsal) a link to ../lib/vlm318fwupdate/rehearse.sh
#
# The archive is the component "tool"; the packages are the components "deb",
# "deb_gui" and "deb_rehearsal" (plus what Debian asks of every package: copyright,
# changelog, the purge script and the lintian overrides, explained in
# packaging/debian/README). Only these components are packed, so install
# rules that libraries or test frameworks may bring along never end up in
# either.

set(VLM_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(VLM_DEBIAN_DIR ${VLM_PACKAGING_DIR}/debian)
set(VLM_DEB_PACKAGE vlm318fwupdate)
set(VLM_DEB_GUI_PACKAGE vlm318fwupdate-gui)
set(VLM_DEB_MAINTAINER "Velmont firmware tools <firmware-tools@velmont.com>")
set(VLM_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VLM318FWUpdate.8
                  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-mkimage.1
                  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-capture.8)
file(GLOB_RECURSE VLM_FLEET_EXAMPLE CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/examples/fleet
     ${CMAKE_CURRENT_SOURCE_DIR}/examples/fleet/*)

# One layout below the folders given: the tool folder, vlm318-mkimage and the
# fleet example in `component`; the window, the launcher and the polkit
# action in `gui_component`.
function(vlm_install_layout component gui_component tool_dir bin_dir share_dir)
    install(TARGETS VLM318FWUpdate RUNTIME DESTINATION ${tool_dir} COMPONENT ${component})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/License_Agreement.rtf
                  ${VLM_PACKAGING_DIR}/README.txt
            DESTINATION ${tool_dir} COMPONENT ${component})
    install(TARGETS vlm318-mkimage vlm318-capture RUNTIME DESTINATION ${bin_dir} COMPONENT ${component})
    foreach(file IN LISTS VLM_FLEET_EXAMPLE)
        get_filename_component(folder ${file} DIRECTORY)
        install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/fleet/${file}
                DESTINATION ${share_dir}/doc/${VLM_DEB_PACKAGE}/examples/fleet/${folder} COMPONENT ${component})
    endforeach()
    if(TARGET vlm318-window)
        install(TARGETS vlm318-window LIBRARY DESTINATION ${tool_dir} COMPONENT ${gui_component})
    endif()
    install(FILES ${VLM_PACKAGING_DIR}/com.velmont.VLM318FWUpdate.desktop
            DESTINATION ${share_dir}/applications COMPONENT ${gui_component})
    install(FILES ${VLM_PACKAGING_DIR}/com.velmont.vlm318fwupdate.policy
            DESTINATION ${share_dir}/polkit-1/actions COMPONENT ${gui_component})
endfunction()

vlm_install_layout(tool tool VLM318FWUpdate bin share)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VLM318FWUpdate.8 ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-capture.8
        DESTINATION share/man/man8 COMPONENT tool)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-mkimage.1 DESTINATION share/man/man1 COMPONENT tool)

vlm_install_layout(deb deb_gui opt/VLM318FWUpdate usr/bin usr/share)
# Where administrators look: the tool on root's PATH. The tool folder stays
# the folder of the executable the link leads to.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deb-files)
file(CREATE_LINK /opt/VLM318FWUpdate/VLM318FWUpdate ${CMAKE_BINARY_DIR}/deb-files/VLM318FWUpdate SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/deb-files/VLM318FWUpdate DESTINATION usr/sbin COMPONENT deb)

# The rehearsal, for people who rehearse an update on a served board before
# they run it (docs/rehearsal.md): the board server, the runner and its
# helpers in one folder, the runner on root's PATH. The runner finds the
# server beside itself and the tool in /opt/VLM318FWUpdate.
set(VLM_DEB_COMPONENTS deb deb_gui)
set(VLM_DEB_PACKAGES ${VLM_DEB_PACKAGE} ${VLM_DEB_GUI_PACKAGE})
set(VLM_DEB_REHEARSAL_PACKAGE vlm318fwupdate-rehearsal)
if(TARGET vlm318-sysfs-board)
    set(VLM_REHEARSAL_DIR usr/lib/vlm318fwupdate)
    install(TARGETS vlm318-sysfs-board RUNTIME DESTINATION ${VLM_REHEARSAL_DIR} COMPONENT deb_rehearsal)
    install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/rehearse.sh DESTINATION ${VLM_REHEARSAL_DIR} COMPONENT deb_rehearsal)
    install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/rehearsal/journal-listener.py
            DESTINATION ${VLM_REHEARSAL_DIR}/rehearsal COMPONENT deb_rehearsal)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/scripts/rehearsal/logind_stand_in.py
            DESTINATION ${VLM_REHEARSAL_DIR}/rehearsal COMPONENT deb_rehearsal)
    file(CREATE_LINK ../lib/vlm318fwupdate/rehearse.sh ${CMAKE_BINARY_DIR}/deb-files/vlm318-rehearse SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/deb-files/vlm318-rehearse DESTINATION usr/sbin COMPONENT deb_rehearsal)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/rehearsal.md
            DESTINATION usr/share/doc/${VLM_DEB_REHEARSAL_PACKAGE} COMPONENT deb_rehearsal)
    list(APPEND VLM_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-rehearse.8)
    list(APPEND VLM_DEB_COMPONENTS deb_rehearsal)
    list(APPEND VLM_DEB_PACKAGES ${VLM_DEB_REHEARSAL_PACKAGE})
endif()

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
install(FILES ${VLM_DEB_STAGE}/VLM318FWUpdate.8.gz ${VLM_DEB_STAGE}/vlm318-capture.8.gz
        DESTINATION usr/share/man/man8 COMPONENT deb)
install(FILES ${VLM_DEB_STAGE}/vlm318-mkimage.1.gz DESTINATION usr/share/man/man1 COMPONENT deb)
if(TARGET vlm318-sysfs-board)
    install(FILES ${VLM_DEB_STAGE}/vlm318-rehearse.8.gz DESTINATION usr/share/man/man8 COMPONENT deb_rehearsal)
endif()
# Every package carries the copyright and changelog, and its own overrides.
foreach(component package IN ZIP_LISTS VLM_DEB_COMPONENTS VLM_DEB_PACKAGES)
    install(FILES ${VLM_DEB_STAGE}/changelog.gz ${VLM_DEBIAN_DIR}/copyright
            DESTINATION usr/share/doc/${package} COMPONENT ${component})
    install(FILES ${VLM_DEBIAN_DIR}/lintian-overrides.${package} RENAME ${package}
            DESTINATION usr/share/lintian/overrides COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Velmont")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Updates the SPI-flash firmware of VLM318x PCI USB 3.0 host controllers")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# The archive: one top folder from the "tool" component only (build folder,
# project, component, folder). The packages switch to the components "deb"
# and "deb_gui", one package each, in the file below.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tool;/")
set(VLM_DEB_INSTALL_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake.in
               ${CMAKE_BINARY_DIR}/PackagingPerGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/PackagingPerGenerator.cmake)
# Symbols are for debugging here, not for the machines the tool is shipped to.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VLM_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binaries (dpkg-shlibdeps), never from a hand list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The tool: what every machine with the controllers needs, and nothing of a
# desktop. The first line of each description is its summary.
set(CPACK_DEBIAN_DEB_PACKAGE_NAME ${VLM_DEB_PACKAGE})
set(CPACK_DEBIAN_DEB_DESCRIPTION "updates the SPI-flash firmware of VLM318x PCI USB 3.0 host controllers
VLM318FWUpdate programs the firmware of the VLM318x family of USB 3.0 xHCI
host controllers through the controllers' mailbox in PCI configuration space:
from a terminal, or unattended in factory and fleet scripts (silent mode and
exit codes). The tool folder is /opt/VLM318FWUpdate; the administrator puts
the firmware image there. The package also holds vlm318-mkimage, which builds
firmware images for tests and demos, and an Ansible collection for updating
many machines. The window is in the package vlm318fwupdate-gui.")
set(CPACK_DEBIAN_DEB_PACKAGE_CONTROL_EXTRA ${VLM_DEBIAN_DIR}/postrm)

# The window: the Qt front end the tool loads when a display is named, the
# desktop launcher and its polkit action. Only with the tool of the same
# version: the two are one program.
set(CPACK_DEBIAN_DEB_GUI_PACKAGE_NAME ${VLM_DEB_GUI_PACKAGE})
set(CPACK_DEBIAN_DEB_GUI_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEB_GUI_DESCRIPTION "window and desktop launcher of VLM318FWUpdate
The Qt window of VLM318FWUpdate, which updates the firmware of VLM318x PCI
USB 3.0 host controllers: the tool loads it from /opt/VLM318FWUpdate when it
is started on a desktop. With it come the desktop launcher and the polkit
action it authenticates with.")
set(CPACK_DEBIAN_DEB_GUI_PACKAGE_DEPENDS "${VLM_DEB_PACKAGE} (= ${PROJECT_VERSION})")
# The launcher starts the tool through pkexec.
set(CPACK_DEBIAN_DEB_GUI_PACKAGE_RECOMMENDS pkexec)

# The rehearsal: the board server's libraries come from dpkg-shlibdeps; the
# runner's own needs are listed: the tool it rehearses (same version: the
# served board speaks that tool's sysfs), python3 for the journal listener,
# python3-dbusmock, dbus-daemon and dbus-send for the private system bus and
# the logind stand-in, mount for the namespace's mounts (awk, unshare, setpriv
# and flock are on every system: mawk is required, util-linux essential).
set(CPACK_DEBIAN_DEB_REHEARSAL_PACKAGE_NAME ${VLM_DEB_REHEARSAL_PACKAGE})
set(CPACK_DEBIAN_DEB_REHEARSAL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEB_REHEARSAL_DESCRIPTION "rehearsal of VLM318FWUpdate on a board served as sysfs
vlm318-rehearse runs the unchanged VLM318FWUpdate on its real Linux platform
against an emulated board: in private mount and PID namespaces the board of a
scenario file is served over /sys (FUSE), /run and /var/lib are fresh, and
stand-ins take the journal's, logind's and systemctl's places. The machine's
own /sys, /run and /var/lib are never touched. For engineers who rehearse an
update before they run it.")
set(CPACK_DEBIAN_DEB_REHEARSAL_PACKAGE_DEPENDS
    "${VLM_DEB_PACKAGE} (= ${PROJECT_VERSION}), python3, python3-dbusmock, dbus-daemon, dbus-bin, mount")
include(CPack)
