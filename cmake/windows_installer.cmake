# The Windows setup program (NSIS, cmake/installer.nsi.in), built with every
# build of the windows preset: build-windows/lagunor-update-<version>-setup.exe.
find_program(LAGUNOR_MAKENSIS makensis REQUIRED)

set(LAGUNOR_VERSION ${PROJECT_VERSION})
set(LAGUNOR_SETUP ${CMAKE_BINARY_DIR}/lagunor-update-${PROJECT_VERSION}-setup.exe)
set(programs lagunor-update-cli lagunor-pack)
if(TARGET lagunor-update)
  list(PREPEND programs lagunor-update)
  set(LAGUNOR_SETUP_SHORTCUT [["$INSTDIR\lagunor-update.exe"]])
else()
  # Only the command line so far: a console in the programs' folder, with its usage.
  set(LAGUNOR_SETUP_SHORTCUT [["$SYSDIR\cmd.exe" '/k "$INSTDIR\lagunor-update-cli.exe" --help' "$SYSDIR\cmd.exe"]])
endif()
set(LAGUNOR_SETUP_FILES "")
set(LAGUNOR_UNINSTALL_FILES "")
foreach(p IN LISTS programs)
  string(APPEND LAGUNOR_SETUP_FILES "  File \"$<TARGET_FILE:${p}>\"\n")
  string(APPEND LAGUNOR_UNINSTALL_FILES "  Delete \"$INSTDIR\\${p}.exe\"\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/installer.nsi.in ${CMAKE_BINARY_DIR}/installer.nsi.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/installer.nsi INPUT ${CMAKE_BINARY_DIR}/installer.nsi.in)

add_custom_command(OUTPUT ${LAGUNOR_SETUP}
  COMMAND ${LAGUNOR_MAKENSIS} -V2 -NOCD ${CMAKE_BINARY_DIR}/installer.nsi
  DEPENDS ${programs} ${CMAKE_BINARY_DIR}/installer.nsi ${CMAKE_SOURCE_DIR}/cmake/installer.nsi.in
  COMMENT "Making the setup program lagunor-update-${PROJECT_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(setup ALL DEPENDS ${LAGUNOR_SETUP})
