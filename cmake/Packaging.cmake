# Install rules and the release archive.
#
#   cmake --build build --target package
#     -> build/VLM318FWUpdate-<version>-Linux-<processor>.tar.gz
#
# The archive holds one top folder named like the archive:
#   VLM318FWUpdate/                      the tool folder: executable, licence, README.txt
#   bin/vlm318-mkimage                   builds firmware images for tests and demos
#   share/man/man1/*.1                   the manual pages
#   share/applications/*.desktop         the desktop launcher (expects /opt/VLM318FWUpdate)
#   share/polkit-1/actions/*.policy      the polkit action the launcher authenticates with
#
# Only the component "tool" is packed, so install rules that libraries or test
# frameworks may bring along never end up in the archive.

set(VLM_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(VLM_TOOL_FOLDER VLM318FWUpdate)

install(TARGETS VLM318FWUpdate RUNTIME DESTINATION ${VLM_TOOL_FOLDER} COMPONENT tool)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/License_Agreement.rtf
              ${VLM_PACKAGING_DIR}/README.txt
        DESTINATION ${VLM_TOOL_FOLDER} COMPONENT tool)
install(TARGETS vlm318-mkimage RUNTIME DESTINATION bin COMPONENT tool)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VLM318FWUpdate.1
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/vlm318-mkimage.1
        DESTINATION share/man/man1 COMPONENT tool)
install(FILES ${VLM_PACKAGING_DIR}/com.velmont.VLM318FWUpdate.desktop
        DESTINATION share/applications COMPONENT tool)
install(FILES ${VLM_PACKAGING_DIR}/com.velmont.vlm318fwupdate.policy
        DESTINATION share/polkit-1/actions COMPONENT tool)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Velmont")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Updates the SPI-flash firmware of VLM318x PCI USB 3.0 host controllers")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# One archive from the "tool" component only (build folder, project, component, folder).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tool;/")
# Symbols are for debugging here, not for the machines the tool is shipped to.
set(CPACK_STRIP_FILES ON)
include(CPack)
