# The Windows cross build (see cmake/mingw-w64-x86_64.cmake): the header-only
# libraries from the build machine, GoogleTest built from Debian's sources with
# the cross compiler, and Wine to run what was built.

# nlohmann_json and CLI11 are headers only. Their Debian configurations would
# put the build machine's /usr/include on the include path, ahead of the
# cross compiler's own headers; a folder that holds just these two does not.
set(lagunor_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${lagunor_host_headers})
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${lagunor_host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${lagunor_host_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${lagunor_host_headers})

# GoogleTest from the googletest package's sources (it names its targets
# GTest::gtest_main and GTest::gmock itself).
if(LAGUNOR_WITH_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Wine runs the programs: tests (ctest) and anything else through
# build-windows/wine-run, in a scratch prefix and home inside the build folder.
# The script finds its prefix relative to its own folder: nothing of the
# folder it was configured in is written into it.
set(LAGUNOR_WINE_DIR wine)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# Every test of the build shares one wineserver, started before the first
# and stopped after the last (a ctest fixture).
if(LAGUNOR_WITH_TESTS)
  enable_testing()
  add_test(NAME wine_start COMMAND ${CMAKE_BINARY_DIR}/wine-run --start)
  add_test(NAME wine_stop COMMAND ${CMAKE_BINARY_DIR}/wine-run --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
# Marks tests (of the calling folder) as run under Wine.
function(lagunor_under_wine)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
endfunction()
